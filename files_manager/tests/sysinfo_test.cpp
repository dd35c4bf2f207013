#include "platform/sysinfo.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace fileherd::platform::sysinfo {
namespace {

TEST(SysinfoTest, UnescapesOctalEscapesOfMountFields) {
  struct Case {
    std::string_view field, expected;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/Volumes/My\\040Disk", "/Volumes/My Disk"},
      {"/mnt/tab\\011here", "/mnt/tab\there"},
      {"/mnt/line\\012feed", "/mnt/line\nfeed"},
      {"/mnt/back\\134slash", "/mnt/back\\slash"},
      {"/mnt/\\303\\251t\\303\\251", "/mnt/\xC3\xA9t\xC3\xA9"},
      {"/mnt/short\\04", "/mnt/short\\04"},  // not three octal digits: left alone
      {"/mnt/not\\089", "/mnt/not\\089"},
      {"/mnt/trailing\\", "/mnt/trailing\\"},
      {"/mnt/nul\\000", "/mnt/nul\\000"},  // a NUL would cut the path short
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_mount_field(c.field), c.expected) << c.field;
}

TEST(SysinfoTest, MountinfoGivesTheFifthFieldOfEachLineInOrder) {
  const std::string_view text =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "36 35 98:0 /mnt1 /Volumes/My\\040Games rw,noatime master:1 - ext3 /dev/root rw\n"
      "broken line\n"
      "\n"
      "40 28 0:40 /sub /srv/back\\134slash rw - tmpfs tmpfs rw";  // no final line feed
  EXPECT_EQ(parse_mountinfo(text),
            (std::vector<std::string>{"/proc", "/", "/Volumes/My Games", "/srv/back\\slash"}));
  EXPECT_TRUE(parse_mountinfo("").empty());
}

TEST(SysinfoTest, MeminfoUsedIsTotalMinusAvailable) {
  struct Case {
    std::string_view name, text;
    std::uint64_t total, used;
  };
  const Case cases[] = {
      {"available",
       "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    6000000 kB\n"
       "Buffers:          200000 kB\nCached:          3000000 kB\n",
       16000000ULL * 1024, 10000000ULL * 1024},
      // Older kernels have no MemAvailable: free, buffers, cached and reclaimable slab stand in.
      {"no MemAvailable",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 300 kB\nSReclaimable: 80 kB\n",
       1000ULL * 1024, 500ULL * 1024},
      {"available above total", "MemTotal: 10 kB\nMemAvailable: 11 kB\n", 10240, 0},
      {"no MemTotal", "MemFree: 10 kB\nMemAvailable: 5 kB\n", 0, 0},
      {"empty", "", 0, 0},
      {"garbage value", "MemTotal: lots kB\nMemAvailable: 5 kB\n", 0, 0},
  };
  for (const auto& c : cases) {
    Memory m = parse_meminfo(c.text);
    EXPECT_EQ(m.total, c.total) << c.name;
    EXPECT_EQ(m.used, c.used) << c.name;
  }
}

TEST(SysinfoTest, RealQueryReportsPlausibleMemory) {
  Memory m = memory();
  EXPECT_GT(m.total, 64ULL * 1024 * 1024);
  EXPECT_GT(m.used, 0u);
  EXPECT_LT(m.used, m.total);
}

TEST(SysinfoTest, RealQueryListsTheRootFileSystem) {
  auto disks = mounted_disks();
  ASSERT_FALSE(disks.empty());
  EXPECT_TRUE(std::any_of(disks.begin(), disks.end(),
                          [](const MountedDisk& d) { return d.mount_point == "/"; }));
  for (const auto& d : disks) EXPECT_FALSE(d.mount_point.empty());
}

}  // namespace
}  // namespace fileherd::platform::sysinfo
