// Which changed files get a patch: those that fileherd's planner pairs with their own installed
// file by path.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "patches.hpp"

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

TEST(PublishPatches, ChangedFilesPairedByTheirPath) {
  PublishedVersion old;
  old.version = "1.0";
  old.manifest.files = {
      full("/data/level1.bin.zip", "/data/level1.bin", 1),
      full("/data/same.bin.zip", "/data/same.bin", 2),
      full("/a/twin.bin.zip", "/a/twin.bin", 3),
      full("/b/twin.bin.zip", "/b/twin.bin", 4),
      full("/other/shadow.bin.zip", "/other/shadow.bin", 5),  // first of the name: no matter
      full("/data/shadow.bin.zip", "/data/shadow.bin", 6),
      full("/data/form.bin", "/data/form.bin", 7),  // plain then, an archive now
      full("/tools/run.sh.zip", "/tools/run.sh", 8),
      full("/doc/readme.txt", "/doc/readme.txt", 9),
      full("/doc/readme.md", "/doc/readme.md", 10),
  };
  index_records(old);
  const std::vector<GameFile> files = {
      full("/data/level1.bin.zip", "/data/level1.bin", 11),  // changed: a patch
      full("/data/same.bin.zip", "/data/same.bin", 2),       // unchanged
      full("/a/twin.bin.zip", "/a/twin.bin", 13),            // one name, two files: two patches
      full("/b/twin.bin.zip", "/b/twin.bin", 14),
      full("/data/shadow.bin.zip", "/data/shadow.bin", 16),
      full("/data/form.bin.zip", "/data/form.bin", 17),
      full("/tools/run.sh.zip", "/tools/run.sh", 18),  // an executable keeps no mode when patched
      full("/data/fresh.bin.zip", "/data/fresh.bin", 19),  // not in the old version
      full("/doc/readme.txt", "/doc/readme.txt", 20),      // one pairing path, two files
      full("/doc/readme.md", "/doc/readme.md", 21),
  };
  const auto plans = plan_patches(files, old, {"/tools/run.sh"});
  std::vector<std::string> planned;
  for (const PatchPlan& plan : plans)
    planned.push_back(plan.path + " " + std::to_string(*plan.old_record.uncompressed_crc32) + "->" +
                      std::to_string(*plan.new_record.uncompressed_crc32));
  EXPECT_EQ(planned, (std::vector<std::string>{"data/level1.bin 1->11", "a/twin.bin 3->13",
                                               "b/twin.bin 4->14", "data/shadow.bin 6->16",
                                               "data/form.bin 7->17"}));
}

}  // namespace
}  // namespace fileherd::publish
