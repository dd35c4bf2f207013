// The ZIP reader: the end records, the central directory and streamed entry data.
#include "platform/zip_archive.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <unordered_map>

#include "platform/text.hpp"
#include "platform/zip_format.hpp"

namespace fileherd::platform::zip {

namespace {

Error invalid(std::string_view what) { return Error(fmt::format("invalid Zip archive: {}", what)); }
Error unsupported(std::string_view what) {
  return Error(fmt::format("unsupported Zip archive: {}", what));
}

// Reads exactly `out.size()` bytes at `offset`: false at the end of the file.
Result<bool, Error> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  auto n = fs::read_at(fd, out, offset);
  if (!n) return std::move(n).error();
  return *n == out.size();
}

}  // namespace

struct Archive::File {
  fs::Fd fd;
  std::uint64_t size = 0;
};

namespace {

// The compressed data of one entry: a byte range of the archive.
class RangeSource final : public codecs::Source {
 public:
  RangeSource(std::shared_ptr<const void> owner, int fd, std::uint64_t offset, std::uint64_t size)
      : owner_(std::move(owner)), fd_(fd), offset_(offset), left_(size) {}

  Result<std::size_t, Error> read(std::span<std::uint8_t> out) override {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
    if (want == 0) return std::size_t{0};
    auto n = fs::read_at(fd_, out.first(want), offset_);
    if (!n) return std::move(n).error();
    if (*n == 0) return invalid("entry data ends before its compressed size");
    offset_ += *n;
    left_ -= *n;
    return *n;
  }

 private:
  std::shared_ptr<const void> owner_;  // keeps the descriptor open
  int fd_;
  std::uint64_t offset_;
  std::uint64_t left_;
};

struct EndRecord {
  std::uint64_t entries = 0;
  std::uint64_t cd_size = 0;
  std::uint64_t cd_offset = 0;
  std::uint64_t cd_end = 0;  // where the central directory is expected to end
};

Result<EndRecord, Error> read_end_record(int fd, std::uint64_t file_size) {
  if (file_size < kEndSize)
    return invalid("no end of central directory record (not a Zip archive?)");
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, kEndSize + kMaxCommentSize);
  std::vector<std::uint8_t> tail(tail_size);
  const std::uint64_t tail_start = file_size - tail_size;
  auto got = read_at(fd, tail_start, tail);
  if (!got) return std::move(got).error();
  if (!*got) return invalid("the file ended while it was read");

  // The record is the last signature whose comment fits in the file.
  std::optional<std::size_t> found;
  for (std::size_t pos = tail.size() - kEndSize + 1; pos-- > 0;) {
    if (u32(&tail[pos]) == kEndSignature && pos + kEndSize + u16(&tail[pos + 20]) <= tail.size()) {
      found = pos;
      break;
    }
  }
  if (!found) return invalid("no end of central directory record (not a Zip archive?)");
  const std::uint8_t* e = &tail[*found];
  const std::uint64_t end_offset = tail_start + *found;
  EndRecord record{u16(e + 10), u32(e + 12), u32(e + 16), end_offset};
  const std::uint16_t disk = u16(e + 4);
  const std::uint16_t cd_disk = u16(e + 6);

  // A ZIP64 locator right before the record points to the ZIP64 end record with the full values.
  if (end_offset >= kZip64LocatorSize) {
    std::array<std::uint8_t, kZip64LocatorSize> locator{};
    auto got_locator = read_at(fd, end_offset - kZip64LocatorSize, locator);
    if (!got_locator) return std::move(got_locator).error();
    if (*got_locator && u32(locator.data()) == kZip64LocatorSignature) {
      if (u32(locator.data() + 16) > 1) return unsupported("archives spanning several disks");
      std::uint64_t z64_offset = u64(locator.data() + 8);
      std::array<std::uint8_t, kZip64EndSize> z64{};
      auto read_z64 = [&](std::uint64_t offset) -> Result<bool, Error> {
        if (offset > file_size || file_size - offset < kZip64EndSize) return false;
        auto r = read_at(fd, offset, z64);
        if (!r) return std::move(r).error();
        return *r && u32(z64.data()) == kZip64EndSignature;
      };
      auto ok = read_z64(z64_offset);
      if (!ok) return std::move(ok).error();
      // With data prepended to the archive, the record sits right before its locator.
      if (!*ok && end_offset >= kZip64LocatorSize + kZip64EndSize) {
        z64_offset = end_offset - kZip64LocatorSize - kZip64EndSize;
        ok = read_z64(z64_offset);
        if (!ok) return std::move(ok).error();
      }
      if (!*ok) return invalid("ZIP64 end of central directory record not found");
      if (u32(z64.data() + 16) != 0 || u32(z64.data() + 20) != 0)
        return unsupported("archives spanning several disks");
      record =
          EndRecord{u64(z64.data() + 32), u64(z64.data() + 40), u64(z64.data() + 48), z64_offset};
      return record;
    }
  }
  if (disk != 0 || cd_disk != 0) return unsupported("archives spanning several disks");
  return record;
}

Status<Error> apply_zip64_extra(Entry& entry, const std::uint8_t* extra, std::size_t size) {
  std::size_t pos = 0;
  while (pos + 4 <= size) {
    const std::uint16_t id = u16(extra + pos);
    const std::uint16_t len = u16(extra + pos + 2);
    pos += 4;
    if (len > size - pos) break;  // a damaged trailing field; the values without it stand
    if (id == kZip64ExtraId) {
      // Only the fields whose 32-bit value is saturated are present, in this order.
      const std::uint8_t* p = extra + pos;
      std::size_t left = len;
      auto take = [&](std::uint64_t& field) -> bool {
        if (left < 8) return false;
        field = u64(p);
        p += 8;
        left -= 8;
        return true;
      };
      if (entry.uncompressed_size == kMax32 && !take(entry.uncompressed_size))
        return invalid("ZIP64 extra field too short");
      if (entry.compressed_size == kMax32 && !take(entry.compressed_size))
        return invalid("ZIP64 extra field too short");
      if (entry.local_header_offset == kMax32 && !take(entry.local_header_offset))
        return invalid("ZIP64 extra field too short");
      return Ok{};
    }
    pos += len;
  }
  return Ok{};
}

// safe_relative_name as text: its components joined by '/'. Built without std::filesystem, as it
// runs for every entry of an archive whose names are checked for twins.
std::optional<std::string> safe_relative_text(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return std::nullopt;
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.empty()) return std::nullopt;
      const std::size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
      continue;
    }
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Whether `rest`, what the central directory holds after its declared entries, is nothing or
// exactly the digital signature record that may close it.
bool is_directory_end(std::span<const std::uint8_t> rest) {
  if (rest.empty()) return true;
  return rest.size() >= 6 && u32(rest.data()) == kDigitalSignatureSignature &&
         rest.size() - 6 == u16(rest.data() + 4);
}

// Whether `name` is already its own safe relative text, but for a trailing '/': no NUL, no
// leading '/', no empty, "." or ".." component. Most names are; they need no copy.
bool is_plain_relative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos)
    return false;
  if (name.back() == '/') name.remove_suffix(1);
  while (true) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

// Two entries that extract to one path make an archive whose meaning depends on the reader: some
// take the first, some the last, and a link and a file of one name are both "right". Such an
// archive is refused, so extraction and verification can never disagree about it. Entries
// without a safe name are never extracted; a directory named twice is harmless.
Status<Error> check_names_are_unique(const std::vector<Entry>& entries) {
  std::deque<std::string> rewritten;  // the texts of names that are not plain; stable addresses
  std::unordered_map<std::string_view, bool> seen;  // path -> whether only directories had it
  seen.reserve(entries.size());
  for (const Entry& entry : entries) {
    std::string_view key = entry.name;
    if (is_plain_relative(key)) {
      if (key.back() == '/') key.remove_suffix(1);
    } else {
      auto text = safe_relative_text(key);
      if (!text || text->empty()) continue;
      key = rewritten.emplace_back(std::move(*text));
    }
    auto [it, inserted] = seen.try_emplace(key, entry.is_directory());
    if (inserted) continue;
    if (it->second && entry.is_directory()) continue;
    return invalid(
        fmt::format("more than one entry for {}", text::debug(std::string_view(entry.name))));
  }
  return Ok{};
}

}  // namespace

std::optional<std::uint32_t> Entry::unix_mode() const {
  const std::uint32_t mode = external_attributes >> 16;
  if (host() != kUnixHost || mode == 0) return std::nullopt;
  return mode;
}

bool Entry::is_directory() const { return !name.empty() && name.back() == '/'; }

bool Entry::is_symlink() const {
  constexpr std::uint32_t kTypeBits = 0170000, kLink = 0120000;
  const auto mode = unix_mode();
  return mode && (*mode & kTypeBits) == kLink && !is_directory();
}

// Bit 0: traditional encryption; bit 6: strong encryption.
bool Entry::is_encrypted() const { return (flags & 0x0041) != 0; }

std::optional<std::filesystem::path> Entry::safe_name() const { return safe_relative_name(name); }

std::optional<std::filesystem::path> safe_relative_name(std::string_view name) {
  auto key = safe_relative_text(name);
  if (!key) return std::nullopt;
  return std::filesystem::path(std::move(*key));
}

EntryReader::EntryReader(std::unique_ptr<codecs::Decoder> decoder, std::uint64_t declared_size)
    : decoder_(std::move(decoder)), declared_size_(declared_size) {}

Result<std::size_t, Error> EntryReader::read(std::span<std::uint8_t> out) {
  if (ended_ || out.empty()) return std::size_t{0};
  if (produced_ == declared_size_) {
    // The declared size is reached: the stream must end here.
    std::uint8_t probe = 0;
    auto n = decoder_->read(std::span(&probe, 1));
    if (!n) return std::move(n).error();
    if (*n != 0) return invalid("entry data is longer than its declared size");
    ended_ = true;
    return std::size_t{0};
  }
  const auto want =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), declared_size_ - produced_));
  auto n = decoder_->read(out.first(want));
  if (!n) return std::move(n).error();
  if (*n == 0) return invalid("entry data is shorter than its declared size");
  produced_ += *n;
  return *n;
}

Archive::Archive(std::shared_ptr<const File> file, std::vector<Entry> entries)
    : file_(std::move(file)), entries_(std::move(entries)) {}

Result<Archive, Error> Archive::read(fs::Fd owned) {
  auto file = std::make_shared<File>();
  file->fd = std::move(owned);
  const int fd = file->fd.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return invalid("not a regular file");
  file->size = static_cast<std::uint64_t>(st.st_size);

  auto end = read_end_record(fd, file->size);
  if (!end) return std::move(end).error();
  if (end->cd_offset > end->cd_end || end->cd_size > end->cd_end - end->cd_offset)
    return invalid("central directory lies past its end record");
  if (end->entries > end->cd_size / kCentralHeaderSize)
    return invalid("more entries declared than the central directory holds");

  std::vector<std::uint8_t> cd(static_cast<std::size_t>(end->cd_size));
  // Data prepended to the archive (a self-extractor stub) shifts every offset by its length.
  std::uint64_t shift = 0;
  const std::uint64_t slack = end->cd_end - end->cd_size - end->cd_offset;
  if (slack > 0 && end->entries > 0) {
    std::array<std::uint8_t, 4> sig{};
    auto r = read_at(fd, end->cd_offset, sig);
    if (!r) return std::move(r).error();
    if (!*r || u32(sig.data()) != kCentralHeaderSignature) shift = slack;
  }
  auto got = read_at(fd, end->cd_offset + shift, cd);
  if (!got) return std::move(got).error();
  if (!*got) return invalid("the file ended inside the central directory");

  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(end->entries));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < end->entries; ++i) {
    if (cd.size() - pos < kCentralHeaderSize || u32(&cd[pos]) != kCentralHeaderSignature)
      return invalid("central directory entry not found");
    const std::uint8_t* h = &cd[pos];
    const std::size_t name_len = u16(h + 28);
    const std::size_t extra_len = u16(h + 30);
    const std::size_t comment_len = u16(h + 32);
    if (cd.size() - pos - kCentralHeaderSize < name_len + extra_len + comment_len)
      return invalid("central directory entry runs past the directory");
    Entry entry;
    entry.version_made_by = u16(h + 4);
    entry.flags = u16(h + 8);
    entry.method = u16(h + 10);
    entry.crc32 = u32(h + 16);
    entry.compressed_size = u32(h + 20);
    entry.uncompressed_size = u32(h + 24);
    entry.external_attributes = u32(h + 38);
    entry.local_header_offset = u32(h + 42);
    entry.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_len);
    if (auto r = apply_zip64_extra(entry, h + kCentralHeaderSize + name_len, extra_len); !r)
      return std::move(r).error();
    if (entry.local_header_offset > UINT64_MAX - shift)
      return invalid("local header offset out of range");
    entry.local_header_offset += shift;
    entries.push_back(std::move(entry));
    pos += kCentralHeaderSize + name_len + extra_len + comment_len;
  }
  // An end record that counts fewer entries than its directory holds would hide the rest from
  // extraction and verification alike: a partial install that reports success. Whatever else
  // disagrees with the entries is damage of the same kind.
  if (!is_directory_end(std::span(cd).subspan(pos)))
    return invalid(pos + 4 <= cd.size() && u32(&cd[pos]) == kCentralHeaderSignature
                       ? "the end record counts fewer entries than the central directory holds"
                       : "the central directory's size disagrees with its entries");
  if (shift == 0 && slack >= 4) {
    std::array<std::uint8_t, 4> next{};
    auto r = read_at(fd, end->cd_offset + end->cd_size, next);
    if (!r) return std::move(r).error();
    if (*r && u32(next.data()) == kCentralHeaderSignature)
      return invalid("the end record counts fewer entries than the central directory holds");
  }
  if (auto unique = check_names_are_unique(entries); !unique) return std::move(unique).error();
  return Archive(std::move(file), std::move(entries));
}

Result<std::unique_ptr<EntryReader>, Error> Archive::open_entry(std::size_t index) const {
  const Entry& entry = entries_.at(index);
  if (entry.is_encrypted())
    return unsupported(fmt::format("entry {} is encrypted, and no password is supplied",
                                   text::debug(std::string_view(entry.name))));
  if (!codecs::is_supported(entry.method))
    return unsupported(fmt::format("compression method {} of entry {}", entry.method,
                                   text::debug(std::string_view(entry.name))));

  std::array<std::uint8_t, kLocalHeaderSize> local{};
  if (entry.local_header_offset > file_->size ||
      file_->size - entry.local_header_offset < kLocalHeaderSize)
    return invalid(fmt::format("local header of entry {} lies past the end of the file",
                               text::debug(std::string_view(entry.name))));
  auto got = read_at(file_->fd.get(), entry.local_header_offset, local);
  if (!got) return std::move(got).error();
  if (!*got || u32(local.data()) != kLocalHeaderSignature)
    return invalid(fmt::format("local header of entry {} not found",
                               text::debug(std::string_view(entry.name))));
  // The local name and extra field may differ from the central ones; only their lengths matter.
  const std::uint64_t data_offset = entry.local_header_offset + kLocalHeaderSize +
                                    u16(local.data() + 26) + u16(local.data() + 28);
  if (data_offset > file_->size || file_->size - data_offset < entry.compressed_size)
    return invalid(fmt::format("data of entry {} runs past the end of the file",
                               text::debug(std::string_view(entry.name))));

  auto source =
      std::make_unique<RangeSource>(file_, file_->fd.get(), data_offset, entry.compressed_size);
  auto decoder = codecs::make_decoder(entry.method, std::move(source), entry.uncompressed_size);
  if (!decoder) return std::move(decoder).error();
  return std::make_unique<EntryReader>(std::move(*decoder), entry.uncompressed_size);
}

}  // namespace fileherd::platform::zip
