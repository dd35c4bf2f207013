// The quick check's side file and identities (client/quick_check).
#include "quick_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "crc.hpp"
#include "test_support.hpp"

namespace fileherd {
namespace {

using testing::crc_of;
using testing::TempDir;
using testing::write_file;

constexpr std::int64_t kSecond = 1'000'000'000;

FileIdentity identity(std::uint64_t inode, std::int64_t size = 10) {
  return FileIdentity{.device = 7,
                      .inode = inode,
                      .size = size,
                      .mtime_ns = 100 * kSecond,
                      .ctime_ns = 100 * kSecond + 5,
                      .mode = S_IFREG | 0644};
}

TEST(QuickCheckTest, OnlyFilesBothOfWhoseTimesAreOldEnoughAreAtRest) {
  struct Case {
    std::int64_t mtime_ns, ctime_ns, now_ns;
    bool at_rest;
  };
  for (const Case& c : {
           Case{0, 0, kRestingNs, true},
           Case{0, 0, kRestingNs - 1, false},
           Case{0, kSecond, kSecond + kRestingNs, true},
           // The change time tells a change whose modification time was set back.
           Case{0, kSecond, kRestingNs, false},
           Case{kSecond, 0, kRestingNs, false},
           // A time in the future is no rest.
           Case{5 * kRestingNs, 0, kRestingNs, false},
       }) {
    FileIdentity id;
    id.mtime_ns = c.mtime_ns;
    id.ctime_ns = c.ctime_ns;
    EXPECT_EQ(at_rest(id, c.now_ns), c.at_rest)
        << c.mtime_ns << " " << c.ctime_ns << " " << c.now_ns;
  }
}

// The side file reads back as written, one entry per file: the last kept for an inode that came
// back to a new file; neither for one identity kept with two CRCs.
TEST(QuickCheckTest, EncodedEntriesReadBackOnePerFile) {
  FileIdentity reused = identity(3);
  reused.ctime_ns += kSecond;
  const std::vector<QuickCheck::Entry> kept = {
      {identity(9), 90}, {identity(1), 10}, {identity(3), 30}, {reused, 31},
      {identity(5), 50}, {identity(5), 51}, {identity(1), 10},
  };
  const std::string bytes = QuickCheck::encode(kept, "2.5.0_abc");
  const auto read = QuickCheck::decode(bytes, "2.5.0_abc");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].identity, identity(1));
  EXPECT_EQ((*read)[0].crc, 10u);
  EXPECT_EQ((*read)[1].identity, reused);
  EXPECT_EQ((*read)[1].crc, 31u);
  EXPECT_EQ((*read)[2].identity, identity(9));
  EXPECT_FALSE(QuickCheck::decode(bytes, "2.5.0"));
  EXPECT_FALSE(QuickCheck::decode(bytes, "2.5.0_abd"));
  EXPECT_TRUE(QuickCheck::decode(QuickCheck::encode({}, "1.0"), "1.0"));
}

// Every shorter or longer file and every changed byte is refused whole, never read in part.
TEST(QuickCheckTest, EveryTruncationAndEveryChangedByteIsRefused) {
  const std::string bytes =
      QuickCheck::encode({{identity(1), 10}, {identity(2), 20}, {identity(4), 40}}, "1.0");
  for (std::size_t size = 0; size < bytes.size(); ++size)
    EXPECT_FALSE(QuickCheck::decode(bytes.substr(0, size), "1.0")) << size;
  EXPECT_FALSE(QuickCheck::decode(bytes + '\0', "1.0"));
  for (std::size_t i = 0; i < bytes.size(); ++i)
    for (unsigned char bit : {0x01, 0x80}) {
      std::string changed = bytes;
      changed[i] = static_cast<char>(changed[i] ^ bit);
      EXPECT_FALSE(QuickCheck::decode(changed, "1.0")) << i << " " << int(bit);
    }
}

// A real file, trusted by its identity for its CRC only, and no longer once it changed in place
// with its modification time set back.
TEST(QuickCheckTest, TrustsAFileOnlyWhileItsIdentityHolds) {
  TempDir dir;
  const auto file = dir / "game.bin";
  write_file(file, "the game's bytes");
  const std::int64_t crc = crc_of("the game's bytes");
  const auto id = identity_at(file);
  ASSERT_TRUE(id);
  const auto side = dir / "client.identities";
  write_file(side, QuickCheck::encode({{*id, static_cast<std::uint32_t>(crc)}}, "1.0"));

  EXPECT_FALSE(QuickCheck::load(side, std::nullopt)->trusted(file, crc));
  EXPECT_FALSE(QuickCheck::load(side, "1.1")->trusted(file, crc));
  auto quick = QuickCheck::load(side, "1.0");
  EXPECT_FALSE(quick->trusted(file, crc + 1));
  EXPECT_FALSE(quick->trusted(file, -1));
  EXPECT_FALSE(quick->trusted(dir / "missing", crc));
  EXPECT_TRUE(quick->trusted(file, crc));
  EXPECT_EQ(quick->trusted_count(), 1u);

  // What the run trusted is written again for the next one.
  const auto next = dir / "next.identities";
  ASSERT_TRUE(quick->write(next, "1.0"));
  EXPECT_TRUE(QuickCheck::load(next, "1.0")->trusted(file, crc));

  // Past one tick of the clock, a change shows in the change time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  write_file(file, "the game'S bytes");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_FALSE(QuickCheck::load(side, "1.0")->trusted(file, crc));
}

// A file read whole gives its identity only when it is at rest.
TEST(QuickCheckTest, AReadGivesTheIdentityOfAFileAtRestOnly) {
  TempDir dir;
  const auto file = dir / "old.bin";
  write_file(file, "old bytes");
  auto read = crc_and_identity_of(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->crc, static_cast<std::uint32_t>(crc_of("old bytes")));
  EXPECT_FALSE(read->identity);
  // Times set back do not make it rest: its change time is now.
  const struct timespec old[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  EXPECT_FALSE(crc_and_identity_of(file)->identity);
  EXPECT_FALSE(crc_and_identity_of(dir / "missing"));
}

}  // namespace
}  // namespace fileherd
