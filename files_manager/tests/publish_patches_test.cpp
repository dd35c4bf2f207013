// Which changed files get a patch: only those that fileherd's planner pairs with their own
// installed file by name.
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

TEST(PublishPatches, OnlyFilesThePlannerPairsExactly) {
  PublishedVersion old;
  old.version = "1.0";
  old.manifest.files = {
      full("/data/level1.bin.zip", "/data/level1.bin", 1),
      full("/data/same.bin.zip", "/data/same.bin", 2),
      full("/a/twin.bin.zip", "/a/twin.bin", 3),
      full("/b/twin.bin.zip", "/b/twin.bin", 4),
      full("/other/shadow.bin.zip", "/other/shadow.bin", 5),  // the planner finds this one first
      full("/data/shadow.bin.zip", "/data/shadow.bin", 6),
      full("/data/form.bin", "/data/form.bin", 7),  // plain then, an archive now: other name
      full("/tools/run.sh.zip", "/tools/run.sh", 8),
  };
  index_records(old);
  const std::vector<GameFile> files = {
      full("/data/level1.bin.zip", "/data/level1.bin", 11),  // changed: a patch
      full("/data/same.bin.zip", "/data/same.bin", 2),       // unchanged
      full("/a/twin.bin.zip", "/a/twin.bin", 13),            // one name, two files
      full("/b/twin.bin.zip", "/b/twin.bin", 14),
      full("/data/shadow.bin.zip", "/data/shadow.bin", 16),
      full("/data/form.bin.zip", "/data/form.bin", 17),
      full("/tools/run.sh.zip", "/tools/run.sh", 18),  // an executable keeps no mode when patched
      full("/data/fresh.bin.zip", "/data/fresh.bin", 19),  // not in the old version
  };
  const auto plans = plan_patches(files, old, {"/tools/run.sh"});
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].name, "level1.bin");
  EXPECT_EQ(plans[0].old_record.uncompressed_crc32, 1);
  EXPECT_EQ(plans[0].new_record.uncompressed_crc32, 11);
}

}  // namespace
}  // namespace fileherd::publish
