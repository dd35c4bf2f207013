// CRC-32 (platform/crc32) and the file checks of client/crc.
#include "crc.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/crc32.hpp"
#include "test_support.hpp"

namespace fileherd {
namespace {

namespace fs = std::filesystem;

class CrcTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::vector<unsigned char>& data) {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), data.size());
    return path;
  }

  fileherd::testing::TempDir dir_;
};

std::vector<unsigned char> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

// zlib's CRC-32 is the independent reference.
std::int64_t zlib_crc(const std::vector<unsigned char>& data) {
  return static_cast<std::int64_t>(crc32_z(0, data.data(), data.size()));
}

TEST(Crc32Test, CheckValueAndIncrementalUpdates) {
  const std::string check = "123456789";
  const auto* p = reinterpret_cast<const std::uint8_t*>(check.data());
  EXPECT_EQ(platform::crc32::update(platform::crc32::kInitial, std::span(p, check.size())),
            0xCBF43926u);
  const auto data = random_bytes(200001, 7);
  std::uint32_t crc = platform::crc32::kInitial;
  for (std::size_t pos = 0; pos < data.size(); pos += 777)
    crc = platform::crc32::update(
        crc, std::span(data.data() + pos, std::min<std::size_t>(777, data.size() - pos)));
  EXPECT_EQ(crc, static_cast<std::uint32_t>(zlib_crc(data)));
}

TEST(Crc32Test, WideFoldingAgreesWithZlibAtEveryLengthAlignmentAndStart) {
  // Large inputs take the wide folding routine where the processor has one: lengths around its
  // 256-byte, 64-byte and 32-byte steps and its threshold, starts at every alignment, and a
  // register carried in from earlier bytes. Every routine this processor runs is checked, not
  // only the one update() picks, and update() itself.
  const auto data = random_bytes((1 << 20) + 4096, 11);
  std::vector<std::size_t> lengths = {
      0,    1,    15,   16,   63,   64,   255,  256,  1023, 1024, 1025, 1055,       1056,   1057,
      1087, 1088, 1089, 1279, 1280, 1281, 1311, 1312, 4096, 4127, 4128, 65536 + 13, 1 << 20};
  for (std::size_t length = 1000; length < 1400; length += 3) lengths.push_back(length);
  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) lengths.push_back(1024 + rng() % (200 * 1024));
  for (std::size_t length : lengths) {
    for (std::size_t offset : {0, 1, 3, 8, 17, 31, 32, 63}) {
      const std::uint8_t* p = data.data() + offset;
      for (std::uint32_t carried : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        const auto expected = static_cast<std::uint32_t>(crc32_z(carried, p, length));
        EXPECT_EQ(platform::crc32::update(carried, std::span(p, length)), expected)
            << "length " << length << ", offset " << offset << ", carried " << carried;
        for (platform::crc32::Routine routine : platform::crc32::available_routines())
          EXPECT_EQ(platform::crc32::update_with(routine, carried, std::span(p, length)), expected)
              << "routine " << static_cast<int>(routine) << ", length " << length << ", offset "
              << offset << ", carried " << carried;
      }
    }
  }
}

TEST_F(CrcTest, MatchesOnlyTheFileCrc) {
  // Sizes around the read block (128 KiB) and its neighbours: a file of exactly one block is
  // read as one full block and then an empty read.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
        std::size_t{131071}, std::size_t{131072}, std::size_t{131073}, std::size_t{262143},
        std::size_t{262144}, std::size_t{262145}, std::size_t{3'000'001}}) {
    const auto data = random_bytes(size, static_cast<unsigned>(size));
    const fs::path path = write(fmt::format("f{}", size), data);
    const std::int64_t crc = zlib_crc(data);
    EXPECT_TRUE(verify_crc(path, crc)) << size;
    EXPECT_FALSE(verify_crc(path, crc ^ 1)) << size;
    // The same low 32 bits with more above them is not the same CRC.
    EXPECT_FALSE(verify_crc(path, crc + (std::int64_t{1} << 32))) << size;
  }
}

TEST_F(CrcTest, CrcOfAReadableRegularFileOnly) {
  const auto a = random_bytes(300'000, 1);
  const fs::path pa = write("a", a);
  EXPECT_EQ(crc_of(pa), std::optional<std::uint32_t>(zlib_crc(a)));
  EXPECT_EQ(crc_of(dir_ / "missing"), std::nullopt);
  EXPECT_EQ(crc_of(dir_.path()), std::nullopt);  // a directory has no CRC
  fs::create_symlink(pa, dir_ / "link");
  EXPECT_EQ(crc_of(dir_ / "link"), std::nullopt) << "a link is not the file it names";
}

TEST_F(CrcTest, MemoFindsWhatWasKeptUnderAnySpellingOfThePath) {
  CrcMemo memo;
  EXPECT_EQ(memo.find(dir_ / "a"), std::nullopt);
  memo.keep(dir_ / "a", 7);
  memo.keep(dir_ / "b", 8);
  memo.keep(dir_ / "sub" / ".." / "b", 9);  // the same file: the later CRC
  EXPECT_EQ(memo.find(dir_ / "." / "a"), std::optional<std::uint32_t>(7));
  EXPECT_EQ(memo.find(dir_ / "b"), std::optional<std::uint32_t>(9));
  EXPECT_EQ(memo.find(dir_ / "c"), std::nullopt);
}

TEST_F(CrcTest, EmptyFileHasCrcZero) {
  const fs::path path = write("empty", {});
  EXPECT_TRUE(verify_crc(path, 0));
  EXPECT_FALSE(verify_crc(path, 1));
  EXPECT_FALSE(verify_crc(path, -1));
}

TEST_F(CrcTest, ValuesOutsideTheUnsignedRangeNeverMatch) {
  // 0xFFFFFFFF as a CRC is real for some data; its negative and over-range spellings are not.
  const fs::path path = write("x", {0x9d, 0x0a, 0xd9, 0x6d});
  const std::int64_t crc = zlib_crc({0x9d, 0x0a, 0xd9, 0x6d});
  ASSERT_TRUE(verify_crc(path, crc));
  for (std::int64_t bad : {crc - (std::int64_t{1} << 32), crc + (std::int64_t{1} << 32),
                           std::int64_t{-1}, std::int64_t{4294967296}, INT64_MIN, INT64_MAX})
    EXPECT_FALSE(verify_crc(path, bad)) << bad;
}

TEST_F(CrcTest, UnreadableThingsAreMismatches) {
  EXPECT_FALSE(verify_crc(dir_ / "missing", 0));
  // A directory opens but cannot be read; with expected 0 a silent empty read would pass.
  fs::create_directory(dir_ / "sub");
  EXPECT_FALSE(verify_crc(dir_ / "sub", 0));
}

TEST_F(CrcTest, OnlyRegularFilesAreReadAndNeverThroughALink) {
  // A FIFO without a writer would block the open, /dev/zero would never end: both answer at once.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  EXPECT_FALSE(verify_crc(dir_ / "fifo", 0));
  fs::create_symlink("/dev/zero", dir_ / "zero");
  EXPECT_FALSE(verify_crc(dir_ / "zero", 0));
  EXPECT_FALSE(verify_crc("/dev/zero", 0));
  // A link to a file with the right content is still not that file.
  const auto real = write("real.bin", {'c', 'o', 'n', 't', 'e', 'n', 't'});
  fs::create_symlink(real, dir_ / "link.bin");
  const std::int64_t crc = platform::crc32::update(
      platform::crc32::kInitial, std::span(reinterpret_cast<const std::uint8_t*>("content"), 7));
  EXPECT_TRUE(verify_crc(real, crc));
  EXPECT_FALSE(verify_crc(dir_ / "link.bin", crc));
}

}  // namespace
}  // namespace fileherd
