#include "file_chunks.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

#include "crc.hpp"
#include "file.hpp"
#include "partial_download.hpp"
#include "platform/chunker.hpp"
#include "platform/crc32.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/sha256.hpp"
#include "platform/text.hpp"
#include "platform/zstd_frame.hpp"
#include "records/manifest.hpp"

namespace fileherd {
namespace {

namespace fs = platform::fs;
namespace http = platform::http;
namespace sha256 = platform::sha256;
using platform::runtime::StopToken;
using platform::text::debug;
using records::ChunkedFile;
using records::ChunkIndex;

// A signature file is a few hundred bytes.
constexpr std::uint64_t kSignatureLimit = 64 * 1024;
// The fetched chunks wait in this folder of the partial folder, under their SHA-256: no partial
// download is named so (theirs are spread over folders of two digits).
constexpr std::string_view kChunkFolder = "chunks";
// In the chunk folder: a file being built ("build." and its partial's name), and a chunk being
// written (its digest, a counter and ".part") before it is renamed to its digest.
constexpr std::string_view kBuildPrefix = "build.";
constexpr std::string_view kPartSuffix = ".part";

// The largest frame a chunk of `length` bytes comes in: Zstandard's bound for bytes it cannot
// compress, with room for a frame's header and checksum.
std::uint64_t frame_limit(std::uint32_t length) {
  return std::uint64_t{length} + length / 128 + 4096;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// The bytes that a local copy of `local_size` bytes at the file's place could hold of it, when
// that is at least a quarter of the file (so that the copy is a source for it); 0 otherwise.
std::uint64_t usable_bytes(const GameFile& file, std::uint64_t local_size) {
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(assembled_size(file), 0));
  const std::uint64_t usable = std::min(local_size, size);
  return usable > 0 && usable >= size / kUsableShareDivisor ? usable : 0;
}

// The index in the compressed `frame` that the manifest of `source` names, checked to be of its
// version; a failure goes through `failure`, which names the index's address.
template <class Failure>
Result<ChunkIndex, Error> read_index(const IndexSource& source, const std::string& frame,
                                     Failure& failure) {
  auto text = platform::zstd_frame::decompress(frame, records::kMaxChunkIndexSize);
  if (!text) return failure(std::move(text).error());
  auto index = ChunkIndex::from_json(*text);
  if (!index) return failure(std::move(index).error());
  if (index->version != source.version)
    return failure(Error(fmt::format("The index is of version {}", debug(index->version))));
  return std::move(index).value();
}

}  // namespace

ChunkStore::ChunkStore(Source source, http::Options transfer)
    : source_(std::move(source)), transfer_(std::move(transfer)) {}

Result<ChunkIndex, Error> ChunkStore::fetch_index(const IndexSource& source, StopToken stop) const {
  const std::string address = source_.endpoint + "/" + source.folder + source.ref.index;
  auto fetch_failure = [&](Error cause) {
    return std::move(cause)
        .context(fmt::format("Failed to fetch chunk index {}", debug(address)))
        .detail("url", address);
  };
  http::Options options = transfer_;
  options.document_limit =
      static_cast<std::uint64_t>(std::max<std::int64_t>(source.ref.index_size, 0));
  auto response = http::get_body(address, options, stop);
  if (!response) return fetch_failure(std::move(response.error().error));
  if (!is_success(response->status))
    return fetch_failure(Error(fmt::format("Status: {}", response->status)));
  const std::string& frame = response->body;
  // The manifest names the index by its size and hash: a signed manifest thus vouches for it.
  if (static_cast<std::int64_t>(frame.size()) != source.ref.index_size ||
      sha256::to_hex(sha256::of(frame)) != source.ref.index_sha256)
    return fetch_failure(Error("The index is not the one the manifest names (size or SHA-256)"));
  if (source_.trusted_key) {
    // The verified manifest names the index by its size and SHA-256, which alone vouches for
    // it: an index without a signature of its own (a studio that signs the manifests by hand)
    // serves. A signature that is there must hold, as a second lock; one that cannot be fetched
    // (anything but the endpoint's "not found") might have been one that fails, so nothing is
    // built from the index then.
    http::Options signature_options = transfer_;
    signature_options.document_limit = kSignatureLimit;
    auto signature_response = http::get_body(address + ".minisig", signature_options, stop);
    if (!signature_response) return fetch_failure(std::move(signature_response.error().error));
    if (signature_response->status == 404) return read_index(source, frame, fetch_failure);
    if (!is_success(signature_response->status))
      return fetch_failure(Error(fmt::format("Signature status: {}", signature_response->status)));
    auto signature = platform::minisign::parse_signature(signature_response->body);
    if (!signature) return fetch_failure(std::move(signature).error());
    if (auto verified = platform::minisign::verify(*source_.trusted_key, *signature, frame);
        !verified)
      return fetch_failure(std::move(verified).error());
    if (!platform::minisign::comment_has_field(
            signature->trusted_comment, records::signed_version_of(source.folder).comment_field))
      return fetch_failure(Error("The signature is of another version"));
  }
  return read_index(source, frame, fetch_failure);
}

bool ChunkStore::worth_trying(const GameFile& file, std::uint64_t local_size) const {
  if (only()) return true;
  auto cost = [](const IndexSource& source, const std::atomic<bool>& fetched) {
    return fetched ? 0
                   : static_cast<std::uint64_t>(std::max<std::int64_t>(source.ref.index_size, 0));
  };
  const auto download = static_cast<std::uint64_t>(download_size(file));
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(assembled_size(file), 0));
  if (const std::uint64_t usable = usable_bytes(file, local_size); usable > 0) {
    // What the copy could save at best: its share of the download.
    const auto saving =
        static_cast<std::uint64_t>(static_cast<double>(download) * static_cast<double>(usable) /
                                   static_cast<double>(std::max<std::uint64_t>(size, 1)));
    return saving > cost(source_.target, fetched_);
  }
  // Nothing at its place that could serve: only other installed files can hold its chunks.
  if (!source_.installed) return false;
  if (repairing()) return fetched_;
  return download > cost(source_.target, fetched_) + cost(*source_.installed, installed_fetched_);
}

const ChunkedFile* ChunkStore::entry_for(const GameFile& file, StopToken stop) const {
  std::lock_guard lock(mutex_);
  if (!fetched_) {
    auto index = fetch_index(source_.target, stop);
    if (stop.stop_requested()) return nullptr;
    fetched_ = true;
    if (!index) {
      LOG_WARN(kFileLogTarget, "Failed to fetch chunk index - fallback to full install, error: {}",
               with_code(ErrorCode::FileInstallDownload, std::move(index).error()).debug());
    } else {
      index_ = std::move(index).value();
      for (const ChunkedFile& entry : index_->files)
        by_destination_.emplace(entry.destination, &entry);
    }
  }
  if (!index_) return nullptr;
  auto found = by_destination_.find(file.destination.view());
  if (found == by_destination_.end()) return nullptr;
  const ChunkedFile& entry = *found->second;
  // An entry that disagrees with the record is not the file the record describes.
  if (!file.uncompressed_size || *file.uncompressed_size < 0 ||
      static_cast<std::uint64_t>(*file.uncompressed_size) != entry.size)
    return nullptr;
  if (!(file.uncompressed_sha256 == sha256::to_hex(entry.sha256))) return nullptr;
  return &entry;
}

std::optional<platform::chunker::Params> ChunkStore::cutting() const {
  std::lock_guard lock(mutex_);
  if (!index_ || !index_->can_cut()) return std::nullopt;
  return index_->chunking;
}

const ChunkStore::InstalledChunks* ChunkStore::installed_chunks(std::uint64_t missing_bytes,
                                                                std::uint64_t held_bytes,
                                                                bool own_copy,
                                                                StopToken stop) const {
  if (!source_.installed) return nullptr;
  // In a repair the installed version's index is the target's, which the job holds already.
  // Other files hold some share of what a file lacks, seldom much of it: the index must cost
  // far less than that.
  if (!repairing() && !installed_fetched_ &&
      (missing_bytes / kInstalledIndexGain <= static_cast<std::uint64_t>(std::max<std::int64_t>(
                                                  source_.installed->ref.index_size, 0)) ||
       (own_copy &&
        (held_bytes < missing_bytes / kUsableShareDivisor || missing_bytes <= held_bytes))))
    return nullptr;
  std::lock_guard lock(installed_mutex_);
  if (!installed_fetched_) {
    const ChunkIndex* index = nullptr;
    if (repairing()) {
      // A repair: the installed version's index is the one the job already has.
      std::lock_guard target_lock(mutex_);
      if (index_) index = &*index_;
    } else {
      auto fetched = fetch_index(*source_.installed, stop);
      if (stop.stop_requested()) return nullptr;
      // Without it, a file is built from its own installed copy and the store alone.
      if (fetched) {
        installed_index_ = std::move(fetched).value();
        index = &*installed_index_;
      } else {
        LOG_DEBUG(kFileLogTarget, "No chunk index of the installed version: {}",
                  fetched.error().long_form());
      }
    }
    installed_fetched_ = true;
    if (index)
      for (const ChunkedFile& file : index->files) {
        std::uint64_t offset = 0;
        for (const records::ChunkRef& chunk : file.chunks) {
          installed_chunks_.emplace(chunk.sha256, InstalledChunk{&file, offset});
          offset += chunk.length;
        }
      }
  }
  return installed_chunks_.empty() ? nullptr : &installed_chunks_;
}

std::string ChunkStore::chunk_url(const sha256::Digest& digest) const {
  return source_.endpoint + "/" + records::chunk_store_path(digest);
}

void ChunkStore::placed(const ChunkedFile& entry, int folder) const {
  if (source_.batch.empty()) return;
  std::lock_guard lock(users_mutex_);
  if (!users_) {
    std::lock_guard index_lock(mutex_);
    if (!index_) return;
    users_.emplace();
    for (const ChunkedFile& file : index_->files) {
      if (!source_.batch.count(file.destination)) continue;
      std::set<sha256::Digest> distinct;
      for (const records::ChunkRef& chunk : file.chunks)
        if (distinct.insert(chunk.sha256).second) ++(*users_)[chunk.sha256];
    }
  }
  std::set<sha256::Digest> distinct;
  for (const records::ChunkRef& chunk : entry.chunks) {
    if (!distinct.insert(chunk.sha256).second) continue;
    auto users = users_->find(chunk.sha256);
    if (users == users_->end() || users->second == 0 || --users->second > 0) continue;
    // A missing chunk (one read from an installed file) is no failure.
    (void)fs::unlink_at(folder, sha256::to_hex(chunk.sha256));
  }
}

void ChunkStore::note_fetched(const sha256::Digest& digest) const {
  std::lock_guard lock(fetched_mutex_);
  fetched_chunks_.insert(digest);
}

bool ChunkStore::fetched_in_this_job(const sha256::Digest& digest) const {
  std::lock_guard lock(fetched_mutex_);
  return fetched_chunks_.count(digest) != 0;
}

namespace {

using Digest = sha256::Digest;

// Where each chunk of a file comes from.
struct ChunkPlan {
  std::map<Digest, std::uint64_t> installed;  // digest → offset in the installed file
  std::map<Digest, std::uint32_t> kept;       // already in the chunk folder
  // In another installed file, by the installed version's index: read and checked when the file
  // is written, fetched then when it is not there any more.
  std::map<Digest, InstalledChunk> elsewhere;
  std::map<Digest, std::uint32_t> missing;  // to fetch
  std::uint64_t missing_bytes = 0;
  std::uint64_t held_bytes = 0;  // of the file's chunks, what the disk already holds
};

// The chunks of `entry` that the installed file at `installed` holds, cut as the index cuts; a
// file that cannot be read holds none.
std::map<Digest, std::uint64_t> chunks_held(const std::filesystem::path& installed,
                                            const ChunkedFile& entry,
                                            const std::optional<platform::chunker::Params>& params,
                                            StopToken stop) {
  std::map<Digest, std::uint64_t> held;
  if (!params) return held;
  std::map<Digest, std::uint32_t> wanted;
  for (const records::ChunkRef& chunk : entry.chunks) wanted.emplace(chunk.sha256, chunk.length);
  auto cut = platform::chunker::chunk_file(installed, *params, {}, stop);
  if (!cut) return held;
  for (const platform::chunker::Chunk& chunk : cut->chunks) {
    auto found = wanted.find(chunk.sha256);
    if (found != wanted.end() && found->second == chunk.length)
      held.emplace(chunk.sha256, chunk.offset);
  }
  return held;
}

ChunkPlan plan_chunks(const ChunkedFile& entry, std::map<Digest, std::uint64_t> installed,
                      const PartialFolder& folder) {
  ChunkPlan plan;
  plan.installed = std::move(installed);
  for (const records::ChunkRef& chunk : entry.chunks) {
    if (plan.installed.count(chunk.sha256)) {
      plan.held_bytes += chunk.length;
      continue;
    }
    if (plan.kept.count(chunk.sha256) || plan.missing.count(chunk.sha256)) continue;
    auto st = fs::lstat_at(folder.fd(), sha256::to_hex(chunk.sha256));
    if (st && S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_size) == chunk.length) {
      plan.kept.emplace(chunk.sha256, chunk.length);
      plan.held_bytes += chunk.length;
    } else {
      plan.missing.emplace(chunk.sha256, chunk.length);
      plan.missing_bytes += chunk.length;
    }
  }
  return plan;
}

// Moves the missing chunks that other installed files hold, by the installed version's index,
// from `missing` to `elsewhere`. The file's own copy was cut already.
void find_elsewhere(ChunkPlan& plan, const ChunkStore::InstalledChunks& others,
                    std::string_view destination) {
  for (auto it = plan.missing.begin(); it != plan.missing.end();) {
    auto found = others.find(it->first);
    if (found == others.end() || found->second.file->destination == destination) {
      ++it;
      continue;
    }
    plan.elsewhere.emplace(it->first, found->second);
    plan.missing_bytes -= it->second;
    plan.held_bytes += it->second;
    it = plan.missing.erase(it);
  }
}

// Fetches one chunk from the store, checks it and keeps it in `folder` under its digest. Adds the
// bytes that came over the network to `received`.
Status<Error> fetch_chunk(const ChunkStore& store, const PartialFolder& folder,
                          const Digest& digest, std::uint32_t length,
                          std::atomic<std::uint64_t>& received, StopToken stop) {
  const std::string url = store.chunk_url(digest);
  auto failure = [&](Error cause) {
    return std::move(cause)
        .context(fmt::format("Failed to fetch chunk {}", debug(url)))
        .detail("url", url);
  };
  http::Options options = store.transfer();
  options.document_limit = frame_limit(length);
  auto response = http::get_body(url, options, stop);
  if (!response) return failure(std::move(response.error().error));
  received += response->body.size();
  if (!is_success(response->status))
    return failure(Error(fmt::format("Status: {}", response->status)));
  auto content = platform::zstd_frame::decompress(response->body, length);
  if (!content) return failure(std::move(content).error());
  if (content->size() != length || sha256::of(*content) != digest)
    return failure(Error("SHA-256 mismatch of the chunk's content"));
  // Written under a name of its own and renamed: a chunk file is whole or absent, whichever task
  // wrote it (two files of a batch may fetch the same chunk at once).
  static std::atomic<std::uint64_t> counter{0};
  const std::string name = sha256::to_hex(digest);
  const std::string part = fmt::format("{}.{}{}", name, counter.fetch_add(1), kPartSuffix);
  auto out = fs::create_fresh_at(folder.fd(), part, 0600);
  if (!out) return failure(std::move(out).error());
  auto written = fs::write_all(out->get(), *content);
  if (written) written = out->close();
  if (written) written = fs::rename_at(folder.fd(), part, folder.fd(), name);
  if (!written) {
    (void)fs::unlink_at(folder.fd(), part);
    return failure(std::move(written).error());
  }
  store.note_fetched(digest);
  return Ok{};
}

// Fetches the missing chunks, kChunkLanes at once (kChunkLanesFromStore from a chunks-only
// endpoint), reporting the bytes that came and the share of the chunks fetched. After the first
// failure no more are started; those under way finish and are kept, so that a later attempt need
// not fetch them again.
Status<Error> fetch_missing(const ChunkPlan& plan, const ChunkStore& store,
                            const PartialFolder& folder, std::string_view key,
                            std::atomic<std::uint64_t>& received, const ProgressCallback& progress,
                            StopToken stop) {
  if (plan.missing.empty()) return Ok{};
  std::vector<std::pair<Digest, std::uint32_t>> queue(plan.missing.begin(), plan.missing.end());
  platform::runtime::TaskSet<std::optional<Error>> lanes;
  std::size_t next = 0;
  auto spawn_next = [&] {
    const auto [digest, length] = queue[next++];
    // The lanes stop with the file's task.
    lanes.spawn([&store, &folder, &received, digest = digest, length = length,
                 stop](platform::runtime::StopToken) -> std::optional<Error> {
      auto fetched = fetch_chunk(store, folder, digest, length, received, stop);
      if (!fetched) return std::move(fetched).error();
      return std::nullopt;
    });
  };
  const std::size_t width = store.only() ? kChunkLanesFromStore : kChunkLanes;
  while (next < queue.size() && lanes.size() < width) spawn_next();
  std::optional<Error> failure;
  std::size_t done = 0;
  while (auto outcome = lanes.join_next()) {
    if (!outcome->ok()) {
      if (!failure) failure = Error(outcome->error().message);
    } else if (outcome->value()) {
      if (!failure) failure = std::move(*outcome).value();
    } else {
      ++done;
      progress.bytes(key, received.load(), plan.missing_bytes);
      progress(key, 0.9 * static_cast<double>(done) / static_cast<double>(queue.size()));
    }
    if (!failure && !stop.stop_requested() && next < queue.size()) spawn_next();
  }
  progress.bytes(key, received.load(), plan.missing_bytes);
  if (failure) return std::move(*failure);
  if (stop.stop_requested()) return Error("Stopped");
  return Ok{};
}

// Reads the chunks of a file in order, each from where the plan found it, checked against its
// digest. A chunk that another installed file no longer holds is fetched on the spot.
class ChunkReader {
 public:
  ChunkReader(const ChunkPlan& plan, const PipelineContext& context, const PartialFolder& folder,
              std::optional<fs::Fd> own, std::atomic<std::uint64_t>& received, StopToken stop)
      : plan_(plan),
        context_(context),
        folder_(folder),
        own_(std::move(own)),
        received_(received),
        stop_(std::move(stop)) {}

  Result<std::span<const std::uint8_t>, Error> read(const records::ChunkRef& chunk) {
    if (buffer_.size() < chunk.length) buffer_.resize(chunk.length);
    const std::span<std::uint8_t> out(buffer_.data(), chunk.length);
    const std::span<const std::uint8_t> bytes(out);
    if (auto at = plan_.installed.find(chunk.sha256); at != plan_.installed.end() && own_) {
      // A local file that changed since it was cut no longer holds the chunk.
      if (!read_checked(own_->get(), at->second, chunk, out)) return changed(chunk);
      reused_ += chunk.length;
      return bytes;
    }
    if (auto at = plan_.elsewhere.find(chunk.sha256); at != plan_.elsewhere.end()) {
      if (const int fd = other(*at->second.file);
          fd >= 0 && read_checked(fd, at->second.offset, chunk, out)) {
        reused_ += chunk.length;
        return bytes;
      }
      if (auto fetched =
              fetch_chunk(*context_.chunks, folder_, chunk.sha256, chunk.length, received_, stop_);
          !fetched)
        return std::move(fetched).error();
    }
    auto fd = fs::open_own_at(folder_.fd(), sha256::to_hex(chunk.sha256), O_RDONLY);
    if (!fd) return std::move(fd).error();
    if (!read_checked(fd->get(), 0, chunk, out)) return changed(chunk);
    if (plan_.kept.count(chunk.sha256) && !context_.chunks->fetched_in_this_job(chunk.sha256))
      resumed_ += chunk.length;
    return bytes;
  }

  // Of the bytes read so far: those the installed files held, and those of chunks that an
  // earlier run fetched and kept.
  std::uint64_t reused() const { return reused_; }
  std::uint64_t resumed() const { return resumed_; }

 private:
  static bool read_checked(int fd, std::uint64_t offset, const records::ChunkRef& chunk,
                           std::span<std::uint8_t> out) {
    auto read = fs::read_at(fd, out, offset);
    if (!read || *read != chunk.length) return false;
    sha256::Hasher hasher;
    hasher.update(out);
    return hasher.finish() == chunk.sha256;
  }
  static Error changed(const records::ChunkRef& chunk) {
    return Error(fmt::format("The chunk {} changed on disk", sha256::to_hex(chunk.sha256)));
  }
  // The installed file of another index entry, opened once; -1 when it cannot be (an unsafe
  // destination included: nothing outside the install directory is read).
  int other(const ChunkedFile& file) {
    auto [it, fresh] = others_.try_emplace(file.destination);
    if (fresh) {
      GameFile record;
      record.path = file.destination;
      record.destination = file.destination;
      if (auto places = places_of(record, context_.install_directory))
        if (auto fd = fs::open_regular(places->destination, false)) it->second = std::move(*fd);
    }
    return it->second ? it->second->get() : -1;
  }

  const ChunkPlan& plan_;
  const PipelineContext& context_;
  const PartialFolder& folder_;
  std::optional<fs::Fd> own_;
  std::atomic<std::uint64_t>& received_;
  StopToken stop_;
  std::vector<std::uint8_t> buffer_;
  std::map<std::string, std::optional<fs::Fd>> others_;
  std::uint64_t reused_ = 0;
  std::uint64_t resumed_ = 0;
};

// Writes the file of `entry` into `out` (in the chunk folder) and checks it against the record.
Status<Error> write_chunks(const GameFile& file, const ChunkedFile& entry, ChunkReader& reader,
                           int out, const StopToken& stop) {
  std::uint32_t crc = platform::crc32::kInitial;
  sha256::Hasher hasher;
  for (const records::ChunkRef& chunk : entry.chunks) {
    if (stop.stop_requested()) return Error("Stopped");
    auto bytes = reader.read(chunk);
    if (!bytes) return std::move(bytes).error();
    if (auto written = fs::write_all(out, *bytes); !written) return written;
    crc = platform::crc32::update(crc, *bytes);
    hasher.update(*bytes);
  }
  if (!crc_matches(crc, *file.uncompressed_crc32) ||
      !(file.uncompressed_sha256 == sha256::to_hex(hasher.finish())))
    return Error("The built file is not the record's (CRC or SHA-256)");
  return Ok{};
}

ErrorWithCode build_failure(const Places& places, Error cause) {
  return with_code(ErrorCode::FileInstallDownload,
                   std::move(cause)
                       .context(fmt::format("Failed to build file from chunks. File: {}",
                                            debug(places.destination)))
                       .detail("path", places.destination.string()));
}

// The built file `name` of `folder` at the destination, by descriptor. Across file systems (an
// install directory that is a link to another disk) the rename fails, and the full download,
// which copies in that case, takes over. The install directory is made when missing, as a
// download makes it: a fresh install from chunks alone has nothing else that would.
Status<Error> place_built(const PartialFolder& folder, const std::string& name,
                          const Places& places, const PipelineContext& context) {
  auto tree = fs::Tree::open(context.install_directory, true);
  if (!tree) return std::move(tree).error();
  auto place = tree->place(places.destination, true);
  if (!place) return std::move(place).error();
  return fs::rename_at(folder.fd(), name, place->directory.get(), place->name);
}

}  // namespace

Result<ChunkBuild> build_from_chunks(const GameFile& file, const PipelineContext& context,
                                     const Places& places, const ProgressCallback& progress,
                                     StopToken stop) {
  if (!context.chunks || file.target || !file.uncompressed_crc32 || !file.uncompressed_sha256 ||
      context.partial_directory.empty())
    return ChunkBuild::NotTried;
  const ChunkStore& store = *context.chunks;
  // A file that the disk cannot hold (a fresh install), or whose chunks would cost more than
  // it, is downloaded whole as before.
  auto st = fs::lstat(places.destination);
  const std::uint64_t local_size =
      st && S_ISREG(st->st_mode) ? static_cast<std::uint64_t>(std::max<off_t>(st->st_size, 0)) : 0;
  if (!store.worth_trying(file, local_size)) return ChunkBuild::NotTried;
  const bool held = local_size > 0;
  const ChunkedFile* entry = store.entry_for(file, stop);
  if (!entry) return ChunkBuild::NotTried;

  auto base = PartialFolder::open(context.partial_directory);
  if (!base) return build_failure(places, std::move(base).error());
  auto folder = PartialFolder::open(context.partial_directory / kChunkFolder);
  if (!folder) return build_failure(places, std::move(folder).error());
  ChunkPlan plan =
      plan_chunks(*entry, chunks_held(places.destination, *entry, store.cutting(), stop), *folder);
  if (const auto* others = store.installed_chunks(plan.missing_bytes, plan.held_bytes,
                                                  usable_bytes(file, local_size) > 0, stop))
    find_elsewhere(plan, *others, entry->destination);
  if (plan.held_bytes == 0 && !store.only()) return ChunkBuild::NotTried;
  LOG_DEBUG(kFileLogTarget,
            "Building {} from chunks: {} in the installed file, {} kept, {} in other files, {} to "
            "fetch ({} bytes)",
            debug(places.destination), plan.installed.size(), plan.kept.size(),
            plan.elsewhere.size(), plan.missing.size(), plan.missing_bytes);

  std::atomic<std::uint64_t> received{0};
  const std::string_view key = file.destination.view();
  progress.started(key, 0);
  auto fetched = fetch_missing(plan, store, *folder, key, received, progress, stop);
  if (!fetched) return build_failure(places, std::move(fetched).error());

  // The file is written in the chunk folder, checked as it is written, then renamed into place.
  const std::string name = std::string(kBuildPrefix) + partial_name(places.download);
  (void)fs::unlink_at(folder->fd(), name);
  auto out = fs::create_fresh_at(folder->fd(), name);
  if (!out) return build_failure(places, std::move(out).error());
  std::optional<fs::Fd> own;
  if (held && !plan.installed.empty())
    if (auto fd = fs::open_regular(places.destination, false)) own = std::move(*fd);
  ChunkReader reader(plan, context, *folder, std::move(own), received, stop);
  auto built = write_chunks(file, *entry, reader, out->get(), stop);
  progress.bytes(key, received.load(), plan.missing_bytes);
  // The record's mode, as a downloaded file gets it.
  if (const auto mode = record_mode(file); built && mode) built = fs::fchmod(out->get(), *mode);
  if (built) built = out->close();
  if (built) built = place_built(*folder, name, places, context);
  if (!built) {
    (void)fs::unlink_at(folder->fd(), name);
    return build_failure(places, std::move(built).error());
  }
  progress.built(key, reader.reused(), reader.resumed());
  store.placed(*entry, folder->fd());
  return ChunkBuild::Built;
}

bool built_from_chunks(const GameFile& file, const PipelineContext& context, const Places& places,
                       const ProgressCallback& progress, StopToken stop) {
  auto built = build_from_chunks(file, context, places, progress, stop);
  if (built) return *built == ChunkBuild::Built;
  // A stopped job ends with its own error, at the download that follows.
  if (!stop.stop_requested())
    LOG_WARN(kFileLogTarget,
             "Failed to build from chunks - fallback to full install, file: {}, error: {}",
             file.debug(), built.error().debug());
  return false;
}

void remove_chunk_leftovers(const std::filesystem::path& partial_directory) {
  // Through descriptors opened without following a link: nothing outside the folder goes.
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
  auto base = fs::open_at(fs::kCurrentDirectory, partial_directory, kFlags);
  if (!base) return;
  auto folder = fs::open_at(base->get(), kChunkFolder, kFlags);
  if (!folder) return;
  std::vector<std::string> dead;
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(partial_directory / kChunkFolder, ec))
    if (const std::string name = item.path().filename().string();
        name.starts_with(kBuildPrefix) || name.ends_with(kPartSuffix))
      dead.push_back(name);
  for (const std::string& name : dead) (void)fs::unlink_at(folder->get(), name);
}

std::shared_ptr<const ChunkStore> chunk_store_for(const Config& config,
                                                  const records::RemoteManifest& target,
                                                  const records::RemoteManifest* installed,
                                                  const std::string& installed_folder,
                                                  const http::Options& transfer,
                                                  const std::vector<GameFile>& batch) {
  if (!target.chunks) return nullptr;
  ChunkStore::Source source{
      .endpoint = config.game_files_endpoint,
      .target = IndexSource{config.game_version, target.version, *target.chunks},
      .installed = std::nullopt,
      .trusted_key = config.trusted_public_key};
  for (const GameFile& file : batch)
    source.batch.insert(file.target ? file.target->destination.str() : file.destination.str());
  if (installed == &target)
    source.installed = source.target;
  else if (installed && installed->chunks)
    source.installed = IndexSource{installed_folder, installed->version, *installed->chunks};
  return std::make_shared<const ChunkStore>(std::move(source), transfer);
}

}  // namespace fileherd
