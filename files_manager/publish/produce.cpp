// One build file or bundle turned into what the endpoint serves, and its record.
#include "produce.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "archive_read.hpp"
#include "content_hash.hpp"
#include "platform/crc32.hpp"
#include "platform/deflate.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/sha256.hpp"
#include "platform/text.hpp"
#include "platform/zip_writer.hpp"

namespace fileherd::publish {
namespace fs = platform::fs;
using platform::text::debug;
using platform::zip::ZipWriter;
namespace {

constexpr std::string_view kLogTarget = "fileherd::publish";
constexpr std::string_view kClientBundle = "QLMClient.app";
constexpr std::string_view kClientArchive = "QLMClientOSX";
constexpr std::size_t kCopyBlock = 256 * 1024;

std::string base_name(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

std::string parent_of(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash + 1);
}

mode_t entry_mode(const Seen& seen) { return installed_mode(seen); }

Failure read_failure(const std::string& relative, Error error) {
  return fail(Code::BuildDirectory,
              std::move(error).context(fmt::format("Failed to read {}", relative)));
}

// Opens a file of the build folder that must still look as the scan saw it. Without blocking:
// a FIFO swapped in after the scan would otherwise wait for a writer for ever; whatever is not
// the regular file the scan saw (a FIFO, a folder, a link) has changed.
platform::Result<fs::Fd, Failure> open_source(const std::filesystem::path& path,
                                              const std::string& relative, const Seen& seen) {
  auto fd = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd && fd.error().os_error() == ELOOP) return changed_while_read(relative);
  if (!fd) return read_failure(relative, std::move(fd).error());
  auto st = fs::fstat(fd->get());
  if (!st) return read_failure(relative, std::move(st).error());
  if (!S_ISREG(st->st_mode) || !seen.same_as(*st)) return changed_while_read(relative);
  return std::move(*fd);
}

platform::Status<Failure> still_same(int fd, const std::string& relative, const Seen& seen) {
  auto st = fs::fstat(fd);
  if (!st) return read_failure(relative, std::move(st).error());
  if (!seen.same_as(*st)) return changed_while_read(relative);
  return platform::Ok{};
}

platform::Result<fs::Fd, Failure> create_in_staging(const std::filesystem::path& path) {
  if (auto made = fs::create_directories(path.parent_path()); !made)
    return write_failure(path.parent_path(), std::move(made).error());
  auto fd = fs::create_fresh(path, 0644);
  if (!fd) return write_failure(path, std::move(fd).error());
  return std::move(*fd);
}

// Counts one file's reads into the shared counters: each pass over the file from its start
// adds what it reads to its kind, and to `read` only where it gets further than any pass before.
class Meter {
 public:
  explicit Meter(ReadCounters* counters) : counters_(counters) {}
  void pass() { position_ = 0; }
  // `kind` null: a pass that counts only towards `read` (a plain copy).
  void add(std::atomic<std::uint64_t> ReadCounters::*kind, std::uint64_t n) {
    if (counters_ == nullptr) return;
    if (kind != nullptr) (counters_->*kind).fetch_add(n, std::memory_order_relaxed);
    position_ += n;
    if (position_ > counted_) {
      counters_->read.fetch_add(position_ - counted_, std::memory_order_relaxed);
      counted_ = position_;
    }
  }

 private:
  ReadCounters* counters_;
  std::uint64_t position_ = 0;
  std::uint64_t counted_ = 0;
};

Failure stopped() { return fail(Code::Interrupted, Error("Stopped")); }

// Copies the file open on `source` to `target`, hashing what it reads (with `hash`) and counting
// it (with `meter`). Returns its CRC-32.
platform::Result<std::uint32_t, Failure> copy_plain(int source, const std::string& relative,
                                                    const std::filesystem::path& target,
                                                    ContentHash* hash, Meter* meter = nullptr,
                                                    const platform::runtime::StopToken& stop = {}) {
  auto out = create_in_staging(target);
  if (!out) return std::move(out).error();
  if (::lseek(source, 0, SEEK_SET) != 0) return read_failure(relative, Error::from_errno(errno));
  auto block = std::make_unique<std::uint8_t[]>(kCopyBlock);
  std::uint32_t crc = platform::crc32::kInitial;
  if (meter) meter->pass();
  for (;;) {
    if (stop.stop_requested()) return stopped();
    auto got = fs::read_full(source, {block.get(), kCopyBlock});
    if (!got) return read_failure(relative, std::move(got).error());
    const std::span<const std::uint8_t> data(block.get(), *got);
    crc = platform::crc32::update(crc, data);
    if (hash) hash->update(data);
    if (meter) meter->add(nullptr, data.size());
    if (auto w = fs::write_all(out->get(), data); !w)
      return write_failure(target, std::move(w).error());
    if (*got < kCopyBlock) break;
  }
  if (auto closed = out->close(); !closed) return write_failure(target, std::move(closed).error());
  return crc;
}

std::string hash_of(int source, const std::string& relative, bool& ok, Meter& meter,
                    const platform::runtime::StopToken& stop) {
  ContentHash hash;
  auto block = std::make_unique<std::uint8_t[]>(kCopyBlock);
  ok = false;
  meter.pass();
  for (;;) {
    if (stop.stop_requested()) return relative;
    auto got = fs::read_full(source, {block.get(), kCopyBlock});
    if (!got) return relative;
    hash.update({block.get(), *got});
    meter.add(&ReadCounters::hashed, *got);
    if (*got < kCopyBlock) break;
  }
  ok = true;
  return hash.hex();
}

// Places the earlier published file in the staging folder: a clone or a copy, which shares
// nothing with it, or with `link` a hard link (a copy where links cannot be made).
platform::Status<Failure> place_reused(const Reusable& reuse, const std::filesystem::path& target,
                                       bool link) {
  if (auto made = fs::create_directories(target.parent_path()); !made)
    return write_failure(target.parent_path(), std::move(made).error());
  if (link && ::link(reuse.published.c_str(), target.c_str()) == 0) return platform::Ok{};
  if (auto copied = fs::copy_file(reuse.published, target, 0644); !copied)
    return write_failure(target, std::move(copied).error());
  return platform::Ok{};
}

}  // namespace

Failure changed_while_read(const std::string& relative) {
  return fail(Code::BuildDirectory,
              Error(fmt::format("{} changed while it was read; publish a build that is not being "
                                "written to",
                                relative)));
}

std::uint16_t installed_mode(const Seen& seen) { return seen.executable ? 0755 : 0644; }

std::string archive_path_of(const std::string& relative) { return "/" + relative + ".zip"; }
std::string plain_path_of(const std::string& relative) { return "/" + relative; }

std::pair<std::string, std::string> bundle_paths_of(const std::string& relative) {
  if (base_name(relative) == kClientBundle) {
    const std::string destination = "/" + parent_of(relative) + std::string(kClientArchive);
    return {destination + ".zip", destination};
  }
  return {archive_path_of(relative), "/" + relative};
}

namespace {

// The SHA-256 of a published archive, read back once it is written: its pieces are written out
// of order, so no running hash sees its bytes in order.
Step<std::string> archive_sha256(const std::filesystem::path& archive) {
  auto digest = platform::sha256::of_file(archive);
  if (!digest) return write_failure(archive, std::move(digest).error());
  return platform::sha256::to_hex(*digest);
}

GameFile full_record(const std::string& relative, const std::string& path, bool uncompress,
                     std::uint32_t crc, std::uint64_t size, const Seen& seen) {
  GameFile record;
  record.mode = installed_mode(seen);
  record.action = Action::Install;
  record.path = path;
  record.destination = "/" + relative;
  record.uncompress = uncompress;
  record.uncompressed_crc32 = crc;
  record.uncompressed_size = static_cast<std::int64_t>(size);
  return record;
}

// The record of the earlier published file now placed at `placed`, made afresh from its bytes,
// when they prove to be this file's: its content (the file itself, or its archive's one entry,
// with this file's name and mode) has the build's SHA-256 `sha256`. Anyone who can write the
// earlier version can write its record and its index entry too, and a disk can damage all
// three: neither is taken on trust.
std::optional<GameFile> proven_record(const std::filesystem::path& placed, const SourceFile& file,
                                      const Reusable& reuse, const std::string& sha256) {
  auto published = sum_of(placed);
  if (!published) return std::nullopt;
  if (reuse.record.path == plain_path_of(file.relative)) {
    if (published->sha256 != sha256 || published->size != file.seen.size) return std::nullopt;
    GameFile record = full_record(file.relative, plain_path_of(file.relative), false,
                                  published->crc32, published->size, file.seen);
    record.compressed_sha256 = record.uncompressed_sha256 = sha256;
    return record;
  }
  auto entry = read_only_entry(placed);
  if (!entry || entry->name != base_name(file.relative) || !entry->mode ||
      (*entry->mode & 0777) != installed_mode(file.seen) || entry->content.sha256 != sha256 ||
      entry->content.size != file.seen.size)
    return std::nullopt;
  GameFile record = full_record(file.relative, archive_path_of(file.relative), true,
                                entry->content.crc32, entry->content.size, file.seen);
  record.compressed_crc32 = published->crc32;
  record.compressed_size = static_cast<std::int64_t>(published->size);
  record.compressed_sha256 = published->sha256;
  record.uncompressed_sha256 = sha256;
  return record;
}

// The earlier published file, when its content is this file's.
platform::Result<std::optional<Produced>, Failure> try_reuse(int fd, const SourceFile& file,
                                                             const std::filesystem::path& staging,
                                                             const Reusable& reuse, bool link,
                                                             Meter& meter,
                                                             const ProduceOptions& options) {
  if (!reuse.record.uncompressed_size ||
      static_cast<std::uint64_t>(*reuse.record.uncompressed_size) != file.seen.size)
    return std::optional<Produced>();
  bool read_ok = false;
  std::string sha256 = hash_of(fd, file.relative, read_ok, meter, options.stop);
  if (options.stop.stop_requested()) return stopped();
  if (!read_ok) return read_failure(file.relative, Error("Input/output error"));
  if (auto same = still_same(fd, file.relative, file.seen); !same) return std::move(same).error();
  if (sha256 != reuse.sha256) return std::optional<Produced>();
  const std::string path(reuse.record.path.view().substr(1));
  if (auto placed = place_reused(reuse, staging / path, link); !placed)
    return std::move(placed).error();
  // What was placed is what is proven: the bytes this release will serve.
  auto record = proven_record(staging / path, file, reuse, sha256);
  if (!record) {
    LOG_WARN(kLogTarget, "{} of the earlier version is not the build's {}: published afresh",
             debug(reuse.published), file.relative);
    if (auto removed = fs::unlink(staging / path); !removed)
      return write_failure(staging / path, std::move(removed).error());
    return std::optional<Produced>();
  }
  return std::optional<Produced>(Produced{std::move(*record), std::move(sha256), true});
}

// The file as it is, read once: copied, hashed and counted in the same pass.
Step<Produced> produce_plain(int fd, const SourceFile& file, const std::filesystem::path& staging,
                             Meter& meter, const ProduceOptions& options) {
  const std::string plain = plain_path_of(file.relative);
  ContentHash hash;
  auto crc = copy_plain(fd, file.relative, staging / plain.substr(1), &hash, &meter, options.stop);
  if (!crc) return std::move(crc).error();
  if (auto same = still_same(fd, file.relative, file.seen); !same) return std::move(same).error();
  GameFile record = full_record(file.relative, plain, false, *crc, file.seen.size, file.seen);
  const std::string content = hash.hex();
  record.compressed_sha256 = record.uncompressed_sha256 = content;
  return Produced{std::move(record), content};
}

}  // namespace

Step<Produced> produce_file(const std::filesystem::path& build, const SourceFile& file,
                            const std::filesystem::path& staging, const Reusable* reuse,
                            const ProduceOptions& options) {
  auto source = open_source(build / file.relative, file.relative, file.seen);
  if (!source) return std::move(source).error();
  const int fd = source->get();
  Meter meter(options.counters);
  if (reuse) {
    auto reused = try_reuse(fd, file, staging, *reuse, options.link_reused, meter, options);
    if (!reused) return std::move(reused).error();
    if (*reused) return std::move(**reused);
    if (::lseek(fd, 0, SEEK_SET) != 0) return read_failure(file.relative, Error::from_errno(errno));
  }
  // A sample first: a large file that deflate cannot shrink is never deflated whole.
  auto sample = platform::deflate::sample_file(fd, file.seen.size);
  if (!sample) return read_failure(file.relative, std::move(sample).error());
  const bool incompressible = *sample && (*sample)->share() > kSampleStoreShare;
  if (incompressible && !file.seen.executable)
    return produce_plain(fd, file, staging, meter, options);
  const std::string zipped = archive_path_of(file.relative);
  const std::filesystem::path archive = staging / zipped.substr(1);
  auto out = create_in_staging(archive);
  if (!out) return std::move(out).error();
  ZipWriter writer(std::move(*out), {.force_zip64 = options.force_zip64, .stop = options.stop});
  ContentHash hash;
  meter.pass();
  auto entry = writer.add_file(
      base_name(file.relative), fd, entry_mode(file.seen),
      [&hash, &meter](std::span<const std::uint8_t> data) {
        hash.update(data);
        meter.add(&ReadCounters::zipped, data.size());
      },
      incompressible ? ZipWriter::Method::Stored : ZipWriter::Method::Smallest);
  if (options.stop.stop_requested()) return stopped();
  if (!entry)
    return writer.source_failed() ? read_failure(file.relative, std::move(entry).error())
                                  : write_failure(archive, std::move(entry).error());
  if (auto finished = writer.finish(); !finished)
    return write_failure(archive, std::move(finished).error());
  if (auto same = still_same(fd, file.relative, file.seen); !same) return std::move(same).error();
  const bool worth_it =
      static_cast<double>(writer.size()) <= kArchiveShare * static_cast<double>(entry->size);
  const std::string content = hash.hex();
  if (worth_it || file.seen.executable) {
    GameFile record =
        full_record(file.relative, zipped, true, entry->crc32, entry->size, file.seen);
    record.compressed_crc32 = writer.archive_crc32();
    record.compressed_size = static_cast<std::int64_t>(writer.size());
    auto compressed = archive_sha256(archive);
    if (!compressed) return std::move(compressed).error();
    record.compressed_sha256 = *compressed;
    record.uncompressed_sha256 = content;
    return Produced{std::move(record), content};
  }
  if (auto removed = fs::unlink(archive); !removed)
    return write_failure(archive, std::move(removed).error());
  const std::string plain = plain_path_of(file.relative);
  auto crc = copy_plain(fd, file.relative, staging / plain.substr(1), nullptr);
  if (!crc) return std::move(crc).error();
  if (auto same = still_same(fd, file.relative, file.seen); !same) return std::move(same).error();
  // What was copied must be what was hashed and archived a moment ago.
  if (*crc != entry->crc32) return changed_while_read(file.relative);
  GameFile record = full_record(file.relative, plain, false, *crc, entry->size, file.seen);
  // The download is the file itself: both hashes are the content's.
  record.compressed_sha256 = record.uncompressed_sha256 = content;
  return Produced{std::move(record), content};
}

namespace {

// A failure to write names the archive, as a failure to finish it does: the disk can fill at any
// entry.
platform::Status<Failure> add_bundle_entry(ZipWriter& writer, const std::filesystem::path& archive,
                                           const std::filesystem::path& base, const Bundle& bundle,
                                           const BundleEntry& entry, std::uint64_t& total,
                                           ReadCounters* counters) {
  const std::string relative = parent_of(bundle.relative) + entry.name;
  switch (entry.kind) {
    case BundleEntry::Kind::Directory:
      if (auto r = writer.add_directory(entry.name, 0755); !r)
        return write_failure(archive, std::move(r).error());
      return platform::Ok{};
    case BundleEntry::Kind::Link:
      if (auto r = writer.add_link(entry.name, entry.link_text); !r)
        return write_failure(archive, std::move(r).error());
      return platform::Ok{};
    case BundleEntry::Kind::File:
      break;
  }
  auto source = open_source(base / entry.name, relative, entry.seen);
  if (!source) return std::move(source).error();
  auto added = writer.add_file(entry.name, source->get(), entry_mode(entry.seen),
                               [counters](std::span<const std::uint8_t> data) {
                                 if (counters == nullptr) return;
                                 counters->zipped.fetch_add(data.size(), std::memory_order_relaxed);
                                 counters->read.fetch_add(data.size(), std::memory_order_relaxed);
                               });
  if (!added)
    return writer.source_failed() ? read_failure(relative, std::move(added).error())
                                  : write_failure(archive, std::move(added).error());
  total += added->size;
  return still_same(source->get(), relative, entry.seen);
}

}  // namespace

Step<Produced> produce_bundle(const std::filesystem::path& build, const Bundle& bundle,
                              const std::filesystem::path& staging, const ProduceOptions& options) {
  auto [path, destination] = bundle_paths_of(bundle.relative);
  const std::filesystem::path archive = staging / path.substr(1);
  auto out = create_in_staging(archive);
  if (!out) return std::move(out).error();
  ZipWriter writer(std::move(*out), {.force_zip64 = options.force_zip64, .stop = options.stop});
  const std::filesystem::path base = build / parent_of(bundle.relative);
  std::uint64_t total = 0;
  for (const BundleEntry& entry : bundle.entries) {
    if (options.stop.stop_requested()) return stopped();
    if (auto added =
            add_bundle_entry(writer, archive, base, bundle, entry, total, options.counters);
        !added)
      return options.stop.stop_requested() ? stopped() : std::move(added).error();
  }
  if (auto finished = writer.finish(); !finished)
    return write_failure(archive, std::move(finished).error());
  GameFile record;
  record.path = path;
  record.destination = destination;
  record.uncompress = true;
  record.uncompressed_size = static_cast<std::int64_t>(total);
  record.compressed_crc32 = writer.archive_crc32();
  record.compressed_size = static_cast<std::int64_t>(writer.size());
  // A bundle unpacks into a tree, not one file: the archive's hash covers all of it.
  auto compressed = archive_sha256(archive);
  if (!compressed) return std::move(compressed).error();
  record.compressed_sha256 = *compressed;
  return Produced{std::move(record), {}};
}

}  // namespace fileherd::publish
