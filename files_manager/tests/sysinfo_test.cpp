// Memory and mounts as the system reports them (platform/sysinfo).
#include "platform/sysinfo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fileherd::platform::sysinfo {
namespace {

TEST(SysinfoTest, MountTableUndoesTheKernelsEscapes) {
  struct Case {
    std::string_view field, expected;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/Volumes/My\\040Disk", "/Volumes/My Disk"},
      {"/mnt/tab\\011here", "/mnt/tab\there"},
      {"/mnt/line\\012feed", "/mnt/line\nfeed"},
      {"/mnt/back\\134slash", "/mnt/back\\slash"},
      {"/mnt/\xC3\xA9t\xC3\xA9", "/mnt/\xC3\xA9t\xC3\xA9"},  // other bytes come as they are
      {"/mnt/short\\04", "/mnt/short\\04"},                  // not an escape: left alone
      {"/mnt/not\\089", "/mnt/not\\089"},
      {"/mnt/trailing\\", "/mnt/trailing\\"},
      {"/mnt/nul\\000", "/mnt/nul\\000"},  // a NUL would cut the path short
  };
  for (const auto& c : cases) {
    const std::string line = "/dev/sda1 " + std::string(c.field) + " ext4 rw,relatime 0 0\n";
    EXPECT_EQ(parse_mount_table(line), std::vector<std::string>{std::string(c.expected)})
        << c.field;
  }
}

TEST(SysinfoTest, MountTableGivesTheMountPointOfEachLineInOrder) {
  const std::string_view text =
      "proc /proc proc rw,relatime 0 0\n"
      "/dev/vda / ext4 rw,relatime 0 0\n"
      "/dev/root /Volumes/My\\040Games ext3 rw,noatime 0 0\n"
      "broken line\n"
      "\n"
      "tmpfs /srv/back\\134slash tmpfs rw 0 0";  // no final line feed
  EXPECT_EQ(parse_mount_table(text),
            (std::vector<std::string>{"/proc", "/", "/Volumes/My Games", "/srv/back\\slash"}));
  EXPECT_TRUE(parse_mount_table("").empty());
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

TEST(SysinfoTest, VmPagesGiveUsedMemory) {
  // Figures in the form host_statistics64 reports them on a 16 GiB Apple-silicon machine
  // (16 KiB pages) and on an 8 GiB Intel one (4 KiB pages).
  struct Case {
    std::string_view name;
    std::uint64_t total, page_size;
    VmPages pages;
    std::uint64_t used;
  };
  const Case cases[] = {
      {"arm64", 17179869184ULL, 16384, {312841, 148209, 96512, 8321}, 565883ULL * 16384},
      {"x86_64", 8589934592ULL, 4096, {702133, 431090, 215877, 41266}, 1390366ULL * 4096},
      {"idle", 8589934592ULL, 4096, {0, 0, 0, 0}, 0},
      // Counts that add up past the physical memory (figures read at different moments).
      {"more than total", 1048576, 4096, {200, 100, 0, 0}, 1048576},
      {"overflowing counts", 1048576, 4096, {~0ULL, 1, 0, 0}, 1048576},
      {"no page size", 1048576, 0, {10, 10, 10, 10}, 0},
  };
  for (const auto& c : cases) {
    Memory m = memory_from_vm_pages(c.total, c.page_size, c.pages);
    EXPECT_EQ(m.total, c.total) << c.name;
    EXPECT_EQ(m.used, c.used) << c.name;
  }
}

TEST(SysinfoTest, MountEntriesGiveTheDisksInTheirOrder) {
  // A macOS mount table: the sealed system volume, its data volume, a firmlink target and an
  // external disk whose name has a space, as getfsstat lists them.
  const std::vector<MountEntry> entries = {
      {"/", true, 4096, 61035156},
      {"/dev", true, 512, 0},
      {"/System/Volumes/Data", true, 4096, 61035156},
      {"/System/Volumes/VM", false, 4096, 61035156},  // statfs failed: left out
      {"", true, 4096, 1},                            // no name: left out
      {"/Volumes/My Games", true, 1048576, 4000},
      {"/Volumes/Huge", true, ~0ULL, 2},  // saturates
  };
  const std::vector<MountedDisk> disks = disks_from_mount_entries(entries);
  ASSERT_EQ(disks.size(), 5u);
  const std::pair<std::string_view, std::uint64_t> expected[] = {
      {"/", 61035156ULL * 4096},
      {"/dev", 0},
      {"/System/Volumes/Data", 61035156ULL * 4096},
      {"/Volumes/My Games", 4000ULL * 1048576},
      {"/Volumes/Huge", ~0ULL},
  };
  for (std::size_t i = 0; i < disks.size(); ++i) {
    EXPECT_EQ(disks[i].mount_point, expected[i].first) << i;
    EXPECT_EQ(disks[i].available_bytes, expected[i].second) << expected[i].first;
  }
  EXPECT_TRUE(disks_from_mount_entries({}).empty());
}

TEST(SysinfoTest, FixedNameFieldEndsAtItsFirstNulOrItsSize) {
  const char field[8] = {'/', 'V', 'o', 'l', '\0', 'x', 'y', 'z'};
  EXPECT_EQ(fixed_field_text(field, sizeof field), "/Vol");
  const char full[4] = {'/', 'a', 'b', 'c'};  // no NUL at all: never read past the field
  EXPECT_EQ(fixed_field_text(full, sizeof full), "/abc");
  const char empty[4] = {};
  EXPECT_EQ(fixed_field_text(empty, sizeof empty), "");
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
