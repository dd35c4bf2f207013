// Which changed files get a patch: those that fileherd's planner pairs with their own installed
// file by path.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "patches.hpp"
#include "records/game_file.hpp"

namespace fileherd::publish {
namespace {

GameFile full(std::string path, std::string destination, std::int64_t crc) {
  GameFile file;
  file.path = path;
  file.destination = destination;
  file.uncompress = path.size() > 4 && path.substr(path.size() - 4) == ".zip";
  file.uncompressed_crc32 = crc;
  file.uncompressed_size = 100;
  return file;
}

// The diff tool's time limit grows with the pair, so a large file is never cut short by a limit
// made for small ones; a chosen limit holds for every pair.
TEST(PublishPatches, TimeLimitProportionalToThePairUnlessChosen) {
  using std::chrono::seconds;
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  struct Case {
    std::uint64_t old_size, new_size;
    seconds chosen, expected;
  };
  for (const Case& c :
       {Case{0, 0, seconds(0), seconds(62)}, Case{100 * kMiB, 100 * kMiB, seconds(0), seconds(462)},
        Case{4096 * kMiB, 1, seconds(0), seconds(60 + 2 * 4097)},
        Case{100 * kMiB, 100 * kMiB, seconds(5), seconds(5)}})
    EXPECT_EQ(patch_time_limit(c.old_size, c.new_size, c.chosen), c.expected)
        << c.old_size << " " << c.new_size << " " << c.chosen.count();
}

TEST(PublishPatches, ChangedFilesPairedByTheirPath) {
  PublishedVersion old;
  old.version = "1.0";
  old.manifest.files = {
      full("/data/level1.bin.zip", "/data/level1.bin", 1),
      full("/data/same.bin.zip", "/data/same.bin", 2),
      full("/a/twin.bin.zip", "/a/twin.bin", 3),
      full("/b/twin.bin.zip", "/b/twin.bin", 4),
      full("/other/shadow.bin.zip", "/other/shadow.bin", 5),  // first of the name
      full("/data/shadow.bin.zip", "/data/shadow.bin", 6),
      full("/data/form.bin", "/data/form.bin", 7),  // plain then, an archive now: other name
      full("/tools/run.sh.zip", "/tools/run.sh", 8),
      full("/tools/go.sh.zip", "/tools/go.sh", 9),
      full("/doc/readme.txt", "/doc/readme.txt", 10),
      full("/doc/readme.md", "/doc/readme.md", 11),
  };
  index_records(old);
  GameFile go = full("/tools/go.sh.zip", "/tools/go.sh", 19);
  go.mode = 0755;
  const std::vector<GameFile> files = {
      full("/data/level1.bin.zip", "/data/level1.bin", 11),  // changed: a patch
      full("/data/same.bin.zip", "/data/same.bin", 2),       // unchanged
      full("/a/twin.bin.zip", "/a/twin.bin", 13),            // one name, two files
      full("/b/twin.bin.zip", "/b/twin.bin", 14),
      full("/data/shadow.bin.zip", "/data/shadow.bin", 16),
      full("/data/form.bin.zip", "/data/form.bin", 17),
      full("/tools/run.sh.zip", "/tools/run.sh", 18),      // an executable without its mode: none
      go,                                                  // with it: a patch
      full("/data/fresh.bin.zip", "/data/fresh.bin", 20),  // not in the old version
      full("/doc/readme.txt", "/doc/readme.txt", 21),      // one path less extension, two files
      full("/doc/readme.md", "/doc/readme.md", 22),
  };
  const auto plans = plan_patches(files, old, {"/tools/run.sh", "/tools/go.sh"});
  std::vector<std::string> planned;
  for (const PatchPlan& plan : plans) {
    planned.push_back(plan.path + " " + std::to_string(*plan.old_record.uncompressed_crc32) + "->" +
                      std::to_string(*plan.new_record.uncompressed_crc32));
    // A patch that earlier fileherds would pair by name pairs with its own file there too; the
    // others name no file they know: the whole path, extension and all.
    const std::string patch_path = "/patches/1.0/" + plan.path + ".diff.zip";
    const std::string name = records::get_file_name_without_extension(patch_path, 2);
    if (plan.path == records::pairing_path(plan.new_record.path)) {
      EXPECT_EQ(name, records::get_file_name_without_extension(plan.new_record.path, 1));
    } else {
      for (const GameFile& file : files)
        EXPECT_NE(name, records::get_file_name_without_extension(file.path, 1)) << plan.path;
    }
  }
  EXPECT_EQ(planned, (std::vector<std::string>{"data/level1.bin 1->11", "a/twin.bin.zip 3->13",
                                               "b/twin.bin.zip 4->14", "data/shadow.bin.zip 6->16",
                                               "data/form.bin.zip 7->17", "tools/go.sh.zip 9->19",
                                               "doc/readme.txt 10->21", "doc/readme.md 11->22"}));
}

}  // namespace
}  // namespace fileherd::publish
