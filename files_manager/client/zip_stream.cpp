// The archive stream: local headers read from the partial file as it grows, their entries
// inflated into the staging folder.
#include "zip_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/codecs.hpp"
#include "platform/zip_archive.hpp"
#include "platform/zip_format.hpp"

namespace fileherd {

namespace fs = platform::fs;
namespace zip = platform::zip;
namespace codecs = platform::codecs;

namespace {

using zip::u16;
using zip::u32;
using zip::u64;

// Bit 3: sizes and CRC follow the data; bits 0 and 6: encryption.
constexpr std::uint16_t kDataDescriptor = 0x0008;
constexpr std::uint16_t kEncrypted = 0x0041;

Error gave_up(std::string_view why) { return Error(std::string(why)); }

Result<fs::Fd, Error> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Error::from_errno(errno);
  return fs::Fd(copy);
}

// The sizes of a local header whose 32-bit fields are saturated, from its ZIP64 extra field,
// which in a local header holds both (uncompressed first).
bool apply_local_zip64(const std::uint8_t* extra, std::size_t size, StagedEntry& entry) {
  std::size_t pos = 0;
  while (pos + 4 <= size) {
    const std::uint16_t id = u16(extra + pos);
    const std::uint16_t len = u16(extra + pos + 2);
    pos += 4;
    if (len > size - pos) return false;
    if (id == zip::kZip64ExtraId) {
      if (len < 16) return false;
      entry.uncompressed_size = u64(extra + pos);
      entry.compressed_size = u64(extra + pos + 8);
      return true;
    }
    pos += len;
  }
  return false;
}

}  // namespace

// An entry's compressed bytes, read from the partial file as they arrive.
class ArchiveStream::Source final : public codecs::Source {
 public:
  Source(ArchiveStream& stream, std::uint64_t offset, std::uint64_t size)
      : stream_(stream), offset_(offset), left_(size) {}

  Result<std::size_t, Error> read(std::span<std::uint8_t> out) override {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
    if (want == 0) return std::size_t{0};
    auto n = stream_.read_some(offset_, out.first(want));
    if (!n) return std::move(n).error();
    if (*n == 0) return gave_up("the archive ended inside an entry");
    offset_ += *n;
    left_ -= *n;
    return *n;
  }

 private:
  ArchiveStream& stream_;
  std::uint64_t offset_;
  std::uint64_t left_;
};

ArchiveStream::ArchiveStream(std::uint64_t unpacked_limit) : unpacked_limit_(unpacked_limit) {}

ArchiveStream::~ArchiveStream() {
  stop_worker();
  if (parent_.valid()) (void)fs::remove_tree(parent_.get(), name_);
}

void ArchiveStream::stop_worker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) (void)worker_.join();
}

void ArchiveStream::begin(int archive_fd, int folder_fd, const std::string& name) {
  stop_worker();
  archive_.reset();
  folder_.reset();
  staged_ = StagedEntries{};
  complete_ = false;
  {
    std::lock_guard lock(mutex_);
    arrived_ = 0;
    ended_ = false;
    stopping_ = false;
  }
  auto archive = duplicate(archive_fd);
  auto parent = duplicate(folder_fd);
  if (!archive || !parent) return;
  // Whatever an earlier run left there (a run killed while it streamed) is of no use now.
  (void)fs::remove_tree(parent->get(), name);
  parent_ = std::move(*parent);
  name_ = name;
  if (::mkdirat(parent_.get(), name_.c_str(), 0700) != 0) return;
  auto folder = fs::open_at(parent_.get(), name_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!folder) return;
  archive_ = std::move(*archive);
  folder_ = std::move(*folder);
  staged_.folder = folder_.get();
  worker_ = platform::runtime::spawn([this](platform::runtime::StopToken) { work(); });
}

void ArchiveStream::arrived(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    arrived_ = std::max(arrived_, bytes);
  }
  changed_.notify_all();
}

void ArchiveStream::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

const StagedEntries* ArchiveStream::finish() {
  if (!begun()) return nullptr;
  if (worker_.joinable()) (void)worker_.join();
  if (complete_) return &staged_;
  // What a stream that gave up inflated is of no use: its room goes now, not with the stream.
  (void)fs::remove_tree(parent_.get(), name_);
  folder_.reset();
  return nullptr;
}

bool ArchiveStream::wait_for(std::uint64_t end) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return arrived_ >= end || ended_ || stopping_; });
  return arrived_ >= end && !stopping_;
}

Result<std::size_t, Error> ArchiveStream::read_some(std::uint64_t offset,
                                                    std::span<std::uint8_t> out) {
  std::uint64_t arrived = 0;
  {
    std::unique_lock lock(mutex_);
    // A whole piece when it is on its way, so the decoder is not fed in slivers.
    changed_.wait(lock, [&] { return arrived_ >= offset + out.size() || ended_ || stopping_; });
    if (stopping_) return gave_up("stopped");
    arrived = arrived_;
  }
  if (arrived <= offset) return std::size_t{0};
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), arrived - offset));
  auto n = fs::read_at(archive_.get(), out.first(want), offset);
  if (!n) return std::move(n).error();
  return *n;
}

Result<bool, Error> ArchiveStream::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!wait_for(offset + out.size())) return false;
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = fs::read_at(archive_.get(), out.subspan(got), offset + got);
    if (!n) return std::move(n).error();
    if (*n == 0) return false;
    got += *n;
  }
  return true;
}

void ArchiveStream::work() { complete_ = static_cast<bool>(follow()); }

// Entry after entry from the first byte, until the central directory begins: then every entry
// is staged. Any error is the stream giving up.
Status<Error> ArchiveStream::follow() {
  std::uint64_t offset = 0;
  std::uint64_t declared = 0;
  while (true) {
    auto more = entry_at(offset, declared);
    if (!more) return std::move(more).error();
    if (!*more) return Ok{};
  }
}

// The entry whose local header is at `offset`, inflated into the staging folder; `offset` then
// points after its data. False at the start of the central directory (or, for an archive without
// entries, of the end record).
Result<bool, Error> ArchiveStream::entry_at(std::uint64_t& offset, std::uint64_t& declared) {
  std::array<std::uint8_t, zip::kLocalHeaderSize> h{};
  auto got = read_exact(offset, h);
  if (!got) return std::move(got).error();
  if (!*got) return gave_up("the archive ended before its central directory");
  const std::uint32_t signature = u32(h.data());
  if (signature == zip::kCentralHeaderSignature ||
      (signature == zip::kEndSignature && staged_.entries.empty()))
    return false;
  if (signature != zip::kLocalHeaderSignature) return gave_up("no local header");

  StagedEntry entry;
  entry.local_header_offset = offset;
  entry.flags = u16(h.data() + 6);
  entry.method = u16(h.data() + 8);
  entry.crc32 = u32(h.data() + 14);
  entry.compressed_size = u32(h.data() + 18);
  entry.uncompressed_size = u32(h.data() + 22);
  const std::size_t name_len = u16(h.data() + 26);
  const std::size_t extra_len = u16(h.data() + 28);
  if ((entry.flags & (kDataDescriptor | kEncrypted)) != 0)
    return gave_up("sizes after the data, or encrypted");

  std::vector<std::uint8_t> variable(name_len + extra_len);
  got = read_exact(offset + zip::kLocalHeaderSize, variable);
  if (!got) return std::move(got).error();
  if (!*got) return gave_up("the archive ended inside a local header");
  entry.name.assign(reinterpret_cast<const char*>(variable.data()), name_len);
  if ((entry.compressed_size == zip::kMax32 || entry.uncompressed_size == zip::kMax32) &&
      !apply_local_zip64(variable.data() + name_len, extra_len, entry))
    return gave_up("saturated sizes without their ZIP64 field");

  const std::uint64_t data = offset + zip::kLocalHeaderSize + name_len + extra_len;
  if (entry.compressed_size > UINT64_MAX - data) return gave_up("data past any file");
  if (!entry.name.empty() && entry.name.back() != '/') {
    if (!codecs::is_supported(entry.method)) return gave_up("a method without a decoder");
    if (entry.uncompressed_size > unpacked_limit_ - std::min(declared, unpacked_limit_))
      return gave_up("more data declared than the record unpacks to");
    declared += entry.uncompressed_size;
    auto out = fs::create_fresh_at(folder_.get(), staged_name(staged_.entries.size()));
    if (!out) return std::move(out).error();
    auto decoder = codecs::make_decoder(
        entry.method, std::make_unique<Source>(*this, data, entry.compressed_size),
        entry.uncompressed_size);
    if (!decoder) return std::move(decoder).error();
    zip::EntryReader reader(std::move(*decoder), entry.uncompressed_size);
    auto crc = write_entry(reader, entry.uncompressed_size, std::move(*out));
    if (!crc) return std::move(crc).error();
    entry.staged_crc = *crc;
  }
  offset = data + entry.compressed_size;
  staged_.entries.push_back(std::move(entry));
  return true;
}

}  // namespace fileherd
