// The cleanup of orphaned files below PackFiles, against a real tree.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "game.hpp"
#include "platform/log.hpp"
#include "test_support.hpp"

namespace fileherd {
namespace {

namespace fs = std::filesystem;
using platform::log::Capture;
using platform::log::Level;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Runs Game::cleanup_orphaned_files on a real directory tree and checks both what is left on disk
// and what was logged. The fixture makes an install directory below a temporary base; a test then
// creates files, adds manifest records for the ones to keep, starts a log capture and runs the
// cleanup once. The capture has to start before the cleanup call, because the expected messages
// are read from it. Later tests put links, a FIFO, a plain file or an undeletable directory where
// the walk would meet them, and a guard class provides the deletion failures.
std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

// The install directory sits two levels below base_, which leaves room beside it for files that a
// cleanup must not reach. A fresh Game with an empty remote manifest is built for each test, so
// without a call to record() nothing is allowed to stay.
class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = base_ / "game" / "live";
    fs::create_directories(install_);
    game_.config.install_directory = install_;
  }

  // A file below the install directory (or anywhere, given an absolute path).
  fs::path file(const fs::path& relative) {
    // Relative paths land in the install tree. The link tests pass absolute paths below base_ to
    // place files outside it.
    fs::path p = relative.is_absolute() ? relative : install_ / relative;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is written and closed when this statement ends,
    // before any cleanup looks at it.
    std::ofstream(p) << "data";
    return p;
  }

  // The destination is stored exactly as given, since the tests depend on odd spellings such as
  // doubled slashes reaching the cleanup unchanged.
  void record(std::string destination, Action action = Action::Install) {
    GameFile f;
    f.action = action;
    f.path = "/" + destination;
    f.destination = destination;
    game_.remote_manifest.files.push_back(std::move(f));
  }

  // Returns messages in the order they were logged, from the game's log target only. The default
  // empty prefix matches every message of the level.
  std::vector<std::string> at(const Capture& capture, Level level, std::string_view prefix = "") {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
      if (r.level == level && r.target == kGameLogTarget && r.message.starts_with(prefix))
        out.push_back(r.message);
    return out;
  }

  std::string deleting(const fs::path& p) {
    return "Deleting orphaned file not in manifest: " + quoted(p);
  }

  fileherd::testing::TempDir base_;
  fs::path install_;
  Game game_;
};

TEST_F(CleanupTest, DeletesExactlyTheFilesBelowPackFilesThatNoRecordNames) {
  const fs::path keep = file("PackFiles/keep.pak");
  const fs::path deep = file("PackFiles/deep/a/b/c.pak");
  const fs::path dotted = file("PackFiles/sub/x.pak");
  const fs::path orphan = file("PackFiles/orphan.pak");
  const fs::path deep_orphan = file("PackFiles/deep/a/orphan.pak");
  // This file does have a manifest record, but one with Action::Delete, which does not put its
  // destination among the allowed files. It is therefore removed and logged like any orphan.
  const fs::path to_delete = file("PackFiles/delete-me.pak");
  // The record says Case.pak while the disk has case.pak. Names are compared as exact text, so the
  // file counts as an orphan.
  const fs::path case_differs = file("PackFiles/case.pak");
  const fs::path dot_dot = file("PackFiles/kept-by-dotdot.pak");
  const fs::path old_kept = file("PackFilesOld/a.pak");
  // No record names this file, yet it must survive: PackFilesOld shares only the leading text with
  // PackFiles and is not part of the walk.
  const fs::path old_orphan = file("PackFilesOld/b.pak");
  const fs::path outside = file("Other/loose.pak");
  const fs::path temp = file("temp/archive.zip");
  const fs::path top = file("readme.txt");
  fs::create_directories(install_ / "PackFiles" / "empty");

  record("/PackFiles/keep.pak");  // leading slashes go before the join
  record("PackFiles/deep/a/b/c.pak");
  record("PackFiles//sub/./x.pak");  // repeated separators and "." do not matter
  record("PackFiles/delete-me.pak", Action::Delete);
  record("PackFiles/Case.pak");                    // no case folding
  record("PackFiles/deep/../kept-by-dotdot.pak");  // ".." is not resolved
  record("PackFilesOld/a.pak");                    // a plain text prefix
  record("Other/orphan-record.pak");               // not below PackFiles: ignored
  record("readme.txt");

  Capture capture(Level::Debug);
  game_.cleanup_orphaned_files();

  for (const auto& p : {keep, deep, dotted, old_kept, old_orphan, outside, temp, top})
    EXPECT_TRUE(fs::exists(p)) << p;
  for (const auto& p : {orphan, deep_orphan, to_delete, case_differs, dot_dot})
    EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(install_ / "PackFiles" / "empty"));
  EXPECT_TRUE(fs::is_directory(install_ / "PackFiles" / "deep" / "a"));  // emptied dirs stay

  // The order of directory entries is unspecified, so the deletions are compared without regard to
  // order.
  EXPECT_THAT(
      at(capture, Level::Info),
      UnorderedElementsAreArray({deleting(orphan), deleting(deep_orphan), deleting(to_delete),
                                 deleting(case_differs), deleting(dot_dot)}));
  EXPECT_TRUE(at(capture, Level::Warn).empty());

  // An "Installed file" line is expected for all eight files met below PackFiles, whether kept or
  // deleted. The files in PackFilesOld, Other and temp must not appear, which shows that the walk
  // did not enter those directories.
  std::vector<std::string> installed;
  for (const auto& p : {keep, deep, dotted, orphan, deep_orphan, to_delete, case_differs, dot_dot})
    installed.push_back("Installed file: " + quoted(p));
  EXPECT_THAT(at(capture, Level::Debug, "Installed file: "), UnorderedElementsAreArray(installed));

  const std::string i = install_.string();
  // The list is ordered by its text and keeps each spelling: "/" sorts before "C", and "C" before
  // "d", so "PackFiles//sub" comes first. PackFilesOld/a.pak is listed because the filter is a
  // text prefix, while the Delete record and the two records outside that prefix are absent.
  EXPECT_THAT(
      at(capture, Level::Debug, "Allowed files from manifest "),
      ElementsAre("Allowed files from manifest {\"" + i + "/PackFiles//sub/./x.pak\", \"" + i +
                  "/PackFiles/Case.pak\", \"" + i + "/PackFiles/deep/../kept-by-dotdot.pak\", \"" +
                  i + "/PackFiles/deep/a/b/c.pak\", \"" + i + "/PackFiles/keep.pak\", \"" + i +
                  "/PackFilesOld/a.pak\"}"));

  auto messages = capture.messages(kGameLogTarget);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "Cleaning up orphaned files started");
  EXPECT_EQ(messages.back(), "Cleaning up orphaned files done");
}

TEST_F(CleanupTest, AFileIsReportedBeforeItIsDeleted) {
  const fs::path orphan = file("PackFiles/only.pak");
  Capture capture(Level::Debug);
  game_.cleanup_orphaned_files();
  // With a single file the walk order cannot vary, so the whole log can be compared line by line.
  // The deletion message precedes the attempt, which is why a failed deletion also leaves one.
  EXPECT_THAT(capture.messages(kGameLogTarget),
              ElementsAre("Cleaning up orphaned files started", "Allowed files from manifest {}",
                          "Installed file: " + quoted(orphan), deleting(orphan),
                          "Cleaning up orphaned files done"));
}

TEST_F(CleanupTest, SymbolicLinksBelowTheRootAreNeitherFollowedNorDeleted) {
  const fs::path target_file = file(base_ / "outside" / "target.pak");
  const fs::path outside_dir_file = file(base_ / "outside-dir" / "inner.pak");
  fs::create_directories(install_ / "PackFiles");
  const fs::path file_link = install_ / "PackFiles" / "file-link.pak";
  const fs::path dir_link = install_ / "PackFiles" / "dir-link";
  const fs::path dangling = install_ / "PackFiles" / "dangling.pak";
  fs::create_symlink(target_file, file_link);
  fs::create_directory_symlink(base_ / "outside-dir", dir_link);
  // The target does not exist, so fs::exists would report false for this link even while it is in
  // place. The check below therefore asks is_symlink, which looks at the link itself.
  fs::create_symlink(base_ / "nowhere", dangling);
  ASSERT_EQ(::mkfifo((install_ / "PackFiles" / "pipe").c_str(), 0600), 0);

  Capture capture(Level::Debug);
  game_.cleanup_orphaned_files();

  for (const auto& p : {file_link, dir_link, dangling, install_ / "PackFiles" / "pipe"})
    EXPECT_TRUE(fs::is_symlink(p) || fs::is_fifo(p)) << p;
  EXPECT_TRUE(fs::exists(target_file));
  EXPECT_TRUE(fs::exists(outside_dir_file));
  // Links and the FIFO are passed over before the manifest comparison: they are not even listed as
  // installed files, although no record allows them.
  EXPECT_TRUE(at(capture, Level::Debug, "Installed file: ").empty());
  EXPECT_TRUE(at(capture, Level::Info).empty());
}

TEST_F(CleanupTest, ARootThatIsASymbolicLinkIsNotFollowed) {
  // PackFiles is inside the install tree: a link there would lead the deletions outside it.
  const fs::path real = base_ / "real-packfiles";
  const fs::path orphan = file(real / "orphan.pak");
  const fs::path kept = file(real / "kept.pak");
  fs::create_directory_symlink(real, install_ / "PackFiles");
  // One file has a record and the other has none. Had the walk gone through the link, orphan.pak
  // would be gone, so its survival is the real proof here.
  record("PackFiles/kept.pak");

  Capture capture(Level::Debug);
  game_.cleanup_orphaned_files();

  EXPECT_TRUE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::is_symlink(install_ / "PackFiles"));
  EXPECT_THAT(at(capture, Level::Info), ElementsAre());
}

TEST_F(CleanupTest, MissingPackFilesWritesOnlyTheFrameLines) {
  const fs::path top = file("PackFilesOld/x.pak");
  record("PackFiles/a.pak");
  Capture capture(Level::Debug);
  game_.cleanup_orphaned_files();
  // The allowed list is built and logged even though there is no directory to walk.
  EXPECT_THAT(
      capture.messages(kGameLogTarget),
      ElementsAre("Cleaning up orphaned files started",
                  "Allowed files from manifest {\"" + install_.string() + "/PackFiles/a.pak\"}",
                  "Cleaning up orphaned files done"));
  EXPECT_TRUE(fs::exists(top));
}

TEST_F(CleanupTest, AFileNamedPackFilesIsNotAWalkRoot) {
  const fs::path not_a_dir = file("PackFiles");
  Capture capture(Level::Debug);
  game_.cleanup_orphaned_files();
  EXPECT_TRUE(fs::exists(not_a_dir));
  // The three lines are the start, the empty allowed list and the end. A fourth would mean that
  // the plain file had been treated as an installed file.
  EXPECT_EQ(capture.messages(kGameLogTarget).size(), 3u);
}

// Makes files in a directory undeletable for the life of the guard: as an ordinary user by taking
// away the directory's write permission, as root (who ignores permissions) with the immutable
// attribute. `errno_text` is the Warn line's rendering of the resulting error.
class Undeletable {
 public:
  // Removing a file needs write access to its directory, not to the file, so the guard acts on the
  // directory. If the change does not take effect, mode_ stays None and active() returns false.
  explicit Undeletable(fs::path dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      // Mode 0555 keeps read and search permission, so the walk can still list the files and fails
      // only when it removes them.
      if (::chmod(dir_.c_str(), 0555) == 0) {
        mode_ = Mode::Permissions;
        errno_text = "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }";
      }
      return;
    }
#if defined(FS_IOC_SETFLAGS)
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      // The bit is added to the flags just read, because the set call replaces the whole set.
      flags |= FS_IMMUTABLE_FL;
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) {
        mode_ = Mode::Immutable;
        errno_text = "Os { code: 1, kind: PermissionDenied, message: \"Operation not permitted\" }";
      }
    }
    ::close(fd);
#endif
  }
  // Undoes only what the constructor achieved, as recorded in mode_. The guard is a local of the
  // test body, so this runs before the fixture's members, including base_, are destroyed.
  ~Undeletable() {
    if (mode_ == Mode::Permissions) ::chmod(dir_.c_str(), 0755);
#if defined(FS_IOC_SETFLAGS)
    if (mode_ == Mode::Immutable) {
      int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    }
#endif
  }
  bool active() const { return mode_ != Mode::None; }
  std::string errno_text;

 private:
  enum class Mode { None, Permissions, Immutable };
  fs::path dir_;
  Mode mode_ = Mode::None;
};

TEST_F(CleanupTest, AFailedDeletionIsReportedAndTheWalkGoesOn) {
  const fs::path locked_dir = install_ / "PackFiles" / "locked";
  // These files have to exist before the guard is made, since afterwards nothing can be created in
  // that directory either.
  std::vector<fs::path> locked = {file("PackFiles/locked/one.pak"),
                                  file("PackFiles/locked/two.pak"),
                                  file("PackFiles/locked/three.pak")};
  // locked2 begins with the same text as locked but is a separate directory, so its file must
  // still be deleted.
  std::vector<fs::path> free = {file("PackFiles/a.pak"), file("PackFiles/z/b.pak"),
                                file("PackFiles/locked2/c.pak")};

  Undeletable guard(locked_dir);
  if (!guard.active())
    GTEST_SKIP()
        << "cannot make a file undeletable here: neither the directory's permissions nor the "
           "immutable attribute (FS_IOC_SETFLAGS) take effect";

  Capture capture(Level::Debug);
  game_.cleanup_orphaned_files();

  std::vector<std::string> warns;
  for (const auto& p : locked) {
    EXPECT_TRUE(fs::exists(p)) << p;
    warns.push_back("Failed to delete " + quoted(p) + ": " + guard.errno_text);
  }
  for (const auto& p : free) EXPECT_FALSE(fs::exists(p)) << p;
  // Every locked file fails on its own: the first failure ends neither the directory nor the walk.
  EXPECT_THAT(at(capture, Level::Warn), UnorderedElementsAreArray(warns));
  // Info lines announce attempts, not successes: three locked and three free files give six lines.
  EXPECT_EQ(at(capture, Level::Info).size(), locked.size() + free.size());
  EXPECT_EQ(capture.messages(kGameLogTarget).back(), "Cleaning up orphaned files done");
}

}  // namespace
}  // namespace fileherd
