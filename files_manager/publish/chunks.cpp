// The publisher's chunk store: a release's files cut, new chunks written once, the signed index.
#include "chunks.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "names.hpp"
#include "platform/crc32.hpp"
#include "platform/fs.hpp"
#include "platform/sha256.hpp"
#include "platform/text.hpp"
#include "platform/zstd_frame.hpp"
#include "previous.hpp"
#include "signing.hpp"
#include "staging.hpp"

namespace fileherd::publish {
namespace fs = platform::fs;
namespace sha256 = platform::sha256;
namespace chunker = platform::chunker;
using platform::text::debug;
using records::ChunkedFile;
using records::ChunkIndex;
using records::ChunkRef;

namespace {

// The folder of the staging folder where a release's new chunks wait.
constexpr std::string_view kStagedFolder = ".chunks";

// rename(2) that fails when `to` exists.
int rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(__APPLE__)
  return ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
#else
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#endif
}

// A stored chunk is taken as it is: its name is its content's hash and nothing writes a name
// twice (--check reads them all).
bool stored(const std::filesystem::path& path) {
  auto st = fs::lstat(path);
  return st && S_ISREG(st->st_mode);
}

// A chunk's frame at `level`, unless a fast pass shows its bytes do not shrink at all (random or
// already compressed data): that pass's frame is then kept, as a high level would find next to
// nothing in them either, at a hundredth of the cost.
std::string compressed(platform::zstd_frame::Compressor& compressor,
                       std::span<const std::uint8_t> bytes, int level) {
  constexpr int kProbeLevel = 1;
  if (level > kProbeLevel) {
    std::string probe = compressor.compress(bytes, kProbeLevel);
    if (probe.size() >= bytes.size()) return probe;
  }
  return compressor.compress(bytes, level);
}

}  // namespace

ChunkStore::ChunkStore(const std::filesystem::path& site, const std::filesystem::path& staging,
                       const chunker::Params& params, int level)
    : root_(site / records::kChunkStoreFolder),
      staged_(staging / kStagedFolder),
      params_(params),
      level_(level) {}

Status<Error> ChunkStore::store(const ChunkRef& chunk, std::span<const std::uint8_t> bytes,
                                platform::zstd_frame::Compressor& compressor) const {
  const std::string hex = sha256::to_hex(chunk.sha256);
  if (stored(root_ / hex.substr(0, 2) / hex)) return platform::Ok{};
  const std::filesystem::path folder = staged_ / hex.substr(0, 2);
  const std::filesystem::path place = folder / hex;
  if (stored(place)) return platform::Ok{};  // another file of this release has it
  if (auto made = fs::create_directories(folder); !made) return made;
  const std::string frame = compressed(compressor, bytes, level_);
  const std::filesystem::path temporary =
      folder / fmt::format(".{}.{}.tmp", hex, counters_->temporary++);
  auto fd = fs::create_fresh(temporary, 0644);
  if (!fd) return std::move(fd).error();
  auto written = fs::write_all(fd->get(), frame);
  // Not flushed here, one by one: promote makes every staged chunk durable at once before any of
  // them gets its name in SITE/chunks, which every later release trusts.
  if (written) written = fd->close();
  if (!written) {
    (void)fs::unlink(temporary);
    return written;
  }
  // link(2) gives the name only if nothing has it: two threads that meet one chunk store it once.
  const int linked = ::link(temporary.c_str(), place.c_str());
  const int link_errno = errno;
  (void)fs::unlink(temporary);
  if (linked != 0)
    return link_errno == EEXIST ? Status<Error>(platform::Ok{})
                                : Status<Error>(Error::from_errno(link_errno));
  ++counters_->new_chunks;
  counters_->new_bytes += frame.size();
  counters_->new_content += bytes.size();
  return platform::Ok{};
}

Step<platform::Ok> ChunkStore::promote() const {
  if (!fs::lstat(staged_)) return platform::Ok{};  // nothing new
  if (auto flushed = flush_tree(staged_); !flushed)
    return write_failure(staged_, std::move(flushed).error());
  // The first release of SITE: the whole folder with one rename that fails if one appeared.
  if (!fs::lstat(root_) && rename_exclusive(staged_, root_) == 0) return platform::Ok{};
  auto top = fs::Directory::open_at(fs::kCurrentDirectory, staged_, false);
  if (!top) return write_failure(staged_, std::move(top).error());
  while (auto folder = top->next()) {
    const std::filesystem::path from = staged_ / folder->name, to = root_ / folder->name;
    if (auto made = fs::create_directories(to); !made)
      return write_failure(to, std::move(made).error());
    auto chunks = fs::Directory::open_at(fs::kCurrentDirectory, from, false);
    if (!chunks) return write_failure(from, std::move(chunks).error());
    while (auto chunk = chunks->next()) {
      if (chunk->name.empty() || chunk->name[0] == '.') continue;
      const std::filesystem::path place = to / chunk->name;
      if (::link((from / chunk->name).c_str(), place.c_str()) != 0 && errno != EEXIST)
        return write_failure(place, Error::from_errno(errno));
    }
  }
  remove_tree(staged_);
  return platform::Ok{};
}

Step<CutFile> ChunkStore::add(const std::filesystem::path& path, std::string destination,
                              platform::runtime::StopToken stop) const {
  std::optional<Failure> store_failure;
  // One context for the file's chunks: it needs no clearing between them.
  platform::zstd_frame::Compressor compressor;
  // The CRC of the very bytes that were cut: a chunks-only release's record is made from them.
  std::uint32_t crc = platform::crc32::kInitial;
  auto cut = chunker::chunk_file(
      path, params_,
      [&](const chunker::Chunk& chunk, std::span<const std::uint8_t> bytes) -> Status<Error> {
        crc = platform::crc32::update(crc, bytes);
        auto r = store(ChunkRef{chunk.sha256, chunk.length}, bytes, compressor);
        if (!r) {
          const std::string hex = sha256::to_hex(chunk.sha256);
          store_failure = write_failure(root_ / hex.substr(0, 2) / hex, Error(r.error().message()));
        }
        return r;
      },
      stop);
  if (!cut) {
    if (store_failure) return std::move(*store_failure);
    if (stop.stop_requested()) return fail(Code::Interrupted, Error("Stopped"));
    return fail(Code::BuildDirectory,
                std::move(cut).error().context(fmt::format("Failed to read {}", debug(path))));
  }
  ChunkedFile file{std::move(destination), cut->size, cut->sha256, {}};
  file.chunks.reserve(cut->chunks.size());
  for (const chunker::Chunk& chunk : cut->chunks)
    file.chunks.push_back({chunk.sha256, chunk.length});
  counters_->chunks += file.chunks.size();
  return CutFile{std::move(file), crc};
}

ChunkTally ChunkStore::tally() const {
  return ChunkTally{counters_->chunks.load(), counters_->new_chunks.load(),
                    counters_->new_bytes.load(), counters_->new_content.load()};
}

EncodedIndex encode_index(const ChunkIndex& index, bool only) {
  // The level of the chunks: an index is written once and fetched by every job that needs it.
  std::string bytes =
      platform::zstd_frame::compress(records::chunk_index_to_json(index), kChunkLevel);
  records::ChunkStoreRef ref{"/" + std::string(records::kChunkIndexName),
                             static_cast<std::int64_t>(bytes.size()),
                             sha256::to_hex(sha256::of(bytes)), only};
  return EncodedIndex{std::move(bytes), std::move(ref)};
}

records::GameFile chunks_only_record(const CutFile& cut, std::uint16_t mode) {
  records::GameFile record;
  record.path = cut.entry.destination;
  record.destination = cut.entry.destination;
  record.action = records::Action::Install;
  record.uncompress = false;
  record.mode = mode;
  record.uncompressed_crc32 = record.compressed_crc32 = cut.crc32;
  record.uncompressed_size = record.compressed_size = static_cast<std::int64_t>(cut.entry.size);
  record.uncompressed_sha256 = record.compressed_sha256 = records::Sha256Text(cut.entry.sha256);
  return record;
}

std::optional<std::string> chunks_only_fault(const records::GameFile& record) {
  const std::string_view name = record.destination.view();
  if (record.path.view() != name || record.uncompress || record.target)
    return fmt::format("{}: a chunks-only record is a plain file at its destination (path {})",
                       name, debug(record.path.view()));
  if (!record.uncompressed_crc32)
    return fmt::format("{}: a chunks-only record has no CRC to check the built file by", name);
  if (record.compressed_crc32 != record.uncompressed_crc32 ||
      record.compressed_size != record.uncompressed_size ||
      !(record.compressed_sha256 == record.uncompressed_sha256.digest()))
    return fmt::format("{}: a chunks-only record's download and content differ", name);
  return std::nullopt;
}

platform::Result<ChunkIndex> read_chunk_index(const std::filesystem::path& site,
                                              const std::string& version,
                                              const records::ChunkStoreRef& ref) {
  if (ref.index.empty() || ref.index[0] != '/' || ref.index.find("..") != std::string::npos)
    return Error(fmt::format("the index {} is not a path in the version", debug(ref.index)));
  const std::filesystem::path path = site / version / without_leading_slashes(ref.index);
  auto fd = fs::open_regular(path, false);
  if (!fd) return std::move(fd).error();
  auto bytes = fs::read_bounded(fd->get(), records::kMaxChunkIndexSize);
  if (!bytes) return std::move(bytes).error();
  if (!*bytes) return Error(fmt::format("{} is too large", debug(path)));
  const std::string& frame = **bytes;
  if (static_cast<std::int64_t>(frame.size()) != ref.index_size ||
      sha256::to_hex(sha256::of(frame)) != ref.index_sha256)
    return Error(fmt::format("{} is not the index the manifests name", debug(path)));
  auto json = platform::zstd_frame::decompress(frame, records::kMaxChunkIndexSize);
  if (!json) return std::move(json).error();
  return ChunkIndex::from_json(*json);
}

bool has_chunk_entry(const records::GameFile& record) {
  return record.action != records::Action::Delete && record.uncompressed_sha256.has_value() &&
         record.uncompressed_size.has_value();
}

namespace {

// The content of the stored chunk at `path`, checked: one frame of the chunk's length (a frame
// that could hold it is never much larger) whose content has the chunk's SHA-256.
platform::Result<std::string> stored_chunk(const std::filesystem::path& path,
                                           const ChunkRef& chunk) {
  auto fd = fs::open_regular(path, false);
  if (!fd) return std::move(fd).error();
  auto frame = fs::read_bounded(fd->get(), std::size_t{2} * chunk.length + 1024);
  if (!frame) return std::move(frame).error();
  if (!*frame) return Error("larger than any frame of its chunk");
  auto bytes = platform::zstd_frame::decompress(**frame, chunk.length);
  if (!bytes) return bytes;
  if (bytes->size() != chunk.length)
    return Error(fmt::format("{} bytes, the index says {}", bytes->size(), chunk.length));
  if (sha256::of(*bytes) != chunk.sha256) return Error("its content has another SHA-256");
  return bytes;
}

// Manifest.json, when it can be read (that it is missing is a fault the check finds anyway).
std::optional<records::RemoteManifest> read_plain(const std::filesystem::path& directory) {
  auto fd = fs::open_regular(directory / kPlainManifest, false);
  if (!fd) return std::nullopt;
  auto text = fs::read_bounded(fd->get(), records::kMaxChunkIndexSize);
  if (!text || !*text) return std::nullopt;
  auto manifest = records::RemoteManifest::from_json(**text);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

struct IndexChecker {
  const std::filesystem::path& directory;
  const records::RemoteManifest& manifest;
  platform::runtime::StopToken stop;
  ChunkCheck out;

  void fault(std::string text) { out.faults.push_back(std::move(text)); }
  std::optional<ChunkIndex> read_index(const records::ChunkStoreRef& ref,
                                       const std::optional<platform::minisign::PublicKey>& trusted);
  void check_file(const ChunkIndex& index, const ChunkedFile& file, const records::GameFile* record,
                  std::map<sha256::Digest, bool>& verified);
};

std::optional<ChunkIndex> IndexChecker::read_index(
    const records::ChunkStoreRef& ref,
    const std::optional<platform::minisign::PublicKey>& trusted) {
  const std::string name = ref.index;
  if (ref.index.empty() || ref.index[0] != '/' || ref.index.find("..") != std::string::npos) {
    fault(fmt::format("chunks: the index {} is not a path in the version", debug(name)));
    return std::nullopt;
  }
  const std::filesystem::path path = directory / without_leading_slashes(ref.index);
  auto fd = fs::open_regular(path, false);
  auto bytes = fd ? fs::read_bounded(fd->get(), records::kMaxChunkIndexSize)
                  : platform::Result<std::optional<std::string>, Error>(std::move(fd).error());
  if (!bytes || !*bytes) {
    fault(fmt::format("{}: missing, unreadable or too large{}", name,
                      bytes ? "" : ": " + bytes.error().message()));
    return std::nullopt;
  }
  const std::string& text = **bytes;
  if (static_cast<std::int64_t>(text.size()) != ref.index_size ||
      sha256::to_hex(sha256::of(text)) != ref.index_sha256)
    fault(fmt::format("{}: not the index the manifests name ({} bytes, SHA-256 {})", name,
                      text.size(), sha256::to_hex(sha256::of(text))));
  // The signed manifests bind the index by its SHA-256; a signature of its own, which lets the
  // index be checked alone, must hold when it is there.
  std::filesystem::path signature = path;
  signature += ".minisig";
  if (trusted && fs::lstat(signature))
    if (auto fault_text = signature_fault(path, *trusted, directory.filename().string()))
      fault(*fault_text);
  auto json = platform::zstd_frame::decompress(text, records::kMaxChunkIndexSize);
  if (!json) {
    fault(fmt::format("{}: {}", name, json.error().message()));
    return std::nullopt;
  }
  auto index = ChunkIndex::from_json(*json);
  if (!index) {
    fault(fmt::format("{}: {}", name, index.error().message()));
    return std::nullopt;
  }
  if (index->version != manifest.version)
    fault(fmt::format("{}: version {}, the manifests say {}", name, debug(index->version),
                      debug(manifest.version)));
  if (index->algorithm != chunker::kAlgorithm)
    fault(fmt::format("{}: unknown chunking {}", name, debug(index->algorithm)));
  else if (auto problem = chunker::params_problem(index->chunking))
    fault(fmt::format("{}: {}", name, *problem));
  return std::move(*index);
}

void IndexChecker::check_file(const ChunkIndex& index, const ChunkedFile& file,
                              const records::GameFile* record,
                              std::map<sha256::Digest, bool>& verified) {
  const std::string& name = file.destination;
  ++out.files;
  if (record == nullptr)
    return fault(fmt::format("{}: in the chunk index, not in the manifest", name));
  if (record->uncompressed_size &&
      static_cast<std::uint64_t>(*record->uncompressed_size) != file.size)
    fault(fmt::format("{}: {} bytes in the chunk index, the record says {}", name, file.size,
                      *record->uncompressed_size));
  if (!(record->uncompressed_sha256 == sha256::to_hex(file.sha256)))
    fault(fmt::format("{}: the chunk index's SHA-256 is not the record's", name));
  // The bytes again, from the store, as a client building the file would get them; hashed, and
  // cut again as a client cutting its own copy would, as they come.
  sha256::Hasher whole;
  std::uint32_t crc = platform::crc32::kInitial;
  std::uint64_t total = 0;
  std::optional<chunker::Chunker> cutter;
  if (index.can_cut()) cutter.emplace(index.chunking);
  std::vector<std::size_t> cuts;
  bool complete = true;
  for (const ChunkRef& chunk : file.chunks) {
    ++out.chunks;
    if (stop.stop_requested()) return;
    const std::string relative = records::chunk_store_path(chunk.sha256);
    auto bytes = stored_chunk(directory.parent_path() / relative, chunk);
    if (!bytes) {
      if (verified.emplace(chunk.sha256, false).second)
        fault(fmt::format("{}: {} (a chunk of {})", relative, bytes.error().message(), name));
      complete = false;
      continue;
    }
    verified.emplace(chunk.sha256, true);
    const auto span =
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    whole.update(span);
    crc = platform::crc32::update(crc, span);
    total += span.size();
    for (auto rest = span; cutter && !rest.empty();) {
      const auto step = cutter->next(rest);
      if (step.chunk) cuts.push_back(*step.chunk);
      rest = rest.subspan(step.consumed);
    }
  }
  if (!complete) return;
  if (total != file.size || whole.finish() != file.sha256)
    return fault(fmt::format("{}: its chunks do not make the file ({} bytes)", name, total));
  if (record->uncompressed_crc32 && static_cast<std::int64_t>(crc) != *record->uncompressed_crc32)
    fault(fmt::format("{}: its chunks make CRC {}, the record says {}", name, crc,
                      *record->uncompressed_crc32));
  if (!cutter) return;
  if (const std::size_t last = cutter->finish()) cuts.push_back(last);
  bool same = cuts.size() == file.chunks.size();
  for (std::size_t i = 0; same && i < cuts.size(); ++i) same = cuts[i] == file.chunks[i].length;
  if (!same) fault(fmt::format("{}: cutting the file again gives other chunks", name));
}

}  // namespace

ChunkCheck check_chunks(const std::filesystem::path& directory,
                        const records::RemoteManifest& patched,
                        const std::optional<platform::minisign::PublicKey>& trusted,
                        platform::runtime::StopToken stop) {
  IndexChecker checker{directory, patched, stop, {}};
  const std::optional<records::RemoteManifest> plain = read_plain(directory);
  const auto& ref = patched.chunks;
  if (plain && plain->chunks.has_value() != ref.has_value())
    checker.fault(
        fmt::format("{} and {} disagree on the chunk store", kPatchedManifest, kPlainManifest));
  if (!ref) return std::move(checker.out);
  if (plain && plain->chunks &&
      (plain->chunks->index != ref->index || plain->chunks->index_size != ref->index_size ||
       plain->chunks->index_sha256 != ref->index_sha256 || plain->chunks->only != ref->only))
    checker.fault(
        fmt::format("{} and {} name other chunk indexes", kPatchedManifest, kPlainManifest));
  auto index = checker.read_index(*ref, trusted);
  if (!index) return std::move(checker.out);
  std::map<std::string, const records::GameFile*> records;
  for (const records::GameFile& record : patched.files)
    if (has_chunk_entry(record)) records.emplace(std::string(record.destination), &record);
  std::map<sha256::Digest, bool> verified;
  std::map<std::string, bool> listed;
  for (const ChunkedFile& file : index->files) {
    if (!listed.emplace(file.destination, true).second) {
      checker.fault(fmt::format("{}: listed twice in the chunk index", file.destination));
      continue;
    }
    auto found = records.find(file.destination);
    checker.check_file(*index, file, found == records.end() ? nullptr : found->second, verified);
    if (stop.stop_requested()) return std::move(checker.out);
  }
  for (const auto& [destination, record] : records)
    if (!listed.count(destination))
      checker.fault(fmt::format("{}: no entry in the chunk index", destination));
  return std::move(checker.out);
}

platform::Status<Error> rebuild_published(const PublishedVersion& old, std::string_view destination,
                                          const std::filesystem::path& out) {
  if (!old.chunks_only_index)
    return Error(
        fmt::format("version {} keeps its files as chunks, and its chunk index cannot "
                    "be read: {}",
                    old.version, old.index_problem));
  const auto& files = old.chunks_only_index->files;
  auto found = std::lower_bound(
      files.begin(), files.end(), destination,
      [](const ChunkedFile& file, std::string_view name) { return file.destination < name; });
  if (found == files.end() || found->destination != destination)
    return Error(fmt::format("version {} has no chunks for {}", old.version, debug(destination)));
  return rebuild_from_store(old.directory.parent_path(), *found, out);
}

platform::Status<Error> rebuild_from_store(const std::filesystem::path& site,
                                           const ChunkedFile& entry,
                                           const std::filesystem::path& out) {
  auto fd = fs::create_fresh(out, 0644);
  if (!fd) return std::move(fd).error();
  sha256::Hasher whole;
  std::uint64_t total = 0;
  for (const ChunkRef& chunk : entry.chunks) {
    const std::string relative = records::chunk_store_path(chunk.sha256);
    auto bytes = stored_chunk(site / relative, chunk);
    if (!bytes) return std::move(bytes).error().context(relative);
    whole.update(*bytes);
    total += bytes->size();
    if (auto written = fs::write_all(fd->get(), *bytes); !written) return written;
  }
  if (total != entry.size || whole.finish() != entry.sha256)
    return Error(fmt::format("the chunks of {} do not make the file", entry.destination));
  return fd->close();
}

}  // namespace fileherd::publish
