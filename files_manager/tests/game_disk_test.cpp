// Concurrency from free memory, the disk choice and the space check (client/game_disk).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "game.hpp"
#include "platform/log.hpp"
#include "test_support.hpp"

namespace fileherd {
namespace {

namespace fs = std::filesystem;
using platform::log::Capture;
using platform::log::Level;
using ::testing::ElementsAre;

// Checks how many downloads may run at once: the limit derived from free memory, the choice of the
// disk that holds the install directory, and the space check that lowers the limit until the files
// fit. Most tests pass in made-up disks, sizes and free space, so results do not depend on the
// machine, while the last few query the real system. Log lines are compared along with results,
// because they show each limit tried and the figures behind it. The space check takes the
// available space as an optional, so the disk lookup's answer, including "unknown", can be handed
// straight to it.
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

// Written once for each step down, so counting this line tells how many limits were rejected
// before one was accepted.
const std::string kNoSpaceWarn = "Not enough disk space. Decreasing max concurrency by 1.";
const std::string kUnknownWarn =
    "Could not determine available disk space. Forcing max concurrency down to 1 for safety "
    "reason.";

// All files share one path, as only their sizes matter here. An absent size and a negative one are
// different inputs and are treated differently by the sums.
GameFile sized(std::optional<std::int64_t> uncompressed, std::optional<std::int64_t> compressed) {
  GameFile f;
  f.path = "/PackFiles/x.pak";
  f.destination = "/PackFiles/x.pak";
  f.uncompressed_size = uncompressed;
  f.compressed_size = compressed;
  return f;
}

// Filters by level as well as target, so warnings can be counted apart from the Debug figures
// around them.
std::vector<std::string> messages_at(const Capture& capture, Level level) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == level && r.target == kGameLogTarget) out.push_back(r.message);
  return out;
}

// The five Debug lines written for each concurrency value tried.
std::vector<std::string> figures(std::uint64_t available, std::size_t mc, std::int64_t total,
                                 std::int64_t biggest, std::int64_t required) {
  // The required space is passed in rather than added up here, so that cases with saturated sums
  // can state the clamped value without overflowing in the test itself.
  return {fmt::format("Available space: {}", available), fmt::format("Max concurrency: {}", mc),
          fmt::format("Total size of files to assemble: {}", total),
          fmt::format("Total size of {} biggest compressed files: {}", mc, biggest),
          fmt::format("Required space: {}", required)};
}

// The limit is the free memory divided by 150 MiB, rounded down and then held between 1 and 10.
// One byte less than 1500 MiB gives 9, exactly 1500 MiB gives 10, and no memory at all still gives
// 1.
TEST(DiskTest, ConcurrencyIsOnePerFull150MiBBetweenOneAndTen) {
  struct Case {
    std::uint64_t free;
    std::size_t expected;
  };
  const Case cases[] = {
      {0, 1},
      {1, 1},
      {150 * kMiB - 1, 1},
      {150 * kMiB, 1},
      {300 * kMiB - 1, 1},
      {300 * kMiB, 2},
      {450 * kMiB, 3},
      {1350 * kMiB, 9},
      {1500 * kMiB - 1, 9},
      {1500 * kMiB, 10},
      {1650 * kMiB, 10},
      {64ULL * 1024 * kMiB, 10},
      {std::numeric_limits<std::uint64_t>::max(), 10},
  };
  for (const auto& c : cases) EXPECT_EQ(concurrency_for_free_memory(c.free), c.expected) << c.free;
}

TEST(DiskTest, DiskDebugForm) {
  EXPECT_EQ((Disk{"/", 123}).debug(), "Disk { mount_point: \"/\", available_space: 123 }");
  // Quotes inside the mount point come out escaped, so the logged text stays unambiguous.
  EXPECT_EQ((Disk{"/Volumes/My \"Disk\"", 0}).debug(),
            "Disk { mount_point: \"/Volumes/My \\\"Disk\\\"\", available_space: 0 }");
}

TEST(DiskTest, ChoosesTheLongestMountPointThatHoldsTheInstallDirectory) {
  struct Case {
    std::string name;
    std::vector<Disk> disks;
    std::string install_directory;
    std::optional<std::uint64_t> expected;
  };
  // The space values are small distinct numbers that serve as labels: the value returned tells
  // which disk was chosen.
  const std::vector<Disk> mac = {{"/", 1}, {"/Volumes/Games", 2}, {"/Volumes/Data", 3}};
  // A mount point matches by whole path components, and the longest match wins.
  // "/Volumes/DataX/Games" starts with the text "/Volumes/Data", but the component there is
  // "DataX", so the root disk and its value 1 are expected. A relative install directory matches
  // nothing, even when a disk has the relative mount point "games".
  const Case cases[] = {
      {"volume over root", mac, "/Volumes/Games/Quillmere/live", 2},
      {"volume over root, listed first",
       {{"/Volumes/Games", 2}, {"/", 1}},
       "/Volumes/Games/live",
       2},
      {"the mount point itself", mac, "/Volumes/Games", 2},
      {"only the root holds it", mac, "/Users/me/Games/live", 1},
      {"text prefix is not a path prefix",
       {{"/", 1}, {"/Volumes/Data", 3}},
       "/Volumes/DataX/Games",
       1},
      {"longer mount point elsewhere",
       {{"/Volumes/Games/Other", 4}, {"/", 1}},
       "/Volumes/Games/live",
       1},
      {"first of equal length wins", {{"/", 1}, {"/data", 5}, {"/data", 6}}, "/data/games", 5},
      {"repeated separators and dots", mac, "/Volumes//Games/./live", 2},
      {"mount point with a trailing slash",
       {{"/", 1}, {"/Volumes/Games/", 7}},
       "/Volumes/Games/live",
       7},
      {"empty mount point never", {{"", 9}}, "/Volumes/Games/live", std::nullopt},
      {"empty mount point beside root", {{"", 9}, {"/", 1}}, "/live", 1},
      {"relative install directory", mac, "games/live", std::nullopt},
      {"relative install directory, relative mount", {{"games", 8}}, "games/live", std::nullopt},
      {"no disks", {}, "/Volumes/Games/live", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(available_space_for(c.disks, c.install_directory), c.expected) << c.name;
  }
}

TEST(DiskTest, LogsTheChosenDiskOrItsAbsence) {
  {
    // Each block has its own capture, so the second comparison sees only the line of its own call.
    Capture capture(Level::Debug);
    (void)available_space_for({{"/", 1}, {"/Volumes/Games", 2}}, "/Volumes/Games/live");
    EXPECT_THAT(capture.messages(kGameLogTarget),
                ElementsAre("Disk to install at: Some(Disk { mount_point: \"/Volumes/Games\", "
                            "available_space: 2 })"));
  }
  {
    Capture capture(Level::Debug);
    (void)available_space_for({{"/", 1}}, "relative/live");
    EXPECT_THAT(capture.messages(kGameLogTarget), ElementsAre("Disk to install at: None"));
  }
}

TEST(DiskTest, WorkedExampleStepsDownToOne) {
  Capture capture(Level::Debug);
  // The uncompressed sizes add up to 7000. Limits 4, 3 and 2 each cover both downloads, 2500 +
  // 1500 = 4000, and need 11000, more than the 10000 available. Limit 1 counts only the biggest
  // download, 2500, and its 9500 fits.
  auto result = Game::check_disk_space({sized(4000, 2500), sized(3000, 1500)}, 10000, 4);
  ASSERT_TRUE(result.ok()) << result.error().debug();
  EXPECT_EQ(*result, 1u);

  std::vector<std::string> expected;
  for (std::size_t mc : {4, 3, 2}) {
    for (auto& line : figures(10000, mc, 7000, 4000, 11000)) expected.push_back(line);
    expected.push_back(kNoSpaceWarn);
  }
  for (auto& line : figures(10000, 1, 7000, 2500, 9500)) expected.push_back(line);
  // The whole log is compared in order, so each warning has to follow the five figures of the
  // limit it rejects.
  EXPECT_EQ(capture.messages(kGameLogTarget), expected);
  EXPECT_EQ(messages_at(capture, Level::Warn), std::vector<std::string>(3, kNoSpaceWarn));
}

TEST(DiskTest, SpaceCheckCases) {
  struct Case {
    std::string name;
    std::vector<GameFile> files;
    std::optional<std::uint64_t> available;
    std::size_t mc;
    std::size_t expected;
    std::vector<std::string> first_figures;  // the Debug lines of the first value tried
    std::size_t warns;
  };
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // Required space is the sum of all uncompressed sizes plus the biggest compressed sizes, as many
  // as the limit. In the second case limit 2 needs 4010 + 2510 = 6520 and fails against 6510,
  // while limit 1 needs 4010 + 2500 = 6510 and passes, since equal is enough. For the saturated
  // case both the requirement and the clamped free space end at the signed maximum, so they are
  // equal too.
  const Case cases[] = {
      {"free space equal to required passes",
       {sized(4000, 2500)},
       6500,
       1,
       1,
       figures(6500, 1, 4000, 2500, 6500),
       0},
      {"short for two, enough for one",
       {sized(4000, 2500), sized(10, 10)},
       6510,
       2,
       1,
       figures(6510, 2, 4010, 2510, 6520),
       1},
      {"fewer files than mc sums them all",
       {sized(4000, 2500), sized(3000, 1500)},
       100000,
       10,
       10,
       figures(100000, 10, 7000, 4000, 11000),
       0},
      {"biggest downloads first",
       {sized(1, 10), sized(1, 30), sized(1, 20)},
       1000,
       2,
       2,
       figures(1000, 2, 3, 50, 53),
       0},
      {"a file without sizes counts 0",
       {sized(std::nullopt, std::nullopt)},
       0,
       5,
       5,
       figures(0, 5, 0, 0, 0),
       0},
      {"only the compressed size: both sums use it",
       {sized(std::nullopt, 700)},
       1400,
       1,
       1,
       figures(1400, 1, 700, 700, 1400),
       0},
      {"only the uncompressed size: both sums use it",
       {sized(700, std::nullopt)},
       1400,
       1,
       1,
       figures(1400, 1, 700, 700, 1400),
       0},
      // A present negative size is 0; it does not fall back to the other field.
      {"negative sizes count as 0",
       {sized(-5000, 100), sized(200, -7)},
       500,
       3,
       3,
       figures(500, 3, 200, 100, 300),
       0},
      {"no files", {}, 0, 4, 4, figures(0, 4, 0, 0, 0), 0},
      // Free space beyond the signed range is clamped, not wrapped to a negative number.
      {"free space above the signed range",
       {sized(10, 10)},
       huge,
       3,
       3,
       figures(huge, 3, 10, 10, 20),
       0},
      {"saturated sums fit only the clamped maximum",
       {sized(kMax64, kMax64), sized(kMax64, 1)},
       huge,
       2,
       2,
       figures(huge, 2, kMax64, kMax64, kMax64),
       0},
      {"a limit of 0 is tried as 1", {sized(10, 10)}, 100, 0, 1, figures(100, 1, 10, 10, 20), 0},
  };
  for (const auto& c : cases) {
    Capture capture(Level::Debug);
    auto result = Game::check_disk_space(c.files, c.available, c.mc);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().debug();
    EXPECT_EQ(*result, c.expected) << c.name;
    auto messages = capture.messages(kGameLogTarget);
    // Stops here if there are fewer than five lines, because the range built next would otherwise
    // run past the end.
    ASSERT_GE(messages.size(), 5u) << c.name;
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 5), c.first_figures)
        << c.name;
    EXPECT_EQ(messages_at(capture, Level::Warn).size(), c.warns) << c.name;
    // Every limit tried writes five figures, and every step down adds one warning. With one step
    // down that is 5 * 2 + 1 = 11 lines.
    EXPECT_EQ(messages.size(), 5 * (c.warns + 1) + c.warns) << c.name;
  }
}

TEST(DiskTest, NotEnoughSpaceEvenForOneFile) {
  struct Case {
    std::string name;
    std::vector<GameFile> files;
    std::uint64_t available;
    std::size_t mc;
  };
  // Each amount is one byte short of what limit 1 needs: 6500 for the first case, 7000 + 2500 =
  // 9500 for the second, and the saturated maximum for the third.
  const Case cases[] = {
      {"mc 1", {sized(4000, 2500)}, 6499, 1},
      {"from 3", {sized(4000, 2500), sized(3000, 1500)}, 9499, 3},
      {"saturated sums",
       {sized(kMax64, 1), sized(kMax64, 1)},
       static_cast<std::uint64_t>(kMax64) - 1,
       1},
  };
  for (const auto& c : cases) {
    Capture capture(Level::Debug);
    auto result = Game::check_disk_space(c.files, c.available, c.mc);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().code, ErrorCode::DiskNotEnoughSpace) << c.name;
    EXPECT_EQ(result.error().error.chain(), std::vector<std::string>{"Not enough disk space"})
        << c.name;
    // One decreasing Warn line per step down, none for the last value tried.
    EXPECT_EQ(messages_at(capture, Level::Warn), std::vector<std::string>(c.mc - 1, kNoSpaceWarn))
        << c.name;
    auto messages = capture.messages(kGameLogTarget);
    ASSERT_FALSE(messages.empty()) << c.name;
    // The last line is a figure and not a warning, because at limit 1 there is nothing left to
    // decrease.
    EXPECT_THAT(messages.back(), ::testing::StartsWith("Required space: ")) << c.name;
  }
}

TEST(DiskTest, UnknownFreeSpaceForcesOneWithOnlyTheWarnLine) {
  Capture capture(Level::Debug);
  // The file's size is the largest possible, yet the call succeeds: without a known amount of free
  // space nothing is summed or compared, and no figures are logged.
  auto result = Game::check_disk_space({sized(kMax64, kMax64)}, std::nullopt, 7);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 1u);
  EXPECT_THAT(capture.messages(kGameLogTarget), ElementsAre(kUnknownWarn));
  EXPECT_EQ(messages_at(capture, Level::Warn).size(), 1u);
}

TEST(DiskTest, RelativeInstallDirectoryOnTheRealSystemFallsBackToOne) {
  Game game;
  // No mount point holds a relative path, so the answer is the same whatever disks the machine
  // has.
  game.config.install_directory = "games/live";
  Capture capture(Level::Debug);
  auto available = game.disc_available_space();
  EXPECT_EQ(available, std::nullopt);
  auto result = Game::check_disk_space({sized(1, 1)}, available, 4);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 1u);
  EXPECT_THAT(capture.messages(kGameLogTarget),
              ElementsAre("Disk to install at: None", kUnknownWarn));
}

// The thin shell over the system query, once for real.
TEST(DiskTest, RealQueryMatchesStatvfsForATemporaryDirectory) {
  fileherd::testing::TempDir temp;
  const fs::path& dir = temp.path();
  Game game;
  game.config.install_directory = dir / "live";  // need not exist yet

  Capture capture(Level::Debug);
  auto available = game.disc_available_space();
  struct statvfs info {};
  // The query uses the existing parent, since statvfs fails on a path that is not there and "live"
  // has not been created.
  ASSERT_EQ(::statvfs(dir.c_str(), &info), 0);
  ASSERT_TRUE(available.has_value());
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so the product is
  // in bytes.
  const std::uint64_t expected = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  // Both values are unsigned, so the smaller is subtracted from the larger to keep the difference
  // from wrapping.
  const std::uint64_t drift = *available > expected ? *available - expected : expected - *available;
  // Other processes may write to the disk between the two queries, so an exact match cannot be
  // required.
  EXPECT_LE(drift, 64 * kMiB) << *available << " vs " << expected;
  auto messages = capture.messages(kGameLogTarget);
  ASSERT_EQ(messages.size(), 1u);
  // Only the start of the line is fixed, as the mount point and the space depend on the machine.
  EXPECT_THAT(messages[0],
              ::testing::StartsWith("Disk to install at: Some(Disk { mount_point: \"/"));
}

TEST(DiskTest, RealMaxConcurrencyIsWithinBounds) {
  // The result depends on the memory free at this moment, so only the bounds can be checked.
  std::size_t mc = Game::max_concurrency();
  EXPECT_GE(mc, 1u);
  EXPECT_LE(mc, 10u);
}

}  // namespace
}  // namespace fileherd
