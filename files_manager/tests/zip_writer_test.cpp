// The publisher's ZIP writer, read back by our reader, Python's zipfile and 7-Zip.
#include "platform/zip_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "archive_read.hpp"
#include "platform/deflate.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/zip_archive.hpp"
#include "test_support.hpp"

namespace fileherd::publish {
namespace {

namespace fs = platform::fs;
using platform::zip::ZipWriter;
using testing::TempDir;

// One archive member and what the readers must report for it. For a link, data holds the target
// text; for a directory it stays empty. The mode is permission bits only, because the file type
// comes from kind.
struct Item {
  std::string name;
  std::string data;
  enum { File, Link, Directory } kind;
  mode_t mode;
};

// Pseudo-random bytes that deflate cannot shrink. The seed is fixed, so a given size always yields
// the same string, and a shorter result is a prefix of a longer one. Repeatable content is what
// lets two archives be compared byte for byte.
std::string noise(std::size_t size) {
  std::mt19937 rng(7);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// The shared fixture, built once on first call. Order matters: the reader check matches entries by
// position and picks out indexes 2 and 3 for their compression method. The Python script also
// names several members and the 200000-byte length, so a change here must be carried over there.
const std::vector<Item>& items() {
  static const std::vector<Item> kItems = {
      {"App.app/", "", Item::Directory, 0755},
      {"App.app/Contents/MacOS/App", "#!/bin/sh\necho app\n", Item::File, 0755},
      {"App.app/Contents/Resources/level.dat", std::string(200000, 'L'), Item::File, 0644},
      {"App.app/Contents/Resources/noise.bin", noise(70000), Item::File, 0644},
      {"App.app/Contents/Resources/caf\xc3\xa9.txt", "accent", Item::File, 0644},
      {"App.app/Contents/Resources/empty", "", Item::File, 0644},
      {"App.app/Current", "Contents/MacOS", Item::Link, 0777},
  };
  return kItems;
}

// Writes items() into `archive` and returns the writer's CRC of the whole file.
std::uint32_t write_archive(const TempDir& dir, const std::filesystem::path& archive,
                            ZipWriter::Options options) {
  // The writer takes over this descriptor by move. Since this function returns a value, the
  // ASSERT_ macros cannot be used in it, so failures are recorded with EXPECT_.
  auto out = fs::create_fresh(archive, 0644);
  EXPECT_TRUE(out.ok());
  ZipWriter writer(std::move(*out), options);
  for (const Item& item : items()) {
    if (item.kind == Item::Directory) {
      EXPECT_TRUE(writer.add_directory(item.name, item.mode).ok());
    } else if (item.kind == Item::Link) {
      EXPECT_TRUE(writer.add_link(item.name, item.data).ok());
    } else {
      // The same scratch file is rewritten for every regular item, then opened afresh so that the
      // writer reads from the start of the new content.
      const auto source = dir / "source";
      testing::write_file(source, item.data);
      auto fd = fs::open(source, O_RDONLY);
      EXPECT_TRUE(fd.ok());
      auto written = writer.add_file(item.name, fd->get(), item.mode);
      EXPECT_TRUE(written.ok());
      EXPECT_EQ(written->size, item.data.size());
      // Widening the unsigned 32-bit checksum to 64 bits keeps values above 0x7fffffff positive in
      // the comparison.
      EXPECT_EQ(static_cast<std::int64_t>(written->crc32), testing::crc_of(item.data));
    }
  }
  // The size and checksum are taken only after finish, when they can be compared with the complete
  // file on disk.
  EXPECT_TRUE(writer.finish().ok());
  EXPECT_EQ(writer.size(), std::filesystem::file_size(archive));
  return writer.archive_crc32();
}

// Opens the archive with the project's reader and compares names, kinds, permissions, content and
// checksums with items(). A fatal ASSERT_ leaves only this function, so the calling test still
// goes on to its next check.
void expect_our_reader_agrees(const std::filesystem::path& archive) {
  auto fd = fs::open(archive, O_RDONLY);
  ASSERT_TRUE(fd.ok());
  auto zip = platform::zip::Archive::read(std::move(*fd));
  ASSERT_TRUE(zip.ok()) << zip.error().message();
  ASSERT_EQ(zip->entries().size(), items().size());
  for (std::size_t i = 0; i < items().size(); ++i) {
    const Item& item = items()[i];
    const auto& entry = zip->entries()[i];
    SCOPED_TRACE(item.name);
    EXPECT_EQ(entry.name, item.name);
    EXPECT_EQ(entry.is_directory(), item.kind == Item::Directory);
    EXPECT_EQ(entry.is_symlink(), item.kind == Item::Link);
    ASSERT_TRUE(entry.unix_mode().has_value());
    // The stored mode carries file type bits as well, so it is masked before comparison: 0100755
    // becomes 0755. For the link this expects 0777, though add_link is given no mode.
    EXPECT_EQ(*entry.unix_mode() & 0777, item.mode);
    auto reader = zip->open_entry(i);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    std::string data;
    // The block is smaller than level.dat, whose 200000 bytes need at least four reads, so entries
    // spanning several reads are covered too.
    std::vector<std::uint8_t> block(65536);
    for (;;) {
      auto got = (*reader)->read(block);
      ASSERT_TRUE(got.ok()) << got.error().message();
      // Zero bytes marks the end of the entry. The empty file gets here on its first read and
      // leaves data empty, as expected.
      if (*got == 0) break;
      data.append(reinterpret_cast<const char*>(block.data()), *got);
    }
    EXPECT_EQ(data, item.data);
    EXPECT_EQ(static_cast<std::int64_t>(entry.crc32), testing::crc_of(item.data));
  }
  // Deflate where it pays, stored where it does not.
  EXPECT_EQ(zip->entries()[2].method, platform::codecs::kDeflate);
  EXPECT_EQ(zip->entries()[3].method, platform::codecs::kStored);
}

// Python's zipfile checks every CRC, and sees the modes and the link's text.
constexpr const char* kPythonCheck = R"(
import stat, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
info = {i.filename: i for i in z.infolist()}
assert stat.S_ISDIR(info['App.app/'].external_attr >> 16)
assert (info['App.app/Contents/MacOS/App'].external_attr >> 16) == 0o100755
assert stat.S_ISLNK(info['App.app/Current'].external_attr >> 16)
assert z.read('App.app/Current') == b'Contents/MacOS'
assert 'App.app/Contents/Resources/caf\u00e9.txt' in info
assert len(z.read('App.app/Contents/Resources/level.dat')) == 200000
print(len(info))
)";

// Runs the script above and 7-Zip's test command on the archive. The script prints its entry
// count, which must equal the item count followed by print's newline, here "7\n".
void expect_public_tools_agree(const std::filesystem::path& archive) {
  auto python = platform::process::run("/usr/bin/python3", {"-c", kPythonCheck, archive.string()});
  ASSERT_TRUE(python.ok());
  EXPECT_TRUE(python->success()) << python->standard_error;
  EXPECT_EQ(python->standard_output, std::to_string(items().size()) + "\n");
  auto sevenzip = platform::process::run("/usr/bin/7zz", {"t", archive.string()});
  ASSERT_TRUE(sevenzip.ok());
  EXPECT_TRUE(sevenzip->success()) << sevenzip->standard_output;
  EXPECT_NE(sevenzip->standard_output.find("Everything is Ok"), std::string::npos)
      << sevenzip->standard_output;
}

TEST(PublishZipWriter, ArchivesReadBackEverywhereInBothForms) {
  // These entries are far too small to need ZIP64, so the option forces that form. Each pass gets
  // its own temporary directory, so out.zip is new both times.
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "ZIP64" : "plain");
    TempDir dir;
    const auto archive = dir / "out.zip";
    const std::uint32_t crc = write_archive(dir, archive, {.force_zip64 = zip64});
    // The writer's own checksum must match one computed separately from the finished file.
    EXPECT_EQ(static_cast<std::int64_t>(crc), testing::crc_of_file(archive));
    const std::string bytes = testing::read_file(archive);
    // The ZIP64 end record is there exactly when asked for.
    EXPECT_EQ(bytes.find("PK\x06\x06") != std::string::npos, zip64);
    expect_our_reader_agrees(archive);
    expect_public_tools_agree(archive);
  }
}

TEST(PublishZipWriter, TheSameEntriesGiveTheSameBytes) {
  TempDir a, b;
  write_archive(a, a / "out.zip", {});
  // Another time and another umask change nothing: no time, user or host is recorded.
  const mode_t old_mask = ::umask(0077);
  // The mask applies to the whole process, so it is changed only around this call and then put
  // back. Entry modes come from items(), not from the files on disk, which is why the mask must
  // not show in the archive.
  write_archive(b, b / "out.zip", {});
  ::umask(old_mask);
  EXPECT_EQ(testing::read_file(a / "out.zip"), testing::read_file(b / "out.zip"));
}

// A large entry is deflated in pieces on several cores: the archive is the same bytes at every
// width, and every reader takes its entry back whole; an entry the caller marks stored is stored.
TEST(PublishZipWriter, ALargeEntryDeflatedInPiecesIsOneValidStreamWhateverTheWidth) {
  TempDir dir;
  // Word text and noise in turns, several pieces long.
  std::string data;
  std::mt19937 rng(3);
  // Runs are added until the total passes five blocks plus 12345 bytes, so the input does not
  // depend on one particular block size.
  while (data.size() < 5 * platform::deflate::kBlock + 12345) {
    // Gives a run length from 4096 to 65535.
    const std::size_t n = 4096 + rng() % 61440;
    if (rng() % 2) {
      data += noise(n);
    } else {
      // Each word takes 6 or 7 bytes, so a text run comes out shorter than n: n = 8000 gives 1000
      // words, 6000 to 7000 bytes.
      for (std::size_t i = 0; i < n / 8; ++i) data += "herd" + std::to_string(rng() % 100) + " ";
    }
  }
  testing::write_file(dir / "source", data);
  std::vector<std::string> archives;
  for (std::size_t width : {1, 3, 8}) {
    const auto archive = dir / ("w" + std::to_string(width) + ".zip");
    auto out = fs::create_fresh(archive, 0644);
    ASSERT_TRUE(out.ok());
    ZipWriter writer(std::move(*out), {.deflate_width = width});
    auto fd = fs::open(dir / "source", O_RDONLY);
    ASSERT_TRUE(fd.ok());
    auto entry = writer.add_file("big.bin", fd->get(), 0644);
    ASSERT_TRUE(entry.ok()) << entry.error().message();
    EXPECT_EQ(entry->method, platform::codecs::kDeflate);
    EXPECT_LT(entry->compressed_size, data.size());
    EXPECT_EQ(static_cast<std::int64_t>(entry->crc32), testing::crc_of(data));
    ASSERT_TRUE(writer.finish().ok());
    EXPECT_EQ(static_cast<std::int64_t>(writer.archive_crc32()), testing::crc_of_file(archive));
    archives.push_back(testing::read_file(archive));
    // The outside readers run for one width only. The byte comparisons after the loop extend their
    // verdict to the other two.
    if (width != 3) continue;
    auto unpacked = unpack_only_entry(archive, dir / "ours");
    ASSERT_TRUE(unpacked.ok()) << unpacked.error().message();
    EXPECT_TRUE(testing::read_file(dir / "ours") == data);
    auto python = platform::process::run(
        "/usr/bin/python3",
        {"-c",
         "import sys, zipfile, zlib; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
         "print(zlib.crc32(z.read('big.bin')))",
         archive.string()});
    ASSERT_TRUE(python.ok());
    EXPECT_TRUE(python->success()) << python->standard_error;
    EXPECT_EQ(python->standard_output, std::to_string(testing::crc_of(data)) + "\n");
    auto unzip = platform::process::run("/usr/bin/unzip", {"-t", archive.string()});
    ASSERT_TRUE(unzip.ok());
    EXPECT_TRUE(unzip->success()) << unzip->standard_output;
    auto sevenzip = platform::process::run("/usr/bin/7zz", {"t", archive.string()});
    ASSERT_TRUE(sevenzip.ok());
    EXPECT_NE(sevenzip->standard_output.find("Everything is Ok"), std::string::npos)
        << sevenzip->standard_output;
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing whole archives.
  EXPECT_TRUE(archives[0] == archives[1]);
  EXPECT_TRUE(archives[0] == archives[2]);

  const auto stored = dir / "stored.zip";
  auto out = fs::create_fresh(stored, 0644);
  ASSERT_TRUE(out.ok());
  ZipWriter writer(std::move(*out), {});
  auto fd = fs::open(dir / "source", O_RDONLY);
  ASSERT_TRUE(fd.ok());
  // The same compressible input as before, so a stored result here can only come from the caller's
  // choice, and the compressed size must equal the input size.
  auto entry = writer.add_file("big.bin", fd->get(), 0644, {}, ZipWriter::Method::Stored);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->method, platform::codecs::kStored);
  EXPECT_EQ(entry->compressed_size, data.size());
  ASSERT_TRUE(writer.finish().ok());
  auto unpacked = unpack_only_entry(stored, dir / "stored.out");
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().message();
  EXPECT_TRUE(testing::read_file(dir / "stored.out") == data);
}

}  // namespace
}  // namespace fileherd::publish
