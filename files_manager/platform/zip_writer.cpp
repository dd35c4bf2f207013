// The ZIP writer: entries, their local headers rewritten in place, the central directory.
#include "platform/zip_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <limits>
#include <memory>

#include "platform/crc32.hpp"
#include "platform/deflate.hpp"
#include "platform/zip_format.hpp"

namespace fileherd::platform::zip {
namespace {

// Builds an archive front to back in one output descriptor, with offset_ marking where the next
// byte goes. A regular file's data is written first, past a gap of exactly its header's length,
// and the local header goes into that gap once CRC and sizes are known; links and directories,
// whose bytes are in memory, get their header first. Each finished entry is kept in entries_, from
// which finish() derives the central directory, the end records and the CRC of the whole archive.
// The adds therefore come first and finish() once at the end, since it closes the descriptor.
constexpr std::uint16_t kVersion = 20;       // deflate, directories
constexpr std::uint16_t kVersionZip64 = 45;  // ZIP64 fields
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
// Below this size neither the stored nor the deflated form of an entry can reach 4 GiB, so the
// local header can be written before the data without ZIP64 fields.
constexpr std::uint64_t kZip64Threshold = 0xFFFF0000u;
constexpr std::size_t kBlock = 256 * 1024;

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint32_t clamp32(std::uint64_t v) {
  return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v);
}
// Must agree with the length of what local_header() builds, since add_file leaves a gap of this
// size before the header exists. For the name a.txt that is 35 bytes, or 55 with the ZIP64 field
// (id and length of 2 bytes each, two sizes of 8).
std::uint64_t local_header_size(std::string_view name, bool zip64) {
  return 30 + name.size() + (zip64 ? 20 : 0);
}

bool has_non_ascii(std::string_view name) {
  // The loop variable is unsigned because plain char may be signed, and then no byte would compare
  // as 0x80 or more.
  for (unsigned char c : name)
    if (c >= 0x80) return true;
  return false;
}

}  // namespace

ZipWriter::ZipWriter(fs::Fd out, Options options) : out_(std::move(out)), options_(options) {}

// Depends on the entry alone, and finish() relies on that: it builds the same header again to
// compute the archive's CRC.
std::string ZipWriter::local_header(const Central& entry) const {
  std::string h;
  put32(h, kLocalHeaderSignature);
  put16(h, entry.zip64 ? kVersionZip64 : kVersion);
  put16(h, has_non_ascii(entry.name) ? kFlagUtf8 : 0);
  put16(h, entry.method);
  put16(h, 0);
  put16(h, kDosDate);
  put32(h, entry.crc32);
  // With ZIP64 both fields hold the kMax32 marker, even for small sizes, and the real values go
  // into the extra field.
  put32(h, entry.zip64 ? kMax32 : static_cast<std::uint32_t>(entry.compressed_size));
  put32(h, entry.zip64 ? kMax32 : static_cast<std::uint32_t>(entry.size));
  put16(h, static_cast<std::uint16_t>(entry.name.size()));
  put16(h, entry.zip64 ? 20 : 0);
  h += entry.name;
  if (entry.zip64) {
    put16(h, kZip64ExtraId);
    put16(h, 16);
    // The extra field takes the uncompressed size first, the reverse of the two 32-bit fields
    // above.
    put64(h, entry.size);
    put64(h, entry.compressed_size);
  }
  return h;
}

Result<ZipWriter::Data, Error> ZipWriter::write_data(int source, std::uint16_t method, bool zip64,
                                                     const DataObserver& observer) {
  WrittenEntry written;
  written.method = method;
  std::uint32_t stored_crc = crc32::kInitial;
  std::uint32_t crc = crc32::kInitial;
  const std::uint64_t start = offset_;
  // offset_ moves only after a successful write, so offset_ - start is what the entry takes in the
  // archive.
  auto emit = [&](std::span<const std::uint8_t> data) -> Status<Error> {
    auto r = fs::write_all_at(out_.get(), {reinterpret_cast<const char*>(data.data()), data.size()},
                              offset_);
    if (r) {
      offset_ += data.size();
      stored_crc = crc32::update(stored_crc, data);
    }
    return r;
  };
  // Every block of the source passes here once, in order, on this thread.
  auto read = [&](std::span<std::uint8_t> out) -> Result<std::size_t, Error> {
    auto got = fs::read_full(source, out);
    if (!got) {
      source_failed_ = true;
      return std::move(got).error();
    }
    const std::span<const std::uint8_t> block(out.data(), *got);
    crc = crc32::update(crc, block);
    written.size += block.size();
    if (observer) observer(block);
    return *got;
  };
  if (method == codecs::kStored) {
    auto in = std::make_unique<std::uint8_t[]>(kBlock);
    for (bool end = false; !end;) {
      if (options_.stop.stop_requested()) return Error("Stopped");
      auto got = read({in.get(), kBlock});
      if (!got) return std::move(got).error();
      // A block that is not full marks the end. A source of 600 KiB gives 256, 256 and 88; one of
      // exactly 512 KiB needs a third read of 0 bytes, which also reaches the observer as an empty
      // block.
      end = *got < kBlock;
      if (auto r = emit({in.get(), *got}); !r) return std::move(r).error();
    }
  } else {
    const std::size_t width =
        options_.deflate_width ? options_.deflate_width : deflate::default_width();
    if (auto r = deflate::deflate_stream(read, emit, width, options_.stop); !r)
      return std::move(r).error();
  }
  written.crc32 = crc;
  written.compressed_size = offset_ - start;
  // The header's length was fixed from the size fstat gave before reading, so a file that has
  // grown since cannot switch to ZIP64 fields now. Failing here keeps a cut-off size out of the
  // header.
  if (!zip64 && (written.size >= kMax32 || written.compressed_size >= kMax32))
    return Error("File grew past 4 GiB while it was read");
  return Data{written, stored_crc};
}

Result<WrittenEntry, Error> ZipWriter::add_file(std::string_view name, int source, mode_t mode,
                                                const DataObserver& observer, Method method) {
  auto st = fs::fstat(source);
  if (!st) return std::move(st).error();
  Central entry;
  entry.name = std::string(name);
  entry.local_offset = offset_;
  // The Unix mode sits in the upper 16 bits: permissions 0644 give 0100644, which is 0x81A4, and
  // so 0x81A40000.
  entry.external = static_cast<std::uint32_t>(S_IFREG | (mode & 07777)) << 16;
  entry.zip64 = options_.force_zip64 || static_cast<std::uint64_t>(st->st_size) >= kZip64Threshold;
  const std::uint64_t data_start = offset_ + local_header_size(name, entry.zip64);
  // Each attempt rewinds the source and puts offset_ back to data_start, so a second one
  // overwrites the first instead of following it.
  auto try_method = [&](std::uint16_t method, const DataObserver& seen) -> Result<Data, Error> {
    if (::lseek(source, 0, SEEK_SET) != 0) return Error::from_errno(errno);
    offset_ = data_start;
    return write_data(source, method, entry.zip64, seen);
  };
  const bool deflate = options_.allow_deflate && method == Method::Smallest;
  auto data = try_method(deflate ? codecs::kDeflate : codecs::kStored, observer);
  if (!data) return std::move(data).error();
  // Equal size counts as no gain: 1000 bytes deflated to 1000 are stored. An empty file also ends
  // up stored, since no compressed size is below 0. The truncation comes first so that no deflated
  // byte remains behind a shorter stored form.
  if (data->entry.method == codecs::kDeflate && data->entry.compressed_size >= data->entry.size) {
    // Deflate made it no smaller: store it instead, over what was written.
    if (auto cut = fs::truncate(out_.get(), data_start); !cut) return std::move(cut).error();
    // The observer has seen every byte once already.
    data = try_method(codecs::kStored, {});
    if (!data) return std::move(data).error();
  }
  const WrittenEntry written = data->entry;
  entry.crc32 = written.crc32;
  entry.size = written.size;
  entry.compressed_size = written.compressed_size;
  entry.method = written.method;
  entry.data_crc = data->stored_crc;
  // Fills the gap left at local_offset. The write names its own position, so offset_ stays at the
  // end of the data, ready for the next entry.
  if (auto r = fs::write_all_at(out_.get(), local_header(entry), entry.local_offset); !r)
    return std::move(r).error();
  entries_.push_back(std::move(entry));
  return written;
}

Status<Error> ZipWriter::add_bytes(std::string_view name, std::string_view data,
                                   std::uint32_t mode) {
  Central entry;
  entry.name = std::string(name);
  entry.local_offset = offset_;
  entry.external = mode << 16;
  entry.zip64 = options_.force_zip64;
  entry.size = entry.compressed_size = data.size();
  entry.crc32 = crc32::update(crc32::kInitial,
                              {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  // The data is stored as it is, so the CRC of the content is also the CRC of the bytes in the
  // archive.
  entry.data_crc = entry.crc32;
  if (auto r = fs::write_all_at(out_.get(), local_header(entry), offset_); !r) return r;
  offset_ += local_header_size(name, entry.zip64);
  if (auto r = fs::write_all_at(out_.get(), data, offset_); !r) return r;
  offset_ += data.size();
  entries_.push_back(std::move(entry));
  return Ok{};
}

Status<Error> ZipWriter::add_link(std::string_view name, std::string_view target) {
  return add_bytes(name, target, S_IFLNK | 0777);
}

Status<Error> ZipWriter::add_directory(std::string_view name, mode_t mode) {
  return add_bytes(name, {}, S_IFDIR | (mode & 07777));
}

std::string ZipWriter::central_record(const Central& entry) const {
  // The offset can need ZIP64 by itself: a 10-byte entry that starts past 4 GiB has small sizes
  // but a big offset. The sizes follow entry.zip64 so that this record and the local header agree.
  const bool big_offset = options_.force_zip64 || entry.local_offset >= kMax32;
  const bool big_sizes = entry.zip64;
  std::string extra;
  if (big_sizes || big_offset) {
    std::string fields;
    if (big_sizes) {
      put64(fields, entry.size);
      put64(fields, entry.compressed_size);
    }
    if (big_offset) put64(fields, entry.local_offset);
    put16(extra, kZip64ExtraId);
    put16(extra, static_cast<std::uint16_t>(fields.size()));
    extra += fields;
  }
  const std::uint16_t version = (big_sizes || big_offset) ? kVersionZip64 : kVersion;
  std::string h;
  put32(h, kCentralHeaderSignature);
  put16(h, static_cast<std::uint16_t>((kUnixHost << 8) | version));
  put16(h, version);
  put16(h, has_non_ascii(entry.name) ? kFlagUtf8 : 0);
  put16(h, entry.method);
  put16(h, 0);
  put16(h, kDosDate);
  put32(h, entry.crc32);
  put32(h, big_sizes ? kMax32 : static_cast<std::uint32_t>(entry.compressed_size));
  put32(h, big_sizes ? kMax32 : static_cast<std::uint32_t>(entry.size));
  put16(h, static_cast<std::uint16_t>(entry.name.size()));
  put16(h, static_cast<std::uint16_t>(extra.size()));
  put16(h, 0);  // comment
  put16(h, 0);  // disk
  put16(h, 0);  // internal attributes
  put32(h, entry.external);
  put32(h, big_offset ? kMax32 : static_cast<std::uint32_t>(entry.local_offset));
  h += entry.name;
  h += extra;
  return h;
}

std::string ZipWriter::end_records(std::uint64_t directory_offset,
                                   std::uint64_t directory_size) const {
  const std::uint64_t count = entries_.size();
  // A value equal to its field's maximum already needs ZIP64, since that number is the marker:
  // 65534 entries fit the short form, 65535 do not.
  const bool zip64 = options_.force_zip64 || count >= kMax16 || directory_offset >= kMax32 ||
                     directory_size >= kMax32;
  std::string out;
  if (zip64) {
    const std::uint64_t zip64_end = directory_offset + directory_size;
    put32(out, kZip64EndSignature);
    // Two versions of 2 bytes, two disk numbers of 4 and four values of 8 make 44.
    put64(out, 44);  // the record's size after this field
    put16(out, static_cast<std::uint16_t>((kUnixHost << 8) | kVersionZip64));
    put16(out, kVersionZip64);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, directory_size);
    put64(out, directory_offset);
    put32(out, kZip64LocatorSignature);
    put32(out, 0);
    put64(out, zip64_end);
    put32(out, 1);
  }
  put32(out, kEndSignature);
  put16(out, 0);
  put16(out, 0);
  const std::uint16_t count16 = zip64 ? kMax16 : static_cast<std::uint16_t>(count);
  put16(out, count16);
  put16(out, count16);
  put32(out, zip64 ? kMax32 : clamp32(directory_size));
  put32(out, zip64 ? kMax32 : clamp32(directory_offset));
  put16(out, 0);  // comment
  return out;
}

Status<Error> ZipWriter::finish() {
  std::string central;
  for (const Central& entry : entries_) central += central_record(entry);
  // offset_ still marks the end of the last entry here, which is where the directory starts, so it
  // must not advance before end_records() has used it.
  const std::string tail = central + end_records(offset_, central.size());
  if (auto r = fs::write_all_at(out_.get(), tail, offset_); !r) return r;
  offset_ += tail.size();
  // The archive's own CRC from its pieces, without reading it back: each local header, then
  // the entry's bytes as written, then the central directory and end records.
  auto crc_of = [](std::string_view bytes) {
    return crc32::update(crc32::kInitial,
                         {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  };
  std::uint32_t crc = crc32::kInitial;
  auto append = [&crc](std::uint32_t piece, std::uint64_t length) {
    // crc32_combine joins two CRCs given the second piece's length, so the pieces must be appended
    // in the order they have in the file.
    crc = static_cast<std::uint32_t>(crc32_combine(crc, piece, static_cast<z_off_t>(length)));
  };
  for (const Central& entry : entries_) {
    const std::string header = local_header(entry);
    append(crc_of(header), header.size());
    // For a deflated entry data_crc differs from entry.crc32, which describes the content before
    // compression.
    append(entry.data_crc, entry.compressed_size);
  }
  append(crc_of(tail), tail.size());
  archive_crc_ = crc;
  return out_.close();
}

}  // namespace fileherd::platform::zip
