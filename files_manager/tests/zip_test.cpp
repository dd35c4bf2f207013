// Extraction and verification of archives made by real tools (client/zip).
#include "zip.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/zip_archive.hpp"
#include "test_support.hpp"

namespace fileherd {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using platform::text::debug;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// --- helpers ---------------------------------------------------------------------------------

void write_bytes(const fs::path& path, const Bytes& data) {
  // The temporary stream flushes and closes at the end of this statement, so a command or read
  // that follows sees the whole file. An ofstream makes no directories: the parent must already
  // exist.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), data.size());
}

// A file that cannot be opened gives an empty vector, the same result as an empty file.
Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream-buffer iterators take raw characters, so whitespace is kept; the braces build the
  // end-of-stream iterator.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A literal passed here is measured up to its first NUL, so content with an embedded NUL needs a
// string of explicit length.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// This is zlib's CRC-32, the checksum that ZIP headers record. Empty data gives 0, which is
// therefore the right value for empty files and directory entries.
std::uint32_t crc_of(const Bytes& data) {
  return static_cast<std::uint32_t>(crc32_z(0, data.data(), data.size()));
}

// Compressible but not trivial: words from a small vocabulary with random numbers between.
Bytes sample(std::size_t size, unsigned seed) {
  static constexpr std::string_view kWords[] = {"quill ", "mere ", "pack ", "file ",
                                                "herd ",  "zip ",  "\n",    "data "};
  // The standard fixes the output sequence of mt19937, and plain remainders are used rather than a
  // library distribution, so one seed and size give the same bytes on every platform.
  std::mt19937 rng(seed);
  Bytes out;
  // The loop overshoots by at most 10 bytes: it can start a round at size - 1 and add a 6-byte
  // word and 5 digits. The 16 spare bytes therefore rule out a reallocation.
  out.reserve(size + 16);
  while (out.size() < size) {
    auto w = kWords[rng() % std::size(kWords)];
    out.insert(out.end(), w.begin(), w.end());
    if (rng() % 4 == 0) {
      const auto n = std::to_string(rng() % 100000);
      out.insert(out.end(), n.begin(), n.end());
    }
  }
  // Cuts the overshoot, possibly in the middle of a word, because callers rely on the exact size,
  // such as 65536 for one full block.
  out.resize(size);
  return out;
}

// The mask keeps setuid, setgid and sticky next to the nine permission bits, so a special bit that
// survives extraction makes a comparison with 0755 fail. stat follows symbolic links, so a link
// reports the mode of its target.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Returns the raw status of std::system. Zero means that the shell ran and the command exited with
// 0; other values are not exit codes and should just be compared with 0.
int run(const std::string& command) { return std::system(command.c_str()); }

using fileherd::testing::TempDir;

// --- a minimal ZIP writer for fixtures no tool makes -----------------------------------------

struct FixtureEntry {
  // Written byte for byte, so fixtures can hold climbing paths, absolute paths or NUL bytes. A
  // trailing slash makes a directory entry.
  std::string name;
  Bytes data;  // the entry's data as stored (compressed for methods other than 0)
  // The ZIP method number, which goes into both headers without a check that the data really has
  // that format.
  std::uint16_t method = 0;
  // Taken from the decoded content, not from the stored bytes. Tests flip a bit here to get a
  // mismatch over intact data.
  std::uint32_t crc = 0;
  // The declared size, written as it stands. It may differ from what the data decodes to, which is
  // how the too-short and too-long cases are made.
  std::uint64_t uncompressed_size = 0;
  std::uint64_t sparse_size =
      0;  // when non-zero: a stored run of this many zero bytes, left as a hole
  // The general purpose flags of the entry. Bit 1, value 2, tells for LZMA that the stream ends
  // with a marker.
  std::uint16_t flags = 0;
  // The high byte is the host system and the low byte the version: 0x03 is Unix and 0x1E is 30,
  // read as 3.0. The host decides whether the upper half of the external attributes is a Unix
  // mode.
  std::uint16_t version_made_by = 0x031E;  // Unix, 3.0
  std::uint32_t external = 0;
};

// Builds an entry whose header fields agree with its content. The mode includes the file type:
// 0100644 is a regular file, 040555 a directory and 0120777 a symbolic link, whose content is then
// the link's target.
FixtureEntry stored(std::string name, const Bytes& content, std::uint32_t unix_mode = 0100644) {
  FixtureEntry e;
  e.name = std::move(name);
  e.data = content;
  e.crc = crc_of(content);
  e.uncompressed_size = content.size();
  // Unix hosts keep the mode in the upper 16 bits, so 0100644, which is 0x81A4, becomes
  // 0x81A40000.
  e.external = unix_mode << 16;
  return e;
}

// CRC and size come from the plain content through stored(), and afterwards the data is swapped
// for the encoded bytes. Those bytes may be deliberately broken, as the header still describes the
// content a correct stream would give.
FixtureEntry with_method(std::string name, std::uint16_t method, Bytes compressed,
                         const Bytes& content) {
  FixtureEntry e = stored(std::move(name), content);
  e.method = method;
  e.data = std::move(compressed);
  return e;
}

// Appends integers in the little-endian order ZIP uses, whatever the byte order of the host.
// Values wider than the field lose their high bytes without notice, so the caller has to clamp
// sizes and offsets first.
class LeWriter {
 public:
  void u16(std::uint64_t v) { put(v, 2); }
  void u32(std::uint64_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void bytes(std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
  Bytes out;

 private:
  void put(std::uint64_t v, int n) {
    // Lowest byte first: u32(0x04034b50) appends 50 4b 03 04, the "PK" signature as it stands in a
    // file.
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

// In a 32-bit ZIP field this value means that the real number is in the ZIP64 extra field. A real
// value equal to it must move there too, hence the >= comparisons below.
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;

// Writes the local headers with their data, then the central directory, then the end records,
// since the later parts hold offsets into the earlier ones. The return type must stay void because
// the ASSERT macros return without a value.
void write_zip(const fs::path& path, const std::vector<FixtureEntry>& entries) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // The write position is kept here and not in the descriptor, which lets a sparse entry advance
  // it without writing.
  std::uint64_t offset = 0;
  // pwrite puts the bytes at an explicit offset. Whatever was skipped before that offset stays a
  // hole in the file and reads back as zeros.
  auto emit = [&](const Bytes& b) {
    ASSERT_EQ(::pwrite(fd, b.data(), b.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(b.size()));
    offset += b.size();
  };
  std::vector<std::uint64_t> offsets;
  for (const auto& e : entries) {
    // A sparse run is stored, so one number serves as both its compressed and its uncompressed
    // size, overriding the data and the declared size of the entry.
    const std::uint64_t csize = e.sparse_size ? e.sparse_size : e.data.size();
    const std::uint64_t usize = e.sparse_size ? e.sparse_size : e.uncompressed_size;
    // In a local header the ZIP64 field has to carry both sizes, so one size that is too large
    // moves both of them there.
    const bool zip64 = csize >= kMax32 || usize >= kMax32;
    // Noted before the header is emitted: the central directory must point at the local header,
    // not at the data behind it.
    offsets.push_back(offset);
    LeWriter h;
    h.u32(0x04034b50);
    // The version needed to extract: 45 is the first with ZIP64, 20 does for the rest.
    h.u16(zip64 ? 45 : 20);
    h.u16(e.flags);
    h.u16(e.method);
    h.u16(0);
    // A date in DOS format, month 1 shifted left by 5 plus day 1, giving 0x21 for 1 January 1980.
    // The time before it is zero; a month or day of zero would be no valid date.
    h.u16(0x21);
    h.u32(e.crc);
    h.u32(zip64 ? kMax32 : csize);
    h.u32(zip64 ? kMax32 : usize);
    h.u16(e.name.size());
    // The extra field takes 20 bytes: 2 for its id, 2 for its length and 8 for each of the two
    // sizes.
    h.u16(zip64 ? 20 : 0);
    h.bytes(e.name);
    if (zip64) {
      h.u16(1);
      h.u16(16);
      // The order is fixed by the format: uncompressed size first, then compressed size.
      h.u64(usize);
      h.u64(csize);
    }
    emit(h.out);
    // The entry's data is left out of the file and the offset just moves past it, so an archive of
    // over 4 GiB costs almost no disk space or time to make.
    if (e.sparse_size)
      offset += e.sparse_size;
    else
      emit(e.data);
  }
  // The directory starts right after the last entry's data. The end record stores this offset, and
  // the directory's size is measured from it.
  const std::uint64_t cd_offset = offset;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const std::uint64_t csize = e.sparse_size ? e.sparse_size : e.data.size();
    const std::uint64_t usize = e.sparse_size ? e.sparse_size : e.uncompressed_size;
    // Unlike the local header, the central directory lists only the values that overflow, in the
    // order uncompressed size, compressed size, offset. A small entry behind a 4 GiB one has just
    // its offset here, 8 bytes in all.
    LeWriter extra;
    if (usize >= kMax32) extra.u64(usize);
    if (csize >= kMax32) extra.u64(csize);
    if (offsets[i] >= kMax32) extra.u64(offsets[i]);
    LeWriter h;
    h.u32(0x02014b50);
    h.u16(e.version_made_by);
    h.u16(extra.out.empty() ? 20 : 45);
    h.u16(e.flags);
    h.u16(e.method);
    h.u16(0);
    h.u16(0x21);
    h.u32(e.crc);
    // Clamping yields the ZIP64 marker exactly when the real value was put in the extra field
    // above, because both use the same limit.
    h.u32(std::min(csize, kMax32));
    h.u32(std::min(usize, kMax32));
    h.u16(e.name.size());
    // The length includes the 4 bytes of id and payload length that are written later, so a lone
    // offset counts as 12. Without any overflow the field is absent and its length zero.
    h.u16(extra.out.empty() ? 0 : extra.out.size() + 4);
    // Three fields that are zero for these fixtures: the comment length, the number of the
    // starting disk and the internal attributes.
    h.u16(0);
    h.u16(0);
    h.u16(0);
    h.u32(e.external);
    h.u32(std::min(offsets[i], kMax32));
    h.bytes(e.name);
    if (!extra.out.empty()) {
      h.u16(1);
      h.u16(extra.out.size());
      h.out.insert(h.out.end(), extra.out.begin(), extra.out.end());
    }
    emit(h.out);
  }
  // Must be computed before the end records are emitted, as emit moves the offset on.
  const std::uint64_t cd_size = offset - cd_offset;
  // Either limit is enough. The large fixture has two entries, but its directory starts beyond 4
  // GiB; many small entries would reach the count limit first.
  const bool zip64 = entries.size() >= 0xFFFF || cd_offset >= kMax32;
  LeWriter end;
  if (zip64) {
    // The ZIP64 end record will begin at the current offset, just after the directory. The locator
    // that follows it needs this position.
    const std::uint64_t record = offset;
    end.u32(0x06064b50);
    // The record's size leaves out its own first 12 bytes, the signature and this field. What
    // remains is 2 + 2 + 4 + 4 and four 8-byte values, 44 bytes.
    end.u64(44);
    end.u16(0x031E);
    end.u16(45);
    end.u32(0);
    end.u32(0);
    end.u64(entries.size());
    end.u64(entries.size());
    end.u64(cd_size);
    end.u64(cd_offset);
    // The locator sits directly before the classic end record, where a reader looks for it, and
    // leads to the ZIP64 record by absolute offset. The last value is the total number of disks.
    end.u32(0x07064b50);
    end.u32(0);
    end.u64(record);
    end.u32(1);
  }
  // The classic end record closes the file in both forms. With ZIP64 its counts, size and offset
  // are all set to the marker values, including those that would have fitted, so a reader takes
  // them from the ZIP64 record.
  end.u32(0x06054b50);
  end.u16(0);
  end.u16(0);
  end.u16(zip64 ? 0xFFFF : entries.size());
  end.u16(zip64 ? 0xFFFF : entries.size());
  end.u32(zip64 ? kMax32 : cd_size);
  end.u32(zip64 ? kMax32 : cd_offset);
  // No archive comment follows, so the end record is exactly the last 22 bytes of the file.
  end.u16(0);
  emit(end.out);
  ::close(fd);
}

// Makes one complete frame. Empty input gives a small valid frame and not zero bytes, which is
// what the empty-file fixture needs.
Bytes zstd_compress(const Bytes& data, int level = 3) {
  // ZSTD_compressBound gives the worst-case size, so a single call cannot run out of room. The
  // buffer is cut to the real length below.
  Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// ZIP method 14 data: the ZIP LZMA header, the 5 property bytes, then a raw LZMA1 stream with
// or without its end marker (7-Zip and Python always write one).
Bytes zip_lzma(const Bytes& data, bool end_marker) {
  lzma_options_lzma options{};
  EXPECT_FALSE(lzma_lzma_preset(&options, 6));
  // The extended LZMA1 filter lets the caller choose whether an end marker is written. Without
  // one, a decoder can tell where to stop only from the uncompressed size in the ZIP headers.
  options.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  // liblzma reads the filter chain up to the entry with LZMA_VLI_UNKNOWN, so that terminator has
  // to stay last.
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_encoder(&strm, filters), LZMA_OK);
  // The whole stream must fit in one call. Half as much again allows for data that does not
  // shrink, and the fixed 4096 bytes cover tiny or empty input.
  Bytes out(data.size() + data.size() / 2 + 4096);
  strm.next_in = data.data();
  strm.avail_in = data.size();
  // The first 9 bytes stay free for the 4-byte ZIP LZMA header and the 5 property bytes, which are
  // filled in after the encoding.
  strm.next_out = out.data() + 9;
  strm.avail_out = out.size() - 9;
  EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(9 + strm.total_out);
  lzma_end(&strm);
  // The properties are those of plain LZMA1. They are encoded from the same options structure the
  // encoder used, so the dictionary size and the other parameters match the stream.
  filters[0].id = LZMA_FILTER_LZMA1;
  std::uint32_t props_size = 0;
  EXPECT_EQ(lzma_properties_size(&props_size, &filters[0]), LZMA_OK);
  EXPECT_EQ(props_size, 5u);
  // The 5 property bytes go to offsets 4 to 8: one byte of coding parameters, then the dictionary
  // size as a 32-bit little-endian number. A later test overwrites offsets 5 to 8.
  EXPECT_EQ(lzma_properties_encode(&filters[0], out.data() + 4), LZMA_OK);
  // The header holds two bytes of LZMA version, here 9 and 20, and then the length of the
  // properties as a 16-bit little-endian number, 5 and 0.
  out[0] = 9;
  out[1] = 20;
  out[2] = 5;
  out[3] = 0;
  return out;
}

Bytes raw_deflate(const Bytes& data) {
  z_stream zs{};
  // Negative window bits make zlib leave out its own header and checksum. ZIP method 8 holds the
  // bare deflate stream, and the CRC is in the ZIP headers.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound depends on the settings given to deflateInit2, so it is asked for after that call.
  // It is large enough for the single Z_FINISH below.
  Bytes out(deflateBound(&zs, data.size()));
  // zlib declares its input pointer as non-const by default; deflate reads through it and does not
  // write.
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = data.size();
  zs.next_out = out.data();
  zs.avail_out = out.size();
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A deflate64 stream of one fixed-Huffman block, with its decoded content built alongside. It
// uses what only deflate64 has: length code 285 with 16 extra bits, distance codes 30 and 31.
struct Deflate64Fixture {
  Bytes stream;
  Bytes content;
};

// Packs bits into bytes from the lowest bit up, as deflate streams require. Between calls the
// pending byte holds fewer than 8 bits, because a full one is moved to the output at once.
class BitWriter {
 public:
  void bits(std::uint32_t value, unsigned n) {  // least significant bit first
    // Bits of the value above n are ignored, and n = 0 writes nothing, which is how a code without
    // extra bits is handled.
    for (unsigned i = 0; i < n; ++i) bit((value >> i) & 1);
  }
  void code(std::uint32_t value, unsigned n) {  // Huffman codes go most significant bit first
    // The test comes before the decrement, so the index runs from n - 1 down to 0 without trouble
    // from unsigned wrap-around. For example, code(3, 5) sends 0, 0, 0, 1, 1, while bits(3, 5)
    // sends 1, 1, 0, 0, 0.
    for (unsigned i = n; i-- > 0;) bit((value >> i) & 1);
  }
  // The last partial byte is padded with zero bits. Nothing is reset, so this has to be the final
  // call on a writer.
  Bytes finish() {
    if (count_) out_.push_back(current_);
    return out_;
  }

 private:
  void bit(unsigned b) {
    // Each new bit lands above those already pending, so the first bit written ends up as bit 0 of
    // the byte.
    current_ |= static_cast<std::uint8_t>(b << count_);
    if (++count_ == 8) {
      out_.push_back(current_);
      current_ = 0;
      count_ = 0;
    }
  }
  Bytes out_;
  std::uint8_t current_ = 0;
  unsigned count_ = 0;
};

// Writes every symbol by hand and applies its effect to the content at the same time, so the
// expected output does not depend on a decoder.
Deflate64Fixture deflate64_fixture() {
  Deflate64Fixture f;
  BitWriter w;
  w.bits(1, 1);  // final block
  w.bits(1, 2);  // fixed Huffman codes
  // Fixed Huffman codes for literals: 0 to 143 take 8 bits starting at 0x30, 144 to 255 take 9
  // bits starting at 0x190. So '!' (33) is 0x51 in 8 bits, and 200 is 0x1C8 in 9 bits.
  auto literal = [&](std::uint8_t b) {
    if (b < 144)
      w.code(0x30 + b, 8);
    else
      w.code(0x190 + (b - 144), 9);
    f.content.push_back(b);
  };
  // Symbols 256 to 279 take 7 bits counted from zero, and those from 280 take 8 bits starting at
  // 0xC0. So 285 becomes 0xC5, and 256, the end of the block, is seven zero bits.
  auto length_symbol = [&](unsigned sym) {
    if (sym < 280)
      w.code(sym - 256, 7);
    else
      w.code(0xC0 + (sym - 280), 8);
  };
  // dcode: distance code (5-bit fixed code), base and extra bit count of that code.
  auto match = [&](unsigned length_sym, std::uint32_t length_extra, unsigned length_extra_bits,
                   std::uint32_t length, unsigned dcode, std::uint32_t dist_extra,
                   unsigned dist_extra_bits, std::uint32_t distance) {
    // The order is set by the format: length symbol, length extra bits, distance code, distance
    // extra bits. Codes go through code() and extra bits through bits(), since their bit orders
    // differ.
    length_symbol(length_sym);
    w.bits(length_extra, length_extra_bits);
    w.code(dcode, 5);
    w.bits(dist_extra, dist_extra_bits);
    // Copies one byte at a time from the growing content, so a match longer than its distance
    // repeats bytes it has just produced. With distance 1 and length 258 the last byte is repeated
    // 258 times.
    for (std::uint32_t i = 0; i < length; ++i)
      f.content.push_back(f.content[f.content.size() - distance]);
  };
  std::mt19937 rng(99);
  // The literals must come first: the first match reaches back 49253 bytes, so at least that much
  // output has to exist. Random values also use both literal code lengths.
  for (int i = 0; i < 50000; ++i) literal(static_cast<std::uint8_t>(rng()));
  match(285, 39997, 16, 40000, 31, 100, 14, 49153 + 100);  // length 3+39997, distance code 31
  match(285, 65535, 16, 65538, 30, 5, 14, 32769 + 5);      // the longest match, distance code 30
  match(285, 0, 16, 3, 29, 7, 13, 24577 + 7);              // code 285 with no added length
  match(284, 31, 5, 258, 0, 0, 0, 1);                      // deflate's own longest length
  // A literal after the matches shows that a decoder is still in step with the bits. The content
  // is then 50000 + 40000 + 65538 + 3 + 258 + 1 = 155800 bytes.
  literal('!');
  // Symbol 256 ends the block. As the block was marked final, the stream ends here too.
  length_symbol(256);
  f.stream = w.finish();
  return f;
}

// The files every real-tool archive holds: empty, exactly one 64 KiB block, several MB, nested.
struct SourceTree {
  // Contents are built in memory from fixed seeds, so tests compare extracted files with these
  // vectors and need not read the source files again.
  std::vector<std::pair<std::string, Bytes>> files = {
      {"empty.bin", {}},
      {"exact.bin", sample(65536, 1)},
      {"big.bin", sample(2 * 1024 * 1024 + 17, 2)},
      {"sub/deeper/text.txt", text("hello from a nested directory\n")},
  };
  // Creates the parent directory of each file first, which also creates the root itself, so
  // callers can pass a path that does not exist yet.
  void write_to(const fs::path& root) const {
    for (const auto& [name, data] : files) {
      fs::create_directories((root / name).parent_path());
      write_bytes(root / name, data);
    }
  }
};

// Builds a shell command and does not run it. The walk adds files but no directory entries, and
// the slice [2:] drops the leading "./" so that names match those in SourceTree. Paths are put in
// single quotes and must not contain one.
std::string python_zip(const fs::path& src, const fs::path& archive,
                       const std::string& compression) {
  return fmt::format(
      "cd '{}' && python3 -c \"import zipfile, os, sys\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.{}) as z:\n"
      "    for d, _, fs in os.walk('.'):\n"
      "        for f in sorted(fs): z.write(os.path.join(d, f)[2:])\n\" '{}'",
      src.string(), compression, archive.string());
}

// --- extraction with every method -------------------------------------------------------------

TEST(ZipTest, ExtractsArchivesOfRealToolsWithEveryMethod) {
  TempDir tmp;
  const fs::path src = tmp / "src";
  SourceTree tree;
  tree.write_to(src);
  struct Case {
    std::string label;
    std::string command;   // {src} and {zip} are filled in
    std::uint16_t method;  // of big.bin
    std::optional<bool> end_marker =
        std::nullopt;  // LZMA: whether the entry says it ends with a marker
  };
  // The number is the ZIP method expected for big.bin: 0 stored, 8 deflate, 9 deflate64, 12 bzip2,
  // 14 LZMA, 95 XZ. A case without an end-marker value does not check that flag.
  const std::vector<Case> cases = {
      {"7zz-copy", "7zz a -tzip -mm=Copy {zip} . ", 0},
      {"7zz-deflate", "7zz a -tzip -mm=Deflate {zip} .", 8},
      {"7zz-deflate64", "7zz a -tzip -mm=Deflate64 {zip} .", 9},
      {"7zz-bzip2", "7zz a -tzip -mm=BZip2 {zip} .", 12},
      {"7zz-lzma", "7zz a -tzip -mm=LZMA {zip} .", 14},
      {"7zz-lzma-eos", "7zz a -tzip -mm=LZMA:eos {zip} .", 14, true},
      {"7zz-xz", "7zz a -tzip -mm=XZ {zip} .", 95},
      {"zip-stored", "zip -q -r -0 {zip} .", 0},
      {"zip-deflate", "zip -q -r {zip} .", 8},
      {"zip-bzip2", "zip -q -r -Z bzip2 {zip} .", 12},
  };
  // The Python cases are appended to a copy. Their command is just "python:" and the name of the
  // zipfile constant, a prefix the loop uses to choose how to build the real command.
  std::vector<Case> all = cases;
  for (auto [label, compression, method] :
       {std::tuple{"python-stored", "ZIP_STORED", 0},
        std::tuple{"python-deflate", "ZIP_DEFLATED", 8},
        std::tuple{"python-bzip2", "ZIP_BZIP2", 12}, std::tuple{"python-lzma", "ZIP_LZMA", 14}})
    all.push_back({label, "python:" + std::string(compression), static_cast<std::uint16_t>(method),
                   method == 14 ? std::optional(true) : std::nullopt});

  for (const auto& c : all) {
    SCOPED_TRACE(c.label);
    // The archive lies beside the source directory and not in it, so a tool that packs "." cannot
    // pick up its own output.
    const fs::path archive = tmp / (c.label + ".zip");
    std::string command;
    if (c.command.starts_with("python:"))
      command = python_zip(src, archive, c.command.substr(7));
    else
      command = "cd '" + src.string() + "' && " +
                fmt::format(fmt::runtime(c.command), fmt::arg("zip", archive.string())) +
                " >/dev/null";
    ASSERT_EQ(run(command), 0) << command;

    // The tool used the method under test, and the end-marker flag is as expected.
    {
      // Reads the archive's own directory before extracting. Otherwise a tool that chose another
      // method would let the case pass without testing its decoder.
      auto opened =
          platform::zip::Archive::read(platform::fs::Fd(::open(archive.c_str(), O_RDONLY)));
      ASSERT_TRUE(opened) << opened.error().message();
      bool seen = false;
      for (const auto& e : opened->entries()) {
        // Just the big file is checked, since a tool may store a tiny or empty file whatever
        // method it was given.
        if (e.name != "big.bin") continue;
        seen = true;
        EXPECT_EQ(e.method, c.method);
        if (c.end_marker) {
          // Bit 1 of the flags is where ZIP records the LZMA end marker.
          EXPECT_EQ((e.flags & 2) != 0, *c.end_marker);
        }
      }
      EXPECT_TRUE(seen);
    }

    const fs::path out = tmp / (c.label + "-out");
    // With no CRC from the caller, extraction checks the files against the CRCs recorded in the
    // archive.
    auto status = unzip_file(archive, out, std::nullopt);
    ASSERT_TRUE(status) << status.error().long_form();
    for (const auto& [name, data] : tree.files) EXPECT_EQ(read_bytes(out / name), data) << name;
    auto verified = verify_zip_crc(archive, out);
    // Verification has two layers: an error means that the archive could not be checked, while a
    // value of false means it was checked and something differs. Both have to be ruled out.
    ASSERT_TRUE(verified) << verified.error().long_form();
    EXPECT_TRUE(*verified);
  }
}

TEST(ZipTest, ExtractsZstandardAndDeflate64FromOurOwnWriter) {
  TempDir tmp;
  const Bytes big = sample(2 * 1024 * 1024, 3);
  const Bytes half = sample(70000, 4);
  // Two complete frames, made at different levels, joined into one entry. A decoder that stops at
  // the end of the first frame yields 70000 of the 140000 bytes and fails the size check.
  Bytes two_frames = zstd_compress(half, 1);
  const Bytes second = zstd_compress(half, 19);
  two_frames.insert(two_frames.end(), second.begin(), second.end());
  Bytes doubled = half;
  doubled.insert(doubled.end(), half.begin(), half.end());
  const Deflate64Fixture d64 = deflate64_fixture();

  const std::vector<FixtureEntry> zstd_entries = {
      with_method("zstd-empty.bin", 93, zstd_compress({}), {}),
      with_method("zstd-big.bin", 93, zstd_compress(big), big),
      with_method("zstd-frames.bin", 93, two_frames, doubled),
  };
  FixtureEntry lzma_eos = with_method("lzma-eos.bin", 14, zip_lzma(half, true), half);
  // Sets the flag that goes with the end marker just written, so the header and the stream agree.
  lzma_eos.flags = 2;
  // A dictionary size of 4 GiB in the properties: decoding needs no more than the output's size.
  Bytes huge_dictionary = zip_lzma(half, false);
  // Offsets 5 to 8 are the dictionary size inside the output of zip_lzma: 4 header bytes and 1
  // parameter byte come before it. The stream itself is unchanged and still decodes to the same
  // content.
  std::fill(huge_dictionary.begin() + 5, huge_dictionary.begin() + 9, 0xFF);
  const std::vector<FixtureEntry> lzma_entries = {
      with_method("lzma-no-eos.bin", 14, zip_lzma(half, false), half), lzma_eos,
      with_method("lzma-empty.bin", 14, zip_lzma({}, false), {}),
      with_method("lzma-huge-dictionary.bin", 14, huge_dictionary, half)};
  const std::vector<FixtureEntry> d64_entries = {
      with_method("d64.bin", 9, d64.stream, d64.content)};
  const fs::path zstd_zip = tmp / "zstd.zip";
  const fs::path d64_zip = tmp / "d64.zip";
  write_zip(zstd_zip, zstd_entries);
  write_zip(d64_zip, d64_entries);
  const fs::path lzma_zip = tmp / "lzma.zip";
  write_zip(lzma_zip, lzma_entries);
  EXPECT_EQ(run("7zz t '" + lzma_zip.string() + "' >/dev/null"), 0);

  // 7-Zip's own decoders agree that the fixtures are what they claim.
  EXPECT_EQ(run("7zz t '" + d64_zip.string() + "' >/dev/null"), 0);
  EXPECT_EQ(run("7zz t '" + zstd_zip.string() + "' >/dev/null"), 0);

  for (const auto& [archive, entries] :
       {std::pair{zstd_zip, zstd_entries}, std::pair{d64_zip, d64_entries},
        std::pair{lzma_zip, lzma_entries}}) {
    // The directory name comes from the archive's stem, for example "d64-out", which the byte
    // comparison after the loop relies on.
    const fs::path out = tmp / (archive.stem().string() + "-out");
    auto status = unzip_file(archive, out, std::nullopt);
    ASSERT_TRUE(status) << status.error().long_form();
    for (const auto& e : entries) {
      const Bytes got = read_bytes(out / e.name);
      // The entries keep the encoded bytes but not the plain content, so the output is compared by
      // size and CRC. The deflate64 content is at hand and is compared in full below.
      EXPECT_EQ(got.size(), e.uncompressed_size) << e.name;
      EXPECT_EQ(crc_of(got), e.crc) << e.name;
    }
    EXPECT_TRUE(*verify_zip_crc(archive, out));
  }
  EXPECT_EQ(read_bytes(tmp / "d64-out" / "d64.bin"), d64.content);
}

TEST(ZipTest, EmptyArchiveCreatesTheDirectoryAndVerifies) {
  TempDir tmp;
  const fs::path archive = tmp / "empty.zip";
  ASSERT_EQ(run("python3 -c \"import zipfile; zipfile.ZipFile('" + archive.string() +
                "', 'w').close()\""),
            0);
  // Neither "a" nor "b" exists, so extraction has to create the whole path even though there is no
  // entry to write.
  const fs::path out = tmp / "a" / "b";
  ASSERT_TRUE(unzip_file(archive, out, std::nullopt));
  EXPECT_TRUE(fs::is_directory(out));
  auto verified = verify_zip_crc(archive, out);
  ASSERT_TRUE(verified);
  // With no entries there is nothing that could differ, so the result is true.
  EXPECT_TRUE(*verified);
}

// --- failures ----------------------------------------------------------------------------------

TEST(ZipTest, CallerCrcMismatchStopsAfterTheEntriesBeforeIt) {
  TempDir tmp;
  const Bytes first = text("first file\n");
  write_bytes(tmp / "a.txt", first);
  write_bytes(tmp / "b.txt", text("second file, other content\n"));
  const fs::path archive = tmp / "two.zip";
  ASSERT_EQ(run("cd '" + tmp.path().string() + "' && zip -q two.zip a.txt b.txt"), 0);

  const fs::path out = tmp / "out";
  // The caller's CRC is checked against each extracted file, not against the archive. It equals
  // that of a.txt, so the run gets past the first entry and stops at the second.
  auto status = unzip_file(archive, out, crc_of(first));
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().chain(), ElementsAre("CRC mismatch for extracted file."));
  EXPECT_EQ(read_bytes(out / "a.txt"), first);  // extracted before the failure, and kept
  // The file that failed the check is left on disk, so an error does not mean that the output
  // directory is clean.
  EXPECT_TRUE(fs::exists(out / "b.txt"));
}

TEST(ZipTest, EntryCrcMismatchFails) {
  TempDir tmp;
  FixtureEntry good = stored("good.txt", text("fine"));
  FixtureEntry bad = stored("bad.txt", text("damaged"));
  // Changes one bit of the recorded CRC and leaves the data whole, so decoding succeeds and just
  // the comparison fails.
  bad.crc ^= 0x1000;
  const fs::path archive = tmp / "bad.zip";
  write_zip(archive, {good, bad});
  auto status = unzip_file(archive, tmp / "out", std::nullopt);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().chain(), ElementsAre("CRC mismatch for extracted file."));
  EXPECT_EQ(read_bytes(tmp / "out" / "good.txt"), text("fine"));

  // Verification of the extracted files names the one that differs from its entry.
  platform::log::Capture capture(platform::log::Level::Debug);
  auto verified = verify_zip_crc(archive, tmp / "out");
  ASSERT_TRUE(verified);
  // A differing file is a false result here, while the same archive made unzip_file return an
  // error.
  EXPECT_FALSE(*verified);
  const fs::path bad_path = tmp / "out" / "bad.txt";
  EXPECT_THAT(
      capture.messages(kZipLogTarget),
      ElementsAre(fmt::format("Verifying crc for: {}. Expected crc: {}",
                              debug(tmp / "out" / "good.txt"), good.crc),
                  fmt::format("Verifying crc for: {}. Expected crc: {}", debug(bad_path), bad.crc),
                  fmt::format("CRC mismatch for: {}", debug(bad_path))));
}

TEST(ZipTest, DamagedEntryDataFailsToUnzipThatFile) {
  TempDir tmp;
  const Bytes content = sample(100000, 5);
  Bytes deflated = raw_deflate(content);
  const Bytes zstd = zstd_compress(content);
  Bytes lzma_header = {9, 20, 5, 0, 0x5d, 0, 0, 1, 0};  // ZIP LZMA header and props, then garbage
  lzma_header.insert(lzma_header.end(), 64, 0xFF);
  struct Case {
    std::string label;
    std::uint16_t method;
    Bytes data;
  };
  // In the two bad-block-type cases the first byte, 0xFF or 0x07, has its three lowest bits set: a
  // final block of type 3, which deflate reserves. The truncated cases keep the first half of a
  // valid stream.
  const std::vector<Case> cases = {
      {"deflate-bad-block-type", 8, {0xFF, 0xFF, 0xFF}},
      {"deflate-truncated", 8, Bytes(deflated.begin(), deflated.begin() + deflated.size() / 2)},
      {"deflate64-bad-block-type", 9, {0x07}},
      {"deflate64-truncated", 9, Bytes(deflated.begin(), deflated.begin() + deflated.size() / 2)},
      {"bzip2-garbage", 12, text("BZh91AY&SYgarbage-garbage-garbage")},
      {"lzma-garbage", 14, lzma_header},
      {"lzma-short-header", 14, {9, 20}},
      {"xz-garbage", 95,
       text("\xFD"
            "7zXZ garbage garbage")},
      {"zstd-truncated", 93, Bytes(zstd.begin(), zstd.begin() + zstd.size() / 2)},
      {"zstd-garbage", 93, text("not a zstandard frame at all")},
      {"stored-short", 0, Bytes(content.begin(), content.begin() + 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The CRC and size describe the full content while the data is damaged, so the headers alone
    // do not reveal the problem; it shows up while the entry is read.
    FixtureEntry e = with_method("entry.bin", c.method, c.data, content);
    if (c.method == 0) e.uncompressed_size = content.size();  // declared longer than the data
    const fs::path archive = tmp / (c.label + ".zip");
    // The intact entry comes first, to show that files extracted before a failure stay.
    write_zip(archive, {stored("before.txt", text("x")), e});
    const fs::path out = tmp / c.label;
    auto status = unzip_file(archive, out, std::nullopt);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              fmt::format("Failed to unzip file: {}", debug(out / "entry.bin")));
    // The cause below the first message depends on the decoder, so the test asks just that there
    // is one and leaves its wording open.
    EXPECT_GE(status.error().chain().size(), 2u) << status.error().long_form();
    EXPECT_TRUE(fs::exists(out / "before.txt"));
  }
}

TEST(ZipTest, EntryEndingShortOfItsDeclaredSizeKeepsNoRoomBeyondWhatWasWritten) {
  // The room of a large entry is set aside before its first write; data that ends early leaves a
  // file of the bytes written, without the rest of that room.
  TempDir tmp;
  const Bytes content = sample(3 * 1024 * 1024, 8);
  // Half of 3145728 plus 12345 gives 1585209 bytes, an odd count that does not fall on a block
  // boundary.
  const std::size_t present = content.size() / 2 + 12345;
  FixtureEntry e =
      with_method("big.bin", 0, Bytes(content.begin(), content.begin() + present), content);
  e.uncompressed_size = content.size();
  write_zip(tmp / "short.zip", {e});
  auto status = unzip_file(tmp / "short.zip", tmp / "out", std::nullopt);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().chain(),
              ElementsAre(fmt::format("Failed to unzip file: {}", debug(tmp / "out" / "big.bin")),
                          "invalid Zip archive: entry data is shorter than its declared size"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "out" / "big.bin").c_str(), &st), 0);
  // The visible length is checked first and the allocated space next, because a file can keep
  // reserved blocks beyond its size.
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), present);
  // st_blocks counts units of 512 bytes. The limit of 2359296 lies between the 1585209 bytes
  // written, with room for the file system's rounding, and the 3145728 that a kept reservation
  // would occupy.
  EXPECT_LT(static_cast<std::size_t>(st.st_blocks) * 512, content.size() / 4 * 3);
}

// An entry of several blocks is inflated, hashed and written by two threads (see BlockPipe):
// its bytes, its CRC check and a failed write come out as for a small one.
TEST(ZipTest, EntryOfSeveralBlocksIsWrittenWholeCheckedAndItsWriteFailureReported) {
  TempDir tmp;
  // The 17 extra bytes leave a short final block, so the end of the entry does not coincide with a
  // block boundary.
  const Bytes content = sample(3 * 1024 * 1024 + 17, 9);
  FixtureEntry good = with_method("big.bin", 8, raw_deflate(content), content);
  write_zip(tmp / "good.zip", {good});
  auto written = unzip_file(tmp / "good.zip", tmp / "out", std::nullopt);
  ASSERT_TRUE(written) << written.error().long_form();
  EXPECT_EQ(read_bytes(tmp / "out" / "big.bin"), content);

  FixtureEntry bad = good;
  bad.crc ^= 0x40;
  write_zip(tmp / "bad.zip", {bad});
  auto mismatch = unzip_file(tmp / "bad.zip", tmp / "bad", std::nullopt);
  ASSERT_FALSE(mismatch);
  EXPECT_THAT(mismatch.error().chain(), ElementsAre("CRC mismatch for extracted file."));

  // A file-size limit makes the write fail the way a full disk does.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. When it is ignored, a write past the limit fails with
  // EFBIG instead, whose text is the "File too large" expected below.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // The limit of 1048581 bytes is about a third of the entry, so the failure comes after some data
  // was written. Only the soft limit is lowered, as an unprivileged process could not raise the
  // hard one again.
  small.rlim_cur = 1024 * 1024 + 5;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and examined after the limit and the signal handler are restored. An ASSERT
  // before that would return early and leave the limit in force for later tests.
  auto failed = unzip_file(tmp / "good.zip", tmp / "full", std::nullopt);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(),
              ElementsAre(fmt::format("Failed to unzip file: {}", debug(tmp / "full" / "big.bin")),
                          "File too large"));
}

TEST(ZipTest, DataLongerThanDeclaredIsAnError) {
  TempDir tmp;
  const Bytes content = sample(5000, 6);
  FixtureEntry e = with_method("long.bin", 8, raw_deflate(content), content);
  // The stream decodes to 5000 bytes, so the reader meets data beyond the declared 4000.
  e.uncompressed_size = 4000;
  write_zip(tmp / "long.zip", {e});
  auto status = unzip_file(tmp / "long.zip", tmp / "out", std::nullopt);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().chain(),
              ElementsAre(fmt::format("Failed to unzip file: {}", debug(tmp / "out" / "long.bin")),
                          "invalid Zip archive: entry data is longer than its declared size"));
  // Never more than the declared size reaches the disk.
  EXPECT_LE(fs::file_size(tmp / "out" / "long.bin"), 4000u);
}

TEST(ZipTest, UnreadableArchivesAreReaderErrors) {
  TempDir tmp;
  SourceTree tree;
  tree.write_to(tmp / "src");
  ASSERT_EQ(run("cd '" + (tmp / "src").string() + "' && zip -q -r ../good.zip ."), 0);
  const Bytes good = read_bytes(tmp / "good.zip");
  // A ZIP file has its directory and end record at the back, so the first half lacks both.
  write_bytes(tmp / "truncated.zip", Bytes(good.begin(), good.begin() + good.size() / 2));
  write_bytes(tmp / "text.zip",
              text("this is not an archive, just some text that is long enough\n"));
  // Two bytes are fewer than the 22 of an end record, so a reader must check the length before
  // looking for one.
  write_bytes(tmp / "tiny.zip", text("PK"));
  // The central directory intact, but the file cut inside the last entry's data.
  FixtureEntry big = stored("big.bin", sample(200000, 8));
  write_zip(tmp / "full.zip", {stored("a.txt", text("a")), big});
  Bytes full = read_bytes(tmp / "full.zip");
  // The file is 200199 bytes long, so the kept tail starts at 100199. Joined to the first 1000
  // bytes it gives 101000 bytes, while the end record still puts the directory at 200073.
  const std::size_t tail = full.size() - 100000;
  Bytes cut(full.begin(), full.begin() + 1000);
  cut.insert(cut.end(), full.begin() + tail, full.end());
  write_bytes(tmp / "cut-data.zip", cut);

  struct Case {
    std::string file;
    std::string message_start;
  };
  for (const Case& c :
       {Case{"truncated.zip", "invalid Zip archive: "}, Case{"text.zip", "invalid Zip archive: "},
        Case{"tiny.zip", "invalid Zip archive: "}, Case{"cut-data.zip", "invalid Zip archive: "}}) {
    SCOPED_TRACE(c.file);
    auto status = unzip_file(tmp / c.file, tmp / "out", std::nullopt);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message(), StartsWith(c.message_start));
    // A chain of one means that the reader's error comes through as it is, without the "Failed to
    // unzip file" wrapper used for damaged entry data.
    EXPECT_EQ(status.error().chain().size(), 1u) << status.error().long_form();
    auto verified = verify_zip_crc(tmp / c.file, tmp / "out");
    ASSERT_FALSE(verified);
    EXPECT_THAT(verified.error().message(), StartsWith(c.message_start));
  }
  EXPECT_EQ(*verify_zip_crc(tmp / "text.zip", tmp.path()).error().chain().begin(),
            "invalid Zip archive: no end of central directory record (not a Zip archive?)");
}

// Archives made by Python's zipfile whose central directory contradicts itself, each patched
// into the form a reader might take for a smaller archive. Extraction and verification refuse
// every one before anything is written, with the reader's "invalid Zip archive" error.
TEST(ZipTest, ArchivesThatContradictThemselvesAreRefusedByBothFunctions) {
  TempDir tmp;
  // `body` runs with `z` the archive open for writing and `path` its name; `patch` then edits
  // the bytes `b` (the end record at `e`, the entries' central sizes in `sizes`).
  auto make = [&](const std::string& name, const std::string& body, const std::string& patch) {
    fs::path archive = tmp / name;
    // Each value in sizes is the length of one central directory record: 46 fixed bytes plus name,
    // extra field and comment. The warnings filter silences zipfile's notice about duplicate
    // names.
    const std::string script = fmt::format(
        "import struct, warnings, zipfile\n"
        "warnings.simplefilter('ignore')\n"
        "path = '{}'\n"
        "with zipfile.ZipFile(path, 'w') as z:\n"
        "    z.writestr('keep.txt', 'kept')\n"
        "{}"
        "b = bytearray(open(path, 'rb').read())\n"
        "e = b.rfind(b'PK\\x05\\x06')\n"
        "sizes = [46 + len(i.filename.encode()) + len(i.extra) + len(i.comment)"
        " for i in zipfile.ZipFile(path).infolist()]\n"
        "{}"
        "open(path, 'wb').write(bytes(b))\n",
        archive.string(), body, patch);
    const fs::path script_path = tmp / (name + ".py");
    fileherd::testing::write_file(script_path, script);
    EXPECT_EQ(run("python3 '" + script_path.string() + "'"), 0) << name;
    return archive;
  };
  // Host 3 is Unix, and mode 0o120777 marks a symbolic link, so the entry's text is the target: x
  // points to keep.txt.
  const std::string link =
      "    i = zipfile.ZipInfo('x')\n"
      "    i.create_system = 3\n"
      "    i.external_attr = 0o120777 << 16\n"
      "    z.writestr(i, 'keep.txt')\n";
  const std::string file = "    z.writestr('x', 'a file')\n";
  const std::string three_files = "    z.writestr('b.txt', 'b')\n    z.writestr('c.txt', 'c')\n";
  struct Case {
    fs::path archive;
    std::string message;
  };
  // The link and the file are tried in both orders, so refusal cannot depend on which comes first.
  // In the end record the two entry counts are at offsets 8 and 10 and the directory size at 12,
  // so the patches lower three entries to two.
  const Case cases[] = {
      {make("link-then-file.zip", link + file, ""),
       "invalid Zip archive: more than one entry for \"x\""},
      {make("file-then-link.zip", file + link, ""),
       "invalid Zip archive: more than one entry for \"x\""},
      {make("file-and-directory.zip", file + "    z.writestr('x/', '')\n", ""),
       "invalid Zip archive: more than one entry for \"x/\""},
      {make("dotted-twin.zip", file + "    z.writestr('./x', 'another')\n", ""),
       "invalid Zip archive: more than one entry for \"./x\""},
      // The count of entries lowered, the directory's size kept (libzip's incons-file-count-low).
      {make("count-low.zip", three_files, "struct.pack_into('<HH', b, e + 8, 2, 2)\n"),
       "invalid Zip archive: the end record counts fewer entries than the central directory "
       "holds"},
      // Count and size lowered together: the third entry lies between the directory and its end.
      {make("count-and-size-low.zip", three_files,
            "struct.pack_into('<HHI', b, e + 8, 2, 2, sizes[0] + sizes[1])\n"),
       "invalid Zip archive: the end record counts fewer entries than the central directory "
       "holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive.filename().string());
    // Each case gets its own directory, so files left by one cannot satisfy or break the checks of
    // another.
    const fs::path out = tmp / ("out-" + c.archive.stem().string());
    auto status = unzip_file(c.archive, out, std::nullopt);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().chain(), ElementsAre(c.message));
    EXPECT_FALSE(fs::exists(out / "keep.txt"));
    // Python's zipfile reads every one of them and extracts what it can (a file and a directory
    // of one name stop it); whatever is on disk, verification refuses the archive all the same.
    (void)run("python3 -c \"import zipfile; zipfile.ZipFile('" + c.archive.string() +
              "').extractall('" + out.string() + "')\" 2>/dev/null");
    auto verified = verify_zip_crc(c.archive, out);
    ASSERT_FALSE(verified);
    EXPECT_THAT(verified.error().chain(), ElementsAre(c.message));
  }
  // A directory named twice extracts to one directory whichever entry wins: not refused.
  const fs::path dirs =
      make("directory-twice.zip", "    z.writestr('d/', '')\n    z.writestr('d/', '')\n", "");
  ASSERT_TRUE(unzip_file(dirs, tmp / "dirs", std::nullopt));
  EXPECT_TRUE(*verify_zip_crc(dirs, tmp / "dirs"));
}

TEST(ZipTest, MissingArchiveNamesThePath) {
  TempDir tmp;
  const fs::path missing = tmp / "missing.zip";
  auto status = unzip_file(missing, tmp / "out", std::nullopt);
  ASSERT_FALSE(status);
  // The outer message names the path and the inner one is the system's text for the failure. The
  // two functions use different outer wording.
  EXPECT_THAT(status.error().chain(),
              ElementsAre(fmt::format("Failed to open file to unzip. File {}", debug(missing)),
                          "No such file or directory"));
  // The archive is opened before anything is created, so a wrong path leaves no empty output
  // directory behind.
  EXPECT_FALSE(fs::exists(tmp / "out"));
  auto verified = verify_zip_crc(missing, tmp.path());
  ASSERT_FALSE(verified);
  EXPECT_THAT(verified.error().chain(),
              ElementsAre(fmt::format("Failed to open zip file. File {}", debug(missing)),
                          "No such file or directory"));
}

TEST(ZipTest, EncryptedEntriesFail) {
  TempDir tmp;
  write_bytes(tmp / "secret.txt", text("secret"));
  ASSERT_EQ(run("cd '" + tmp.path().string() + "' && zip -q -P hunter2 enc.zip secret.txt"), 0);
  write_bytes(tmp / "out" / "secret.txt", text("secret"));
  const std::string expected =
      "unsupported Zip archive: entry \"secret.txt\" is encrypted, and no password is supplied";
  auto status = unzip_file(tmp / "enc.zip", tmp / "out2", std::nullopt);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().chain(), ElementsAre(expected));
  EXPECT_FALSE(fs::exists(tmp / "out2" / "secret.txt"));
  auto verified = verify_zip_crc(tmp / "enc.zip", tmp.path());
  ASSERT_FALSE(verified);
  EXPECT_THAT(verified.error().chain(), ElementsAre(expected));
}

TEST(ZipTest, CreateDirectoryAndOutFileFailures) {
  TempDir tmp;
  // There is no entry for "dir" itself, so extraction has to create it as the parent of the file.
  write_zip(tmp / "a.zip", {stored("dir/file.txt", text("x"))});
  write_bytes(tmp / "blocker", text("a file where a directory must go"));
  // The output root is a regular file, so a directory below it cannot be made. The error names the
  // directory that was attempted, not the root.
  auto status = unzip_file(tmp / "a.zip", tmp / "blocker", std::nullopt);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            fmt::format("Failed to create directory: {}", debug(tmp / "blocker" / "dir")));

  fs::create_directories(tmp / "out" / "dir" / "file.txt" /
                         "inner");  // a non-empty directory at the target
  status = unzip_file(tmp / "a.zip", tmp / "out", std::nullopt);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().chain(),
              ElementsAre(fmt::format("Failed to create out file: {}",
                                      debug(tmp / "out" / "dir" / "file.txt")),
                          "Is a directory"));
}

// --- modes, names, directories ------------------------------------------------------------------

TEST(ZipTest, UnixModesAreAppliedMaskedAndForcedForExecutables) {
  TempDir tmp;
  // The expected modes assume umask 022, so it is set here and does not depend on the environment.
  const mode_t old_umask = ::umask(022);
  std::vector<FixtureEntry> entries = {
      stored("plain.txt", text("p"), 0100644),
      stored("bin/QLMClient", text("q"), 0100644),
      stored("crashpad_handler", text("c"), 0100600),
      stored("setuid", text("s"), 0104755),
      stored("sticky-group", text("g"), 0102775 | 01000),
      stored("private.txt", text("v"), 0100600),
  };
  FixtureEntry ro_dir = stored("ro/", {}, 040555);
  // The read-only directory goes first and a file inside it last. If 0555 were applied as soon as
  // the entry is met, an ordinary user could not create that file.
  entries.insert(entries.begin(), ro_dir);
  entries.push_back(stored("ro/inside.txt", text("i"), 0100444));
  write_zip(tmp / "modes.zip", entries);
  // Names are compared with the last path component, so "QLMClient" also matches the entry
  // "bin/QLMClient".
  constexpr std::array<std::string_view, 2> kExecutables = {"QLMClient", "crashpad_handler"};
  auto status = unzip_file(tmp / "modes.zip", tmp / "out", std::nullopt, kExecutables);
  // Only the names the caller gives are forced.
  auto unforced = unzip_file(tmp / "modes.zip", tmp / "plain", std::nullopt);
  ::umask(old_umask);
  // Checked after the umask is restored, since a failed ASSERT leaves the function.
  ASSERT_TRUE(unforced) << unforced.error().long_form();
  EXPECT_EQ(mode_of(tmp / "plain" / "bin" / "QLMClient"), 0644u);
  EXPECT_EQ(mode_of(tmp / "plain" / "crashpad_handler"), 0600u);
  ASSERT_TRUE(status) << status.error().long_form();
  const fs::path out = tmp / "out";
  EXPECT_EQ(mode_of(out / "plain.txt"), 0644u);
  EXPECT_EQ(mode_of(out / "bin" / "QLMClient"), 0755u);
  EXPECT_EQ(mode_of(out / "crashpad_handler"), 0755u);
  // The archive says 04755 and the file gets 0755: the special bits are dropped and the permission
  // bits kept.
  EXPECT_EQ(mode_of(out / "setuid"), 0755u);
  // Group write survives although umask 022 would clear it, so the recorded mode is set explicitly
  // and not left to file creation.
  EXPECT_EQ(mode_of(out / "sticky-group"), 0775u);
  EXPECT_EQ(mode_of(out / "private.txt"), 0600u);
  EXPECT_EQ(mode_of(out / "ro" / "inside.txt"), 0444u);
  EXPECT_EQ(mode_of(out / "ro"),
            0755u);  // the archive's 0555 plus the owner's rwx, set after the last entry
  EXPECT_TRUE(*verify_zip_crc(tmp / "modes.zip", out));
}

TEST(ZipTest, WithoutUnixModesTheCreatedBitsStay) {
  TempDir tmp;
  const mode_t old_umask = ::umask(022);
  FixtureEntry dos = stored("QLMClient", text("from windows"), 0);
  // The high byte 0 is the MS-DOS host and the low byte 0x14 is version 2.0.
  dos.version_made_by = 0x0014;  // MS-DOS host
  dos.external = 0x20;           // archive bit only
  // A Unix host, but a mode of zero. This counts as no mode recorded, rather than as a file
  // without permissions.
  FixtureEntry unix_no_mode = stored("crashpad_handler", text("no mode"), 0);
  FixtureEntry dos_with_bits = stored("other.txt", text("dos bits"), 0100777);
  dos_with_bits.version_made_by = 0x0014;  // high bits from a non-Unix host mean nothing
  write_zip(tmp / "dos.zip", {dos, unix_no_mode, dos_with_bits});
  // Forced names too keep the created bits when the archive records no Unix mode.
  constexpr std::array<std::string_view, 2> kExecutables = {"QLMClient", "crashpad_handler"};
  auto status = unzip_file(tmp / "dos.zip", tmp / "out", std::nullopt, kExecutables);
  ::umask(old_umask);
  ASSERT_TRUE(status) << status.error().long_form();
  // A new file is created with 0666, and umask 022 leaves 0644. The executable list does not raise
  // it, although the name matches.
  EXPECT_EQ(mode_of(tmp / "out" / "QLMClient"), 0644u);
  EXPECT_EQ(mode_of(tmp / "out" / "crashpad_handler"), 0644u);
  EXPECT_EQ(mode_of(tmp / "out" / "other.txt"), 0644u);

  // zip records the mode of the file it read.
  write_bytes(tmp / "tool.sh", text("#!/bin/sh\n"));
  fs::permissions(tmp / "tool.sh", fs::perms(0750));
  ASSERT_EQ(run("cd '" + tmp.path().string() + "' && zip -q tool.zip tool.sh"), 0);
  ASSERT_TRUE(unzip_file(tmp / "tool.zip", tmp / "out2", std::nullopt));
  EXPECT_EQ(mode_of(tmp / "out2" / "tool.sh"), 0750u);
}

TEST(ZipTest, ExistingFilesAreReplacedAndOthersUntouched) {
  TempDir tmp;
  const fs::path out = tmp / "out";
  fs::create_directories(out / "sub");
  // The old text is longer than the new one, so bytes left over from it would show up in the
  // comparison.
  write_bytes(out / "sub" / "f.txt", text("an older, longer version of the file"));
  // Read-only, so an ordinary user could not open it for writing; the old file has to be replaced.
  fs::permissions(out / "sub" / "f.txt", fs::perms(0444));
  write_bytes(out / "keep.txt", text("not in the archive"));
  write_bytes(tmp / "elsewhere.txt", text("must stay"));
  // A link at the place of an entry. Opening it for writing would change elsewhere.txt, which must
  // keep its text.
  fs::create_symlink(tmp / "elsewhere.txt", out / "link.txt");
  write_zip(tmp / "a.zip",
            {stored("sub/f.txt", text("new")), stored("link.txt", text("through no link"))});
  auto status = unzip_file(tmp / "a.zip", out, std::nullopt);
  ASSERT_TRUE(status) << status.error().long_form();
  EXPECT_EQ(read_bytes(out / "sub" / "f.txt"), text("new"));
  EXPECT_EQ(read_bytes(out / "keep.txt"), text("not in the archive"));
  EXPECT_FALSE(fs::is_symlink(out / "link.txt"));
  EXPECT_EQ(read_bytes(tmp / "elsewhere.txt"), text("must stay"));
}

TEST(ZipTest, DirectoryEntriesAreExemptFromTheCrcCheck) {
  TempDir tmp;
  const Bytes only = text("the only file\n");
  fs::create_directories(tmp / "src" / "folder" / "empty");
  write_bytes(tmp / "src" / "folder" / "file.txt", only);
  ASSERT_EQ(run("cd '" + (tmp / "src").string() + "' && 7zz a -tzip ../dirs.zip folder >/dev/null"),
            0);
  {
    auto opened = platform::zip::Archive::read(
        platform::fs::Fd(::open((tmp / "dirs.zip").c_str(), O_RDONLY)));
    ASSERT_TRUE(opened);
    int directories = 0;
    // is_directory() is added up as 0 or 1. The assertion below makes sure that the fixture really
    // tests directory entries.
    for (const auto& e : opened->entries()) directories += e.is_directory();
    ASSERT_GE(directories, 2);  // the fixture holds directory entries
  }
  // The caller's CRC is the file's; the directories do not have to match it.
  auto status = unzip_file(tmp / "dirs.zip", tmp / "out", crc_of(only));
  ASSERT_TRUE(status) << status.error().long_form();
  EXPECT_TRUE(fs::is_directory(tmp / "out" / "folder" / "empty"));
  EXPECT_TRUE(*verify_zip_crc(tmp / "dirs.zip", tmp / "out"));

  // A directory that is gone is still missing.
  fs::remove(tmp / "out" / "folder" / "empty");
  // Warn leaves out the "Verifying crc" lines, which are logged at a lower level, so the list
  // holds just the problem.
  platform::log::Capture capture(platform::log::Level::Warn);
  EXPECT_FALSE(*verify_zip_crc(tmp / "dirs.zip", tmp / "out"));
  EXPECT_THAT(
      capture.messages(kZipLogTarget),
      ElementsAre(fmt::format("File does not exist: {}", debug(tmp / "out" / "folder" / "empty"))));
}

TEST(ZipTest, VerifyStopsAtTheFirstMissingFile) {
  TempDir tmp;
  write_zip(tmp / "a.zip", {stored("one.txt", text("1")), stored("two.txt", text("2")),
                            stored("three.txt", text("3"))});
  ASSERT_TRUE(unzip_file(tmp / "a.zip", tmp / "out", std::nullopt));
  fs::remove(tmp / "out" / "two.txt");
  // This file is damaged too, yet no message about it is expected. That shows the check stopped at
  // two.txt.
  write_bytes(tmp / "out" / "three.txt", text("changed"));
  platform::log::Capture capture(platform::log::Level::Warn);
  auto verified = verify_zip_crc(tmp / "a.zip", tmp / "out");
  ASSERT_TRUE(verified);
  EXPECT_FALSE(*verified);
  EXPECT_THAT(capture.messages(kZipLogTarget),
              ElementsAre(fmt::format("File does not exist: {}", debug(tmp / "out" / "two.txt"))));
}

TEST(ZipTest, UnsafeNamesAreSkippedByBothFunctions) {
  TempDir tmp;
  const fs::path base = tmp / "base";
  const fs::path out = base / "out";
  // Must hold before the run, or the same check after it would prove nothing about the extraction.
  ASSERT_FALSE(fs::exists("/etc/x"));
  const std::vector<FixtureEntry> entries = {
      stored("../outside.bin", text("escape")),
      stored("/etc/x", text("absolute")),
      stored((tmp / "abs.bin").string(), text("absolute")),
      stored("a/../../up.bin", text("climb")),
      stored(std::string("nul\0name", 8), text("nul")),
      stored("ok/../fine.bin", text("stays inside")),
      stored("./dot/./x.bin", text("dots")),
  };
  write_zip(tmp / "evil.zip", entries);
  auto status = unzip_file(tmp / "evil.zip", out, std::nullopt);
  // Unsafe names do not make the call fail: they are passed over and the remaining entries
  // extracted.
  ASSERT_TRUE(status) << status.error().long_form();
  EXPECT_FALSE(fs::exists(base / "outside.bin"));
  EXPECT_FALSE(fs::exists("/etc/x"));
  EXPECT_FALSE(fs::exists(tmp / "abs.bin"));
  EXPECT_FALSE(fs::exists(base / "up.bin"));
  EXPECT_EQ(read_bytes(out / "fine.bin"), text("stays inside"));
  EXPECT_EQ(read_bytes(out / "dot" / "x.bin"), text("dots"));
  // Lists the whole temporary tree, so a stray file in any place in it is caught. It also shows
  // that "ok/../fine.bin" leaves no directory "ok" behind.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
    names.push_back(fs::relative(e.path(), tmp.path()));
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("base", "base/out", "base/out/dot", "base/out/dot/x.bin",
                                 "base/out/fine.bin", "evil.zip"));

  // Verification looks only at the safe entries, which are all there.
  platform::log::Capture capture(platform::log::Level::Debug);
  auto verified = verify_zip_crc(tmp / "evil.zip", out);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(*verified);
  // One "Verifying" line for each of the two safe entries. Skipped names leave no message, not
  // even at Debug level.
  EXPECT_EQ(capture.messages(kZipLogTarget).size(), 2u);
}

TEST(ZipTest, SymbolicLinksOfAFrameworkAreExtractedAsLinksAndVerified) {
  // A macOS framework as `zip -y` packs it: the links are stored as links (mode 0120777).
  TempDir tmp;
  const fs::path fw = tmp / "src" / "Foo.framework";
  fs::create_directories(fw / "Versions" / "A" / "Resources");
  write_bytes(fw / "Versions" / "A" / "Foo", text("binary"));
  write_bytes(fw / "Versions" / "A" / "Resources" / "Info.plist", text("<plist/>"));
  fs::create_directory_symlink("A", fw / "Versions" / "Current");
  fs::create_symlink("Versions/Current/Foo", fw / "Foo");
  fs::create_directory_symlink("Versions/Current/Resources", fw / "Resources");
  // Links we never create: absolute, climbing out, climbing after a name, and too deep a climb.
  fs::create_symlink("/etc/passwd", fw / "abs");
  // The link sits one level below the output root and climbs two, so it would point above the
  // root.
  fs::create_symlink("../../outside", fw / "out");
  // By its text alone this resolves to x in the output root. It is refused because ".." follows a
  // name, and that name could itself be a link leading elsewhere.
  fs::create_symlink("Versions/../../x", fw / "late");
  // The link sits two levels below the root, and four climbs go beyond it.
  fs::create_symlink("../../../..", fw / "Versions" / "up");
  ASSERT_EQ(run("cd '" + (tmp / "src").string() + "' && zip -q -r -y ../fw.zip Foo.framework"), 0);

  const fs::path out = tmp / "out";
  auto status = unzip_file(tmp / "fw.zip", out, std::nullopt);
  ASSERT_TRUE(status) << status.error().long_form();
  const fs::path got = out / "Foo.framework";
  ASSERT_TRUE(fs::is_symlink(got / "Versions" / "Current"));
  EXPECT_EQ(fs::read_symlink(got / "Versions" / "Current"), "A");
  EXPECT_EQ(fs::read_symlink(got / "Foo"), "Versions/Current/Foo");
  EXPECT_EQ(read_bytes(got / "Foo"), text("binary"));  // resolves as the bundle expects
  EXPECT_EQ(read_bytes(got / "Resources" / "Info.plist"), text("<plist/>"));
  // symlink_status does not follow links, so a link with a missing target would still be found
  // here. A plain exists() would overlook it.
  for (const char* skipped : {"abs", "out", "late", "Versions/up"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(got / skipped))) << skipped;

  platform::log::Capture capture(platform::log::Level::Warn);
  auto verified = verify_zip_crc(tmp / "fw.zip", out);
  ASSERT_TRUE(verified) << verified.error().long_form();
  EXPECT_TRUE(*verified);
  // The skipped links are not reported as missing, since verification passes over the same entries
  // that extraction does.
  EXPECT_TRUE(capture.messages(kZipLogTarget).empty());

  // A link replaced by a copy of what it points to is damaged, however right the bytes are.
  fs::remove(got / "Foo");
  // Same bytes, but a regular file where the archive has a link, so verification has to compare
  // the type as well as the content.
  fs::copy_file(got / "Versions" / "A" / "Foo", got / "Foo");
  auto copied = verify_zip_crc(tmp / "fw.zip", out);
  ASSERT_TRUE(copied);
  EXPECT_FALSE(*copied);
  // The same capture is still running and was empty a moment ago, so this single message belongs
  // to the copied file.
  EXPECT_THAT(capture.messages(kZipLogTarget),
              ElementsAre("CRC mismatch for: " + platform::text::debug(got / "Foo")));

  // Extracting again replaces what is there, the copy and the old links alike.
  ASSERT_TRUE(unzip_file(tmp / "fw.zip", out, std::nullopt));
  EXPECT_TRUE(fs::is_symlink(got / "Foo"));
  auto again = verify_zip_crc(tmp / "fw.zip", out);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

TEST(ZipTest, LinkEntryWhoseTextDiffersFromTheCallersCrcFails) {
  TempDir tmp;
  FixtureEntry link = stored("lib/current", text("v1"), 0120777);
  write_zip(tmp / "link.zip", {link});
  // For a link the caller's CRC is compared with the text of its target, here "v1", and not with
  // the file that the link leads to.
  auto status = unzip_file(tmp / "link.zip", tmp / "out", crc_of(text("v2")));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "CRC mismatch for extracted file.");
  auto good = unzip_file(tmp / "link.zip", tmp / "out2", crc_of(text("v1")));
  ASSERT_TRUE(good) << good.error().long_form();
  // The target does not exist, and the link is created all the same.
  EXPECT_EQ(fs::read_symlink(tmp / "out2" / "lib" / "current"), "v1");
  EXPECT_EQ(fs::symlink_status(tmp / "out2" / "lib" / "current").type(), fs::file_type::symlink);
}

TEST(ZipTest, NothingIsWrittenOrChmodedThroughALinkInTheTree) {
  TempDir tmp;
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  write_bytes(outside / "keep.txt", text("outside"));
  fs::permissions(outside, fs::perms(0755));
  const fs::path out = tmp / "live";
  fs::create_directories(out);
  // The output tree already contains a link that leads out of it, as an earlier program or
  // extraction might have left it.
  fs::create_directory_symlink(outside, out / "data");
  struct Case {
    FixtureEntry entry;
    std::string message;
    std::string target;
  };
  // Three ways through the link: changing the mode of its target from 0755 to 0777, overwriting a
  // file behind it, and creating a new directory behind it. The checks at the end of the loop
  // cover one each.
  for (const auto& c : {
           Case{stored("data/", {}, 040777), "Failed to create directory: ", "data"},
           Case{stored("data/keep.txt", text("inside"), 0100666),
                "Failed to create out file: ", "data/keep.txt"},
           Case{stored("data/sub/new.txt", text("inside")),
                "Failed to create out file: ", "data/sub/new.txt"},
       }) {
    write_zip(tmp / "a.zip", {c.entry});
    auto status = unzip_file(tmp / "a.zip", out, std::nullopt);
    ASSERT_FALSE(status) << c.entry.name;
    // Whatever the entry's depth, the inner message names the link itself, out/data, which is the
    // component that stopped it.
    EXPECT_THAT(status.error().chain(),
                ElementsAre(c.message + debug(out / c.target),
                            "Symbolic link in the path: " + debug(out / "data")))
        << c.entry.name;
    EXPECT_EQ(mode_of(outside) & 07777, 0755u) << c.entry.name;
    EXPECT_EQ(read_bytes(outside / "keep.txt"), text("outside")) << c.entry.name;
    EXPECT_FALSE(fs::exists(outside / "sub")) << c.entry.name;
  }
}

TEST(ZipTest, LinksAndHardLinksAtAnEntrysPlaceAreReplaced) {
  TempDir tmp;
  write_bytes(tmp / "precious.txt", text("precious"));
  fs::create_directories(tmp / "out");
  fs::create_symlink(tmp / "precious.txt", tmp / "out" / "soft.txt");
  // A hard link is the same file under a second name. Truncating it in place would also empty
  // precious.txt, so the old name has to be removed and a new file created.
  fs::create_hard_link(tmp / "precious.txt", tmp / "out" / "hard.txt");
  write_zip(tmp / "a.zip",
            {stored("soft.txt", text("new soft")), stored("hard.txt", text("new hard"))});
  auto status = unzip_file(tmp / "a.zip", tmp / "out", std::nullopt);
  ASSERT_TRUE(status) << status.error().long_form();
  EXPECT_EQ(read_bytes(tmp / "precious.txt"), text("precious"));
  EXPECT_FALSE(fs::is_symlink(tmp / "out" / "soft.txt"));
  EXPECT_EQ(read_bytes(tmp / "out" / "soft.txt"), text("new soft"));
  EXPECT_EQ(read_bytes(tmp / "out" / "hard.txt"), text("new hard"));
}

// The function cleans a name by its text alone. An empty expected value means that the name is
// refused.
TEST(ZipTest, SafeRelativeNames) {
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  };
  // ".." may cancel an earlier part but not climb past the start, so "a/../b" gives "b" and
  // "a/../../x" is refused. "..a" is an ordinary name, and a backslash is an ordinary character
  // here.
  for (const auto& c :
       {Case{"a/b.txt", "a/b.txt"}, Case{"dir/", "dir"}, Case{"a//b", "a/b"}, Case{"a/./b", "a/b"},
        Case{"a/../b", "b"}, Case{"..", std::nullopt}, Case{"../x", std::nullopt},
        Case{"a/../../x", std::nullopt}, Case{"/x", std::nullopt}, Case{"//x", std::nullopt},
        Case{std::string("a\0b", 3), std::nullopt}, Case{"..a/b", "..a/b"},
        Case{"a\\..\\..\\b", "a\\..\\..\\b"}}) {
    auto got = platform::zip::safe_relative_name(c.name);
    if (!c.expected) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->string(), *c.expected) << c.name;
    }
  }
}

// --- ZIP64 --------------------------------------------------------------------------------------

TEST(ZipTest, Zip64ArchiveWithMoreThan65535Entries) {
  TempDir tmp;
  const fs::path archive = tmp / "many.zip";
  // 65600 exceeds the 16-bit count of the classic end record, so the real count comes from the
  // ZIP64 record. Of these names 15 are safe: the multiples of 5000 from 0 to 65000, and 65599.
  ASSERT_EQ(run("python3 -c \"import zipfile\n"
                "with zipfile.ZipFile('" +
                archive.string() +
                "', 'w') as z:\n"
                "    for i in range(65600): z.writestr(('d/f%05d' if i % 5000 == 0 or i == 65599 "
                "else '../skip%05d') % i, str(i))\""),
            0);
  auto opened = platform::zip::Archive::read(platform::fs::Fd(::open(archive.c_str(), O_RDONLY)));
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_EQ(opened->entries().size(), 65600u);
  EXPECT_EQ(opened->entries().back().name, "d/f65599");

  ASSERT_TRUE(unzip_file(archive, tmp / "out", std::nullopt));
  // Most names climb out of the directory and are skipped (which keeps the test fast); the
  // entries past the 65535th are still reached.
  EXPECT_EQ(read_bytes(tmp / "out" / "d" / "f65599"), text("65599"));
  EXPECT_EQ(read_bytes(tmp / "out" / "d" / "f65000"), text("65000"));
  EXPECT_EQ(read_bytes(tmp / "out" / "d" / "f00000"), text("0"));
  EXPECT_FALSE(fs::exists(tmp / "skip00001"));
  EXPECT_TRUE(*verify_zip_crc(archive, tmp / "out"));
}

// 4294971393 bytes. The shift starts from a 64-bit value because the result does not fit in 32
// bits, and the extra 4097 bytes keep the size off a round block boundary.
constexpr std::uint64_t kOver4GiB = (std::uint64_t{4} << 30) + 4097;

// CRC of `size` zero bytes.
std::uint32_t zeros_crc(std::uint64_t size) {
  // One buffer of 1 MiB is hashed again and again, so the CRC of over 4 GiB needs little memory.
  const Bytes zeros(1 << 20, 0);
  uLong crc = 0;
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    // Passing the previous CRC back in continues it, so the chunks give the same value as one long
    // run. For kOver4GiB there are 4096 full chunks and a last one of 4097 bytes.
    crc = crc32_z(crc, zeros.data(), n);
    left -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

// A stored entry over 4 GiB left as a hole in a sparse file, and an entry after it whose local
// header lies beyond 4 GiB: sizes and offset come from ZIP64 extra fields.
void write_large_zip(const fs::path& archive, const Bytes& after) {
  FixtureEntry big = stored("big.bin", {});
  big.sparse_size = kOver4GiB;
  // stored() computed the CRC of empty content, so it is replaced by that of the zeros a reader
  // will see in the hole.
  big.crc = zeros_crc(kOver4GiB);
  write_zip(archive, {big, stored("after.txt", after)});
}

TEST(ZipTest, Zip64EntryFieldsBeyond4GiB) {
  TempDir tmp;
  const fs::path archive = tmp / "large.zip";
  const Bytes after = text("the entry after the big one");
  FixtureEntry big = stored("big.bin", {});
  big.sparse_size = kOver4GiB;  // CRC not needed here: only the reader's fields are checked
  write_zip(archive, {big, stored("after.txt", after)});

  auto opened = platform::zip::Archive::read(platform::fs::Fd(::open(archive.c_str(), O_RDONLY)));
  ASSERT_TRUE(opened) << opened.error().message();
  const auto& entries = opened->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].uncompressed_size, kOver4GiB);
  EXPECT_EQ(entries[0].compressed_size, kOver4GiB);
  // Strictly greater, because the first entry's local header lies before its data and pushes the
  // second entry further still.
  EXPECT_GT(entries[1].local_header_offset, kOver4GiB);
  // Opening the second entry proves that the 64-bit offset is really used to find its local
  // header, beyond what the directory fields show.
  auto reader = opened->open_entry(1);
  ASSERT_TRUE(reader) << reader.error().message();
  // Larger than the text, so the count returned by the read shows where the entry ends.
  Bytes got(100);
  auto n = (*reader)->read(got);
  ASSERT_TRUE(n);
  got.resize(*n);
  EXPECT_EQ(got, after);
  auto head = opened->open_entry(0);
  ASSERT_TRUE(head);
  // Filled with ones beforehand, so the zeros compared below must have been written by the read.
  Bytes block(65536, 1);
  ASSERT_EQ(*(*head)->read(block), block.size());
  EXPECT_EQ(block, Bytes(65536, 0));
}

// Writes and reads back more than 4 GiB; takes several seconds.
TEST(ZipLargeTest, Zip64EntryOver4GiBExtractsAndVerifies) {
  // The suite has its own name, so a test filter can leave this slow case out while running the
  // others.
  TempDir tmp;
  const fs::path archive = tmp / "large.zip";
  write_large_zip(archive, text("after"));
  auto status = unzip_file(archive, tmp / "out", std::nullopt);
  ASSERT_TRUE(status) << status.error().long_form();
  // The size is compared on disk without loading the file. Its content is covered by the CRC
  // checks of extraction and verification.
  EXPECT_EQ(fs::file_size(tmp / "out" / "big.bin"), kOver4GiB);
  EXPECT_EQ(read_bytes(tmp / "out" / "after.txt"), text("after"));
  EXPECT_TRUE(*verify_zip_crc(archive, tmp / "out"));
}

}  // namespace
}  // namespace fileherd
