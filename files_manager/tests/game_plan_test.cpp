// The planners get_files_to_install and get_files_to_update (client/game_plan).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "game.hpp"
#include "platform/log.hpp"
#include "test_support.hpp"

namespace fileherd {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kHelloCrc = 907060870;  // CRC-32 of "hello"
constexpr std::int64_t kWorldCrc = 980881731;  // CRC-32 of "world"

class PlannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    config_.game_directory = root_.string();
    config_.game_client_variant = "client";
    config_.install_directory = root_ / "client";
    config_.temp_directory = root_ / "client/temp";
    fs::create_directories(config_.temp_directory);
    local_.manifest = std::map<std::string, ManifestEntry>{{"client", {"client", "2.4.1_ab12"}}};
  }

  void install(const std::string& relative, std::string_view data) {
    fs::path p = config_.install_directory / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }

  static GameFile full(std::string path, std::string destination, std::optional<std::int64_t> crc) {
    GameFile f;
    f.path = path;
    f.destination = destination;
    f.uncompressed_crc32 = crc;
    f.uncompressed_size = 5;
    return f;
  }
  static GameFile patch(std::string path, std::string destination, Action action = Action::Patch) {
    GameFile f = full(std::move(path), std::move(destination), 1);
    f.action = action;
    return f;
  }

  static std::vector<std::string> paths(const std::vector<GameFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files)
      out.push_back(f.path.str() + (f.target ? " -> " + f.target->path.str() : ""));
    return out;
  }

  fileherd::testing::TempDir dir_;
  fs::path root_;
  Config config_;
  LocalManifest local_;
  RemoteManifest remote_;
  std::optional<RemoteManifest> previous_;
  const GetFilesToProcess planner_{config_, local_, remote_, previous_, {}};
};

TEST_F(PlannerTest, EmptyManifestStartsNothing) {
  platform::log::Capture capture(platform::log::Level::Trace);
  auto files = planner_.get_files_to_install(4);
  ASSERT_TRUE(files.ok());
  EXPECT_TRUE(files->empty());
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(PlannerTest, WhichFilesAreNeeded) {
  install("data/ok.bin", "hello");
  install("data/bad.bin", "hellx");
  GameFile win = full("/win.bin", "/win.bin", 1), osx_lower = full("/osx.bin", "/osx.bin", 1);
  win.os = "WIN";
  osx_lower.os = "osx";
  GameFile for_osx = full("/mac.bin", "/mac.bin", 1), deleted = full("/gone.bin", "/gone.bin", 1);
  for_osx.os = "OSX";
  deleted.action = Action::Delete;
  GameFile no_crc = full("/nocrc.bin", "/nocrc.bin", std::nullopt);
  remote_.files = {
      full("/data/ok.bin", "/data/ok.bin", kHelloCrc),    // matches, no archive kept
      full("/data/bad.bin", "/data/bad.bin", kHelloCrc),  // damaged
      full("/data/missing.bin", "/data/missing.bin", 1), win, osx_lower, for_osx, deleted, no_crc,
      full("/evil.bin", "/../evil.bin", kHelloCrc)};
  platform::log::Capture capture(platform::log::Level::Info);
  auto files = planner_.get_files_to_install(1);
  ASSERT_TRUE(files.ok());
  // Limit 1: completion order is manifest order.
  EXPECT_EQ(paths(*files), (std::vector<std::string>{"/data/bad.bin", "/data/missing.bin",
                                                     "/mac.bin", "/nocrc.bin", "/evil.bin"}));
  auto lines = capture.messages("fileherd::task_runner");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Prepare progress: 100.00%");

  // Every run lists a record without any CRC again.
  auto again = planner_.get_files_to_install(3);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 5u);
}

TEST_F(PlannerTest, UpdatePairsNeededFilesWithPatches) {
  install("data/a.bin", "hello");     // the installed 2.4.1 file, unchanged
  install("data/b.bin", "modified");  // changed locally: no patch
  install("data/c.bin", "hello");     // no previous record with a CRC
  install("other/a.bin", "hello");
  remote_.files = {full("/data/a.bin.zip", "/data/a.bin", kWorldCrc),
                   full("/data/b.bin.zip", "/data/b.bin", kWorldCrc),
                   full("/data/c.bin.zip", "/data/c.bin", kWorldCrc),
                   full("/data/d.bin.zip", "/data/d.bin", kWorldCrc),  // no patch at all
                   full("/other/a.bin.zip", "/other/a.bin", kWorldCrc),
                   full("/data/ok.bin.zip", "/data/ok.bin", kHelloCrc)};
  install("data/ok.bin", "hello");  // already correct: never in the batch, patch or not
  GameFile own_target = patch("/p/2.4.1/a.bin.diff.zip", "/data/a.bin");
  own_target.target = std::make_shared<const GameFile>(full("/bogus", "/bogus", 1));
  remote_.patches = {Patch{"2.4.1_ab12", {patch("/p/wrong/a.bin.diff.zip", "/data/a.bin")}},
                     Patch{"2.4.1",
                           {patch("/p/2.4.1/b.bin.diff.zip", "/data/b.bin", Action::Install),
                            own_target, patch("/p/2.4.1/b.bin.diff.zip", "/data/b.bin"),
                            patch("/p/2.4.1/c.bin.diff.zip", "/data/c.bin"),
                            patch("/p/2.4.1/ok.bin.diff.zip", "/data/ok.bin"),
                            patch("/p/2.4.1/d.bin.diff.zip", "/data/d.bin", Action::Delete)}},
                     Patch{"2.4.1", {patch("/p/second/d.bin.diff.zip", "/data/d.bin")}}};
  RemoteManifest previous;
  previous.files = {full("/data/a.bin.zip", "/data/a.bin", kHelloCrc),
                    full("/data/b.bin.zip", "/data/b.bin", kHelloCrc),
                    full("/data/c.bin.zip", "/data/c.bin", std::nullopt)};
  previous_ = previous;

  platform::log::Capture capture(platform::log::Level::Debug);
  auto files = planner_.get_files_to_update(1);
  ASSERT_TRUE(files.ok());
  // Both full records named a.bin pair with the first patch of that name, whose own target is
  // replaced by the needed record.
  EXPECT_EQ(paths(*files),
            (std::vector<std::string>{"/p/2.4.1/a.bin.diff.zip -> /data/a.bin.zip",
                                      "/data/b.bin.zip", "/data/c.bin.zip", "/data/d.bin.zip",
                                      "/p/2.4.1/a.bin.diff.zip -> /other/a.bin.zip"}));
  auto game_lines = capture.messages("fileherd::game");
  EXPECT_EQ(game_lines, (std::vector<std::string>{"Looking for files to update",
                                                  "Looking for files to update - done"}));

  // Without a previous manifest no patch is used.
  previous_.reset();
  auto plain = planner_.get_files_to_update(2);
  ASSERT_TRUE(plain.ok());
  for (const auto& f : *plain) EXPECT_FALSE(f.target) << f.path;
  EXPECT_EQ(plain->size(), 5u);
}

TEST_F(PlannerTest, PatchesPairByPathBeforeName) {
  for (const char* file :
       {"a/x.bin", "b/x.bin", "c/x.bin", "d/y.bin", "e/z.bin", "top.bin", "f/w.bin", "g/v.txt"})
    install(file, "hello");
  for (const char* file : {"a/x.bin", "b/x.bin", "c/x.bin", "d/y.bin", "e/z.bin", "top.bin"})
    remote_.files.push_back(
        full("/" + std::string(file) + ".zip", "/" + std::string(file), kWorldCrc));
  remote_.files.push_back(full("/f/w.bin.zip", "/f/w.bin", kWorldCrc));
  remote_.files.push_back(full("/g/v.txt", "/g/v.txt", kWorldCrc));
  remote_.patches = {Patch{"2.4.1",
                           {patch("/patches/2.4.1/b/x.bin.diff.zip", "/b/x.bin"),
                            patch("/patches/2.4.1/a/x.bin.diff.zip", "/a/x.bin"),
                            patch("/patches/2.4.1/y.bin.diff.zip", "/d/y.bin"),
                            patch("/patches/2.4.1/e/z.bin.diff.zip", "/e/z.bin"),
                            patch("/patches/2.4.1/top.bin.diff.zip", "/top.bin"),
                            // Named by the whole path, extension and all.
                            patch("/patches/2.4.1/f/w.bin.zip.diff.zip", "/f/w.bin"),
                            patch("/patches/2.4.1/g/v.txt.diff.patch", "/g/v.txt")}}};
  RemoteManifest previous;
  for (const char* file : {"a/x.bin", "b/x.bin", "c/x.bin", "d/y.bin", "top.bin", "f/w.bin"})
    previous.files.push_back(
        full("/" + std::string(file) + ".zip", "/" + std::string(file), kHelloCrc));
  previous.files.push_back(full("/g/v.txt", "/g/v.txt", kHelloCrc));
  previous.files.push_back(full("/e/z.bin.zip", "/elsewhere/z.bin", kHelloCrc));
  previous_ = previous;

  auto files = planner_.get_files_to_update(1);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(paths(*files),
            (std::vector<std::string>{
                // Repeated names each get the patch at their own path, whatever the list order.
                "/patches/2.4.1/a/x.bin.diff.zip -> /a/x.bin.zip",
                "/patches/2.4.1/b/x.bin.diff.zip -> /b/x.bin.zip",
                // No patch names c/x.bin, and the ones of its name belong to other files.
                "/c/x.bin.zip",
                // A flat patch folder pairs by name, as it always did.
                "/patches/2.4.1/y.bin.diff.zip -> /d/y.bin.zip",
                // Paired by path, but the previous version had no file at its destination.
                "/e/z.bin.zip",
                // A flat patch of a file at the top names its path.
                "/patches/2.4.1/top.bin.diff.zip -> /top.bin.zip",
                "/patches/2.4.1/f/w.bin.zip.diff.zip -> /f/w.bin.zip",
                "/patches/2.4.1/g/v.txt.diff.patch -> /g/v.txt"}));
}

// An endpoint whose patches lie flat in their version's folder, one per name, plans as the name
// rule always did: both files of one name pair with the first patch of that name.
TEST_F(PlannerTest, FlatPatchFolderPlansByName) {
  install("data/a.bin", "hello");
  install("other/a.bin", "hello");
  remote_.files = {full("/data/a.bin.zip", "/data/a.bin", kWorldCrc),
                   full("/other/a.bin.zip", "/other/a.bin", kWorldCrc)};
  remote_.patches = {Patch{"2.4.1",
                           {patch("/patches/2.4.1/a.bin.diff.zip", "/data/a.bin"),
                            patch("/patches/2.4.1/a.bin.diff.patch", "/other/a.bin")}}};
  RemoteManifest previous;
  previous.files = {full("/data/a.bin.zip", "/data/a.bin", kHelloCrc),
                    full("/other/a.bin.zip", "/other/a.bin", kHelloCrc)};
  previous_ = previous;
  auto files = planner_.get_files_to_update(1);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(paths(*files),
            (std::vector<std::string>{"/patches/2.4.1/a.bin.diff.zip -> /data/a.bin.zip",
                                      "/patches/2.4.1/a.bin.diff.zip -> /other/a.bin.zip"}));
}

TEST_F(PlannerTest, ManyOldFilesCheckedInParallelKeepTheNeededFilesOrder) {
  RemoteManifest previous;
  std::vector<GameFile> patches;
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "/data/f" + std::to_string(i) + ".bin";
    // Every third old file was changed locally, every fifth record has no patch.
    install(name.substr(1), i % 3 == 0 ? "local" : "hello");
    remote_.files.push_back(full(name + ".zip", name, kWorldCrc));
    previous.files.push_back(full(name + ".zip", name, kHelloCrc));
    const std::string patch_path = "/p/2.4.1/f" + std::to_string(i) + ".bin.diff.zip";
    if (i % 5 != 0) patches.push_back(patch(patch_path, name));
    expected.push_back(i % 3 == 0 || i % 5 == 0 ? name + ".zip"
                                                : patch_path + " -> " + name + ".zip");
  }
  remote_.patches = {Patch{"2.4.1", patches}};
  previous_ = previous;
  // With limit 1 the needed files come in manifest order, so the result's order is known.
  auto one = planner_.get_files_to_update(1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(paths(*one), expected);
  // With more at once the needed files come in completion order; each still gets its pairing,
  // in that order.
  auto many = planner_.get_files_to_update(8);
  ASSERT_TRUE(many.ok());
  ASSERT_EQ(many->size(), expected.size());
  for (const GameFile& f : *many) {
    const GameFile& full_record = f.target ? *f.target : f;
    const int i = std::stoi(full_record.destination.str().substr(7));
    EXPECT_EQ(paths({f}).front(), expected[i]) << i;
  }
}

// Each lane looks its files up from their folder, kept open from one file to the next; the
// answers are those of a lookup of the whole path: a folder reached through a link is followed,
// a link, a FIFO or a folder at a file's own place is never read, a folder that is not there holds
// nothing, and a destination that ends in no plain name is looked up whole.
TEST_F(PlannerTest, FilesInTheirFoldersAreJudgedAsByTheirWholePaths) {
  const fs::path base = config_.install_directory;
  install("a/one.bin", "hello");
  install("a/two.bin", "hellx");
  install("b/c/three.bin", "hello");
  install("top.bin", "hello");
  install("real/linked.bin", "hello");
  install("a/sub/x.bin", "hello");
  install("a/run.bin", "hello");
  fs::permissions(base / "a/run.bin", fs::perms(0644));
  fs::create_directory_symlink("real", base / "via");
  fs::create_symlink(base / "a/one.bin", base / "a/link.bin");
  ASSERT_EQ(::mkfifo((base / "a/fifo.bin").c_str(), 0644), 0);
  GameFile executable = full("/run", "/a/run.bin", kHelloCrc);
  executable.mode = 0755;
  struct Case {
    GameFile record;
    bool needed;
  };
  const std::vector<Case> cases = {
      {full("/one", "/a/one.bin", kHelloCrc), false},
      {full("/two", "/a/two.bin", kHelloCrc), true},           // damaged
      {full("/missing", "/a/missing.bin", kHelloCrc), true},   // not in an open folder
      {full("/three", "/b/c/three.bin", kHelloCrc), false},    // another folder
      {full("/nowhere1", "/nowhere/x.bin", kHelloCrc), true},  // no such folder
      {full("/nowhere2", "/nowhere/y.bin", kHelloCrc), true},  // ... twice in a row
      {full("/top", "top.bin", kHelloCrc), false},             // at the top, no leading "/"
      {full("/again", "/a/one.bin", kHelloCrc), false},        // back to an earlier folder
      {full("/doubled", "//a//one.bin", kHelloCrc), false},    // doubled slashes
      {full("/dot", "/a/./one.bin", kHelloCrc), false},        // a "." on the way
      {full("/via", "/via/linked.bin", kHelloCrc), false},     // a folder through a link
      {full("/link", "/a/link.bin", kHelloCrc), true},         // a link at the file's place
      {full("/fifo", "/a/fifo.bin", kHelloCrc), true},         // a FIFO: never read
      {full("/folder", "/a/sub", kHelloCrc), true},            // a folder at the file's place
      {full("/slash", "/a/sub/", kHelloCrc), true},            // no plain name at the end
      {full("/other", "/a/one.bin", kWorldCrc), true},         // the same file, another CRC
      {full("/asdir", "/a/one.bin/", kHelloCrc), true},        // a file named as a folder
      {full("/under", "/top.bin/x", kHelloCrc), true},         // a file taken for a folder
      {full("/nocrc", "/a/one.bin", 4294967296), true},        // no CRC-32 at all
      {executable, true},                                      // intact, its mode differs
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    remote_.files.push_back(c.record);
    if (c.needed) expected.push_back(c.record.path.str());
    // The oracle: the whole path looked up, as for one file alone.
    const bool intact = is_file_available(c.record, base, *c.record.uncompressed_crc32);
    EXPECT_EQ(intact, !c.needed || c.record.mode.has_value()) << c.record.path;
  }
  for (std::size_t limit : {1, 4}) {
    auto files = planner_.get_files_to_install(limit);
    ASSERT_TRUE(files.ok()) << limit;
    std::vector<std::string> listed = paths(*files);
    // Limit 1: completion order is manifest order.
    if (limit > 1) {
      std::sort(listed.begin(), listed.end());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(listed, expected) << limit;
    for (const GameFile& f : *files) EXPECT_EQ(f.mode_only, f.path == "/run") << f.path;
  }
}

}  // namespace
}  // namespace fileherd
