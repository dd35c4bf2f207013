// platform/fs against real temporary directories.
#include "platform/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.hpp"
#include "test_support.hpp"

namespace fileherd {
namespace {

namespace fs = platform::fs;
using fs::Directory;
using fs::Fd;
using fs::Kind;

using fileherd::testing::read_file;
using fileherd::testing::TempDir;
using fileherd::testing::write_file;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(FsTest, ErrorsCarryTheSystemTextAndNumberThroughContext) {
  TempDir tmp;
  auto opened = fs::open(tmp / "missing", O_RDONLY);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "No such file or directory");
  EXPECT_EQ(opened.error().os_error(), ENOENT);
  // context() consumes the error and puts the new text in front, so chain() reads from the
  // outermost message to the cause. The errno number survives the wrapping.
  platform::Error outer = std::move(opened).error().context("Failed to open");
  EXPECT_THAT(outer.chain(), ElementsAre("Failed to open", "No such file or directory"));
  EXPECT_EQ(outer.os_error(), ENOENT);
  // An error made from text alone reports 0, which therefore means that no system call was behind
  // it.
  EXPECT_EQ(platform::Error("plain").os_error(), 0);
}

TEST(FsTest, WrittenBytesReadBackWhole) {
  TempDir tmp;
  const std::string text(200000, 'x');
  {
    auto file = fs::open(tmp / "f", O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_TRUE(file);
    ASSERT_TRUE(fs::write_all(file->get(), text));
    ASSERT_TRUE(fs::fsync(file->get()));
    // Closing explicitly lets the result be checked. Afterwards the Fd holds no descriptor, so
    // valid() is false.
    ASSERT_TRUE(file->close());
    EXPECT_FALSE(file->valid());
  }
  // O_CREAT together with O_EXCL refuses a path that exists, so the second open fails and the
  // bytes written above stay untouched for the read below.
  auto again = fs::open(tmp / "f", O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_error(), EEXIST);

  auto file = fs::open(tmp / "f", O_RDONLY);
  ASSERT_TRUE(file);
  auto content = fs::read_to_end(file->get());
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, text);
  // The caller did not ask for O_CLOEXEC, so fs::open must add it; the flag keeps the descriptor
  // from being inherited by a program started through exec.
  EXPECT_EQ(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(FsTest, ReadFullWaitsForTheRestAfterAShortRead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  // A pipe hands out what is there: the first read returns only the first piece.
  std::thread writer([fd = write_end.release()] {
    // The thread now owns the write end and closes it when the lambda returns. That close gives
    // the reader its end of stream; with the write end still open, the second read_full would wait
    // for more bytes.
    Fd owned(fd);
    ASSERT_TRUE(fs::write_all(owned.get(), std::string_view("abc")));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::write_all(owned.get(), std::string_view("defgh")));
  });
  std::vector<std::uint8_t> buffer(6);
  // Eight bytes come in all, "abc" and then "defgh". This call has to join 3 bytes of the first
  // piece with 3 of the second to fill its 6, which leaves "gh" for the next call.
  auto first = fs::read_full(read_end.get(), buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 6u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "abcdef");
  auto rest = fs::read_full(read_end.get(), buffer);
  writer.join();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 2u);  // short: the end of the stream
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 2), "gh");
}

TEST(FsTest, ReadingADirectoryIsAnError) {
  TempDir tmp;
  // Opening a directory read-only succeeds; it is the read that the system refuses, with EISDIR.
  auto dir = fs::open(tmp.path(), O_RDONLY);
  ASSERT_TRUE(dir);
  std::vector<std::uint8_t> buffer(16);
  auto n = fs::read_full(dir->get(), buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().os_error(), EISDIR);
}

TEST(FsTest, CreateDirectories) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  // The link dangles at first: "sub" appears when the case "sub/x" runs.
  ASSERT_EQ(::symlink("sub", (tmp / "link").c_str()), 0);
  struct Case {
    std::string path;
    std::string error;  // empty: succeeds and leaves a directory there
  };
  // The cases run in order in one directory and depend on it: "a/b/c" is repeated to meet an
  // existing path, and "link/y" needs the "sub" made by the case before it.
  for (const auto& c : std::vector<Case>{
           {"a/b/c", ""},
           {"a/b/c", ""},  // already there
           {"a/./d/../e/", ""},
           {"sub/x", ""},
           {"link/y", ""},  // a link to a directory is followed
           {"file", "Not a directory"},
           {"file/z", "Not a directory"},
       }) {
    auto made = fs::create_directories(tmp / c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(made) << c.path;
      auto st = fs::stat(tmp / c.path);
      ASSERT_TRUE(st) << c.path;
      EXPECT_TRUE(S_ISDIR(st->st_mode)) << c.path;
    } else {
      ASSERT_FALSE(made) << c.path;
      EXPECT_EQ(made.error().message(), c.error) << c.path;
    }
  }
  // The refused cases must not have replaced or emptied the file that stood in their way.
  EXPECT_EQ(read_file(tmp / "file"), "x");
}

TEST(FsTest, RenameUnlinkAndLinks) {
  TempDir tmp;
  write_file(tmp / "a", "1");
  write_file(tmp / "b", "2");
  // rename replaces an existing target, so "b" now holds "1" and "a" is gone. The same call again
  // therefore fails with ENOENT.
  ASSERT_TRUE(fs::rename(tmp / "a", tmp / "b"));
  EXPECT_EQ(read_file(tmp / "b"), "1");
  EXPECT_EQ(fs::rename(tmp / "a", tmp / "b").error().os_error(), ENOENT);

  ASSERT_EQ(::symlink("b", (tmp / "l").c_str()), 0);
  // lstat describes the link itself, while stat below follows it to the regular file.
  auto link = fs::lstat(tmp / "l");
  ASSERT_TRUE(link);
  EXPECT_TRUE(S_ISLNK(link->st_mode));
  auto target = fs::stat(tmp / "l");
  ASSERT_TRUE(target);
  EXPECT_TRUE(S_ISREG(target->st_mode));
  // read_link returns the text stored in the link, here the relative "b", and not a resolved path.
  auto text = fs::read_link(tmp / "l");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "b");

  ASSERT_TRUE(fs::unlink(tmp / "l"));  // the link goes, its target stays
  EXPECT_EQ(read_file(tmp / "b"), "1");
  EXPECT_EQ(fs::unlink(tmp / "l").error().os_error(), ENOENT);
  EXPECT_EQ(fs::unlink(tmp.path()).error().os_error(), EISDIR);
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// A copy shares nothing with its source: a change written into either, in place, leaves the
// other as it was (what a hard link cannot give). Whatever sat at the target is replaced, never
// written through; a link at the source is refused.
TEST(FsTest, CopyFileSharesNothingWithItsSource) {
  TempDir tmp;
  std::string text;
  for (std::uint64_t i = 0; text.size() < 3'000'000; ++i) text += std::to_string(i * 7919) + ",";
  write_file(tmp / "a", text);
  write_file(tmp / "elsewhere", "keep");
  ASSERT_EQ(::symlink("elsewhere", (tmp / "b").c_str()), 0);  // planted at the target
  auto copied = fs::copy_file(tmp / "a", tmp / "b", 0640);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(read_file(tmp / "b"), text);
  EXPECT_EQ(read_file(tmp / "elsewhere"), "keep");
  auto a = fs::lstat(tmp / "a"), b = fs::lstat(tmp / "b");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(S_ISREG(b->st_mode));
  EXPECT_NE(a->st_ino, b->st_ino);
  EXPECT_EQ(b->st_mode & 0777, 0640 & ~current_umask());
  for (const char* changed : {"a", "b"}) {
    auto file = fs::open(tmp / changed, O_WRONLY);
    ASSERT_TRUE(file);
    ASSERT_EQ(::pwrite(file->get(), changed, 1, 1000), 1);
  }
  const std::string a_text = read_file(tmp / "a"), b_text = read_file(tmp / "b");
  EXPECT_EQ(a_text[1000], 'a');
  EXPECT_EQ(b_text[1000], 'b');
  EXPECT_EQ(a_text.substr(1001), text.substr(1001));
  EXPECT_EQ(b_text.substr(1001), text.substr(1001));

  ASSERT_EQ(::symlink("a", (tmp / "link").c_str()), 0);
  EXPECT_FALSE(fs::copy_file(tmp / "link", tmp / "c"));
  write_file(tmp / "empty", "");
  ASSERT_TRUE(fs::copy_file(tmp / "empty", tmp / "d"));
  EXPECT_EQ(read_file(tmp / "d"), "");
}

TEST(FsTest, DirectoryListsEntriesWithTheirOwnKind) {
  TempDir tmp;
  write_file(tmp / "d/file", "x");
  ASSERT_TRUE(fs::create_directories(tmp / "d/sub"));
  ASSERT_EQ(::symlink("sub", (tmp / "d/link").c_str()), 0);

  auto dir = Directory::open_at(fs::kCurrentDirectory, tmp / "d", true);
  ASSERT_TRUE(dir);
  std::map<std::string, Kind> seen;
  while (auto entry = dir->next()) seen[entry->name] = entry->kind;
  // The link is reported as a link although it points to a directory. Comparing the whole map also
  // shows that "." and ".." are left out.
  EXPECT_EQ(seen, (std::map<std::string, Kind>{
                      {"file", Kind::Regular}, {"sub", Kind::Directory}, {"link", Kind::Link}}));

  // Relative to the open directory: the entry is removed there, and a link is not followed.
  ASSERT_TRUE(fs::unlink_at(dir->fd(), "file"));
  EXPECT_FALSE(fs::stat(tmp / "d/file"));
  EXPECT_TRUE(Directory::open_at(dir->fd(), "sub", false));
  EXPECT_FALSE(Directory::open_at(dir->fd(), "link", false));
  EXPECT_TRUE(Directory::open_at(dir->fd(), "link", true));
  auto missing = Directory::open_at(dir->fd(), "none", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST(FsTest, ReadAtKeepsTheOffsetAndTruncateCuts) {
  TempDir tmp;
  write_file(tmp / "f", "0123456789");
  auto file = fs::open(tmp / "f", O_RDWR);
  ASSERT_TRUE(file);
  std::vector<std::uint8_t> out(4);
  auto n = fs::read_at(file->get(), out, 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(*n)), "3456");
  n = fs::read_at(file->get(), out, 8);  // fewer than asked: the end of the file
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(lseek(file->get(), 0, SEEK_CUR), 0);
  ASSERT_TRUE(fs::truncate(file->get(), 5));
  EXPECT_EQ(read_file(tmp / "f"), "01234");
  auto bounded = fs::read_bounded(file->get(), 5);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->value_or("none"), "01234");
  ASSERT_EQ(lseek(file->get(), 0, SEEK_SET), 0);
  bounded = fs::read_bounded(file->get(), 4);  // one byte too many: none, however it is stored
  ASSERT_TRUE(bounded);
  EXPECT_FALSE(*bounded);
}

// A positioned write lands at its offset (past the end too) and leaves the file position; fstat
// and mkdir report as the system does.
TEST(FsTest, WriteAtFstatAndMkdir) {
  TempDir tmp;
  write_file(tmp / "f", "0123456789");
  auto file = fs::open(tmp / "f", O_RDWR);
  ASSERT_TRUE(file);
  ASSERT_TRUE(fs::write_all_at(file->get(), "ab", 2));
  ASSERT_TRUE(fs::write_all_at(file->get(), "z", 12));
  EXPECT_EQ(lseek(file->get(), 0, SEEK_CUR), 0);
  EXPECT_EQ(read_file(tmp / "f"), std::string("01ab456789\0\0z", 13));
  auto st = fs::fstat(file->get());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, 13);
  EXPECT_TRUE(S_ISREG(st->st_mode));
  EXPECT_EQ(fs::fstat(-1).error().os_error(), EBADF);
  auto read_only = fs::open(tmp / "f", O_RDONLY);
  ASSERT_TRUE(read_only);
  EXPECT_EQ(fs::write_all_at(read_only->get(), "x", 0).error().os_error(), EBADF);

  ASSERT_TRUE(fs::mkdir(tmp / "d", 0700));
  auto dir = fs::stat(tmp / "d");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(S_ISDIR(dir->st_mode));
  EXPECT_EQ(dir->st_mode & 0077, 0u);
  EXPECT_EQ(fs::mkdir(tmp / "d", 0700).error().message(), "File exists");
  EXPECT_EQ(fs::mkdir(tmp / "no" / "d", 0700).error().os_error(), ENOENT);
}

// A tree is removed whole, and nothing a link in it points to: not a linked file, not a linked
// directory's contents.
TEST(FsTest, RemoveTreeNeverFollowsALink) {
  TempDir tmp;
  write_file(tmp / "outside" / "keep.txt", "keep");
  write_file(tmp / "tree" / "a" / "b" / "c.txt", "x");
  std::filesystem::create_directory_symlink(tmp / "outside", tmp / "tree" / "a" / "dir-link");
  std::filesystem::create_symlink(tmp / "outside" / "keep.txt", tmp / "tree" / "file-link");
  ASSERT_TRUE(fs::remove_tree(fs::kCurrentDirectory, tmp / "tree"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "tree"));
  EXPECT_EQ(read_file(tmp / "outside" / "keep.txt"), "keep");
  std::filesystem::create_directory_symlink(tmp / "outside", tmp / "linked");
  ASSERT_TRUE(fs::remove_tree(fs::kCurrentDirectory, tmp / "linked"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp / "linked")));
  EXPECT_EQ(read_file(tmp / "outside" / "keep.txt"), "keep");
  auto missing = fs::remove_tree(fs::kCurrentDirectory, tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}

// Both ways of resolving beneath a root, the system's single call and the walk a kernel without
// it gets, make the same directories and refuse a link at any component, naming it.
TEST(FsTest, TreeStepsResolveBeneathTheRootWithoutFollowingLinks) {
  for (auto resolution : {fs::Tree::Resolution::System, fs::Tree::Resolution::Walk}) {
    const bool walk = resolution == fs::Tree::Resolution::Walk;
    TempDir tmp;
    const auto root = tmp / "root";
    write_file(tmp / "outside" / "keep.txt", "keep");
    write_file(root / "file", "a file where a directory should be");
    std::filesystem::create_directories(root / "a");
    std::filesystem::create_directory_symlink(tmp / "outside", root / "a" / "link");
    auto tree = fs::Tree::open(root, false, resolution);
    ASSERT_TRUE(tree) << walk;

    auto made = tree->directory(root / "a" / "b" / "c", true);
    ASSERT_TRUE(made) << walk;
    EXPECT_TRUE(std::filesystem::is_directory(root / "a" / "b" / "c")) << walk;
    struct Case {
      std::filesystem::path path;
      std::vector<std::string> chain;
    };
    for (const Case& c : {
             Case{root / "a" / "link",
                  {"Symbolic link in the path: " + platform::text::debug(root / "a" / "link")}},
             Case{root / "a" / "link" / "deeper",
                  {"Symbolic link in the path: " + platform::text::debug(root / "a" / "link")}},
             Case{root / "file" / "x", {"Not a directory"}},
             Case{root / ".." / "outside", {"Not below the tree"}},
             Case{tmp / "outside", {"Not below the tree"}},
         }) {
      auto dir = tree->directory(c.path, true);
      ASSERT_FALSE(dir) << c.path << walk;
      EXPECT_EQ(dir.error().chain(), c.chain) << c.path << walk;
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "outside" / "deeper")) << walk;

    // The steps themselves: a rename into a directory made on the way, an unlink, a removal;
    // none through the link.
    write_file(root / "a" / "from", "moved");
    ASSERT_TRUE(tree->rename(root / "a" / "from", root / "new" / "to")) << walk;
    EXPECT_EQ(read_file(root / "new" / "to"), "moved") << walk;
    EXPECT_FALSE(tree->unlink(root / "a" / "link" / "keep.txt")) << walk;
    EXPECT_FALSE(tree->remove_tree(root / "a" / "link" / "keep.txt")) << walk;
    EXPECT_FALSE(tree->rename(root / "new" / "to", root / "a" / "link" / "to")) << walk;
    EXPECT_EQ(read_file(tmp / "outside" / "keep.txt"), "keep") << walk;
    EXPECT_FALSE(std::filesystem::exists(tmp / "outside" / "to")) << walk;
    ASSERT_TRUE(tree->remove_tree(root / "a")) << walk;
    EXPECT_FALSE(std::filesystem::exists(root / "a")) << walk;
    EXPECT_EQ(read_file(tmp / "outside" / "keep.txt"), "keep") << walk;
  }
}

// A lock file is a regular file, made when missing; anything else at its place is refused with
// what is there, and nothing is created through a link.
TEST(FsTest, LockFileIsOnlyARegularFile) {
  TempDir tmp;
  auto made = fs::open_lock_file(tmp / "new.lock");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "new.lock"));
  EXPECT_TRUE(fs::open_lock_file(tmp / "new.lock"));  // an existing one opens again

  std::filesystem::create_directory(tmp / "dir.lock");
  std::filesystem::create_symlink(tmp / "new.lock", tmp / "link.lock");
  std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling.lock");
  ASSERT_EQ(::mkfifo((tmp / "fifo.lock").c_str(), 0600), 0);
  Fd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (tmp / "socket.lock").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    std::string_view name, what;
  };
  for (auto [name, what] :
       {Case{"dir.lock", "Is a directory"}, Case{"link.lock", "Is a symbolic link"},
        Case{"dangling.lock", "Is a symbolic link"}, Case{"fifo.lock", "Is a FIFO"},
        Case{"socket.lock", "Is a socket"}}) {
    auto opened = fs::open_lock_file(tmp / name);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().message(), what) << name;
    EXPECT_EQ(opened.error().os_error(), 0) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "nowhere"));
  // The system's own failures keep their number: the caller may go on without a lock.
  auto missing_dir = fs::open_lock_file(tmp / "missing" / "x.lock");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().os_error(), ENOENT);
}

// flock locks belong to the open file, so a second open of the same file within this process
// meets the first one's lock as another job would.
TEST(FsTest, LockTriesWaitsAndStops) {
  TempDir tmp;
  auto holder = fs::open_lock_file(tmp / "x.lock");
  auto waiter = fs::open_lock_file(tmp / "x.lock");
  ASSERT_TRUE(holder && waiter);
  ASSERT_TRUE(fs::lock(holder->get()));
  EXPECT_EQ(*fs::lock(holder->get()), fs::LockState::Held);  // ours already: taken again

  EXPECT_EQ(*fs::lock(waiter->get()), fs::LockState::Busy);
  EXPECT_EQ(*fs::lock(waiter->get(), {std::chrono::milliseconds(30), {}}), fs::LockState::Busy);

  // A stop ends a wait that no limit would end soon.
  platform::runtime::StopSource stop;
  auto stopper = platform::runtime::spawn([&](platform::runtime::StopToken) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_EQ(*fs::lock(waiter->get(), {std::chrono::hours(1), stop.get_token()}),
            fs::LockState::Stopped);
  stopper.join();

  // A lock given up during the wait is taken.
  auto releaser = platform::runtime::spawn([&](platform::runtime::StopToken) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    holder->reset();
  });
  EXPECT_EQ(*fs::lock(waiter->get(), {std::chrono::hours(1), {}}), fs::LockState::Held);
  releaser.join();

  auto bad = fs::lock(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().os_error(), EBADF);
}

}  // namespace
}  // namespace fileherd
