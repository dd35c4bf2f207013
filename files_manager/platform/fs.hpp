// The file system as the logic uses it: a descriptor owner and the handful of POSIX operations
// the installer needs, each returning our Error instead of setting errno.
//
// Every failure is built in one place from the system's errno (Error::from_errno): its message
// is the system's description ("No such file or directory"), and `Error::os_error()` keeps the
// number for callers that decide on it (a missing file) or log it. No function here adds context;
// the caller says what it was doing. Every descriptor opened here is close-on-exec, and every
// call is retried on EINTR where the system can be interrupted.
//
// Functions that take a directory descriptor (`dir_fd`) resolve `name` relative to it, like the
// POSIX *at calls; pass kCurrentDirectory to resolve a path as given. Work inside a tree that
// someone else may change goes through these, so that a component swapped for a link between
// two steps cannot redirect the step.
//
// Thread-safe: nothing here keeps state; an Fd or a Directory belongs to one thread at a time.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace fileherd::platform::fs {

inline constexpr int kCurrentDirectory = AT_FDCWD;

// Owns one open file descriptor and closes it when destroyed. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  // Closes the descriptor, ignoring the result.
  void reset();
  // Closes the descriptor and reports the close's own error: on some file systems the errors of
  // delayed writes arrive only here, so a file written without fsync is complete once this is Ok.
  Status<Error> close();

 private:
  int fd_ = -1;
};

// open(2) / openat(2); O_CLOEXEC is always added. `mode` applies when O_CREAT is in `flags`.
Result<Fd, Error> open(const std::filesystem::path& path, int flags, mode_t mode = 0);
Result<Fd, Error> open_at(int dir_fd, const std::filesystem::path& name, int flags,
                          mode_t mode = 0);

// open_at and lstat_at for a name that is a C string already, with no path object made and no
// error text: for passes that look up many names in one open folder and only need to know
// whether. O_CLOEXEC is always added.
std::optional<Fd> open_name(int dir_fd, const char* name, int flags);
std::optional<struct stat> lstat_name(int dir_fd, const char* name);

// Opens `path` for reading only when it is a regular file: O_NONBLOCK, so that opening a FIFO
// never waits for a writer, then fstat. A directory is the system's "Is a directory", anything
// else (FIFO, device, socket) the error "Not a regular file". With `follow_link` false a symbolic
// link at the last component is refused too (the system's "Too many levels of symbolic links").
Result<Fd, Error> open_regular(const std::filesystem::path& path, bool follow_link);

// Creates `path` new for writing: whatever is there (a file, a FIFO, a symbolic or a hard link
// to a file elsewhere; a device node is refused) is removed first, then the file is opened with
// O_CREAT|O_EXCL|O_NOFOLLOW, so no byte
// is ever written into a file that was there before.
Result<Fd, Error> create_fresh(const std::filesystem::path& path, mode_t mode = 0666);
// The same for `name` in the directory open on `dir_fd`. The file is open for reading too.
Result<Fd, Error> create_fresh_at(int dir_fd, const std::filesystem::path& name,
                                  mode_t mode = 0666);

// Opens an existing file of our own to write more to it: a regular file, not a link, with no
// other name (a hard link planted in its place would lead the writes into a file elsewhere).
// Anything else is the error "Not a file of our own".
Result<Fd, Error> open_own(const std::filesystem::path& path, int flags);
Result<Fd, Error> open_own_at(int dir_fd, const std::filesystem::path& name, int flags);

// The error of a step that would go through the link `link`: "Symbolic link in the path: {:?}".
Error link_in_path(const std::filesystem::path& link);

// A directory tree that the logic writes into while others may change it: the root is opened once
// (following links up to and including it), and every step below it resolves from the root's
// descriptor without following a symbolic link at any component, so a directory swapped for a
// link between two steps can never redirect a step outside. Where the kernel offers it this is
// one openat2 call with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS (asked at run time, older kernels
// answer ENOSYS); else a walk that opens one component at a time with O_NOFOLLOW | O_DIRECTORY;
// on macOS one openat with O_NOFOLLOW_ANY.
//
// Paths given to a Tree are absolute paths that begin with its root, or paths relative to it.
// A component that is a link fails the step with link_in_path naming that component; a path
// that does not lie below the root is the error "Not below the tree". Move-only.
class Tree {
 public:
  // The directory that the step's last component is to be created, renamed or removed in, and
  // that component's name.
  struct Place {
    Fd directory;
    std::filesystem::path name;
  };

  // How steps resolve: the system's single call where it has one (the default), or always the
  // walk, which is what a kernel without openat2 gets (for tests of that path).
  enum class Resolution : std::uint8_t { System, Walk };

  // With `create` the root and its missing parents are made first (as create_directories).
  static Result<Tree, Error> open(const std::filesystem::path& root, bool create = false,
                                  Resolution resolution = Resolution::System);

  const std::filesystem::path& root() const { return root_; }
  int fd() const { return fd_.get(); }

  // The directory at `path`, opened. With `create` missing directories are made on the way
  // (mode 0777 before the umask), like mkdir -p; something else than a directory on the way is
  // the system's "Not a directory".
  Result<Fd, Error> directory(const std::filesystem::path& path, bool create) const;

  // The open parent of `path` and its last component; with `create_parents` the parent is made
  // when missing. `path` must name something below the root, not the root itself.
  Result<Place, Error> place(const std::filesystem::path& path, bool create_parents) const;

  // The steps themselves, each from the places above: unlink(2) of a file or link; renameat(2)
  // into a place whose parent is made when missing; remove_tree of whatever is there.
  Status<Error> unlink(const std::filesystem::path& path) const;
  Status<Error> rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
  Status<Error> remove_tree(const std::filesystem::path& path) const;

 private:
  Tree(std::filesystem::path root, Fd fd, Resolution resolution)
      : root_(std::move(root)), fd_(std::move(fd)), resolution_(resolution) {}
  Result<std::filesystem::path, Error> relative(const std::filesystem::path& path) const;
  Error link_error(const std::filesystem::path& relative) const;

  std::filesystem::path root_;
  Fd fd_;
  Resolution resolution_ = Resolution::System;
};

// Opens the lock file at `path` for reading and writing, creating it (mode 0666 before the umask)
// when nothing is there: never through a symbolic link at the last component, never waiting for
// the other end of a FIFO, and only a regular file. A lock on anything else would guard nothing
// (a link can be swapped, a directory or a FIFO is not what the next job opens), so anything else
// at `path` is an error of our own, os_error() 0, that says what is there: "Is a symbolic link",
// "Is a directory", "Is a FIFO", "Is a socket", "Is a device". Every other failure is the
// system's.
Result<Fd, Error> open_lock_file(const std::filesystem::path& path);

// How lock() meets a lock that someone else holds: with a zero `limit` it tries once; otherwise
// it tries again and again until the lock is free, `limit` has passed or `stop` is requested,
// whichever comes first. A stop ends the wait at once, not at the next try.
struct LockWait {
  std::chrono::nanoseconds limit{0};
  runtime::StopToken stop;
};

enum class LockState : std::uint8_t {
  Held,     // the lock is ours until the descriptor's last copy is closed or the process ends
  Busy,     // someone else held it for the whole wait (or at the one try)
  Stopped,  // the wait ended by a stop request
};

// An exclusive flock(2) on the file open on `fd`, as `wait` says. A lock is never waited for in
// a blocking call: that call would restart after a signal and outlast any stop request. Errors
// other than a held lock (ENOLCK, EBADF, ...) come back as the system's.
Result<LockState, Error> lock(int fd, const LockWait& wait = {});

// One read(2): the number of bytes read, 0 at the end of the file.
Result<std::size_t, Error> read(int fd, std::span<std::uint8_t> out);
// Reads until `out` is full or the file ends: fewer bytes than `out.size()` mean the end of the
// file, never a pause of the source.
Result<std::size_t, Error> read_full(int fd, std::span<std::uint8_t> out);
// The rest of the file, from the current offset to its end.
Result<std::string, Error> read_to_end(int fd);
// Reads at `offset` (the file's own offset stays) until `out` is full or the file ends: fewer
// bytes than `out.size()` mean the end of the file.
Result<std::size_t, Error> read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset);
// At most `limit` bytes of the rest of the file, or none when it holds more: a small record read
// whole without trusting its size.
Result<std::optional<std::string>, Error> read_bounded(int fd, std::size_t limit);

// Writes every byte, continuing after short writes. A write that makes no progress is the
// error "failed to write whole buffer".
Status<Error> write_all(int fd, std::span<const std::uint8_t> bytes);
Status<Error> write_all(int fd, std::string_view bytes);
// Writes all of `bytes` at `offset` of the file open on `fd` (pwrite(2), retried after EINTR and
// short writes); the file position stays where it was.
Status<Error> write_all_at(int fd, std::string_view bytes, std::uint64_t offset);

// Sets aside room on the disk for the bytes [offset, offset + length) of the file open on `fd`
// without changing the file's size, so that a large file is laid out in one go instead of block
// by block as the writes reach it, and its size always says how much was written: fallocate with
// FALLOC_FL_KEEP_SIZE on Linux, F_PREALLOCATE on macOS. A file system that cannot set room aside
// is no error, nor is any other refusal that the writes will report themselves; only a lack of
// room is, in the words a write would use ("No space left on device", or the quota's).
Status<Error> reserve(int fd, std::uint64_t offset, std::uint64_t length);

// Gives back whatever reserve() set aside beyond the end of the file open on `fd` (a file that
// ended shorter than reserved); its size and content stay as they are.
void release_reserved(int fd);

// Cuts (or extends with zeros) the file open on `fd` to `length` bytes.
Status<Error> truncate(int fd, std::uint64_t length);

Status<Error> fsync(int fd);

// Starts writing the file's dirty pages to disk and returns without waiting for them to arrive
// (Linux sync_file_range with SYNC_FILE_RANGE_WRITE), so that a later wait for them (an fsync, or
// ext4's flush of a file renamed over another before the next journal commit) has less left.
// It does wait while the device's queue is full, so it pays only where something would wait
// for the data anyway. A hint: nothing is reported. macOS has no cheap equivalent (its ways to
// push a file's data out all wait for it), so there it does nothing.
void start_writeback(int fd);
// start_writeback for the regular file at `path`, opened without following a link at its last
// component and never read.
void start_writeback(const std::filesystem::path& path);

// How copy_file made its copy.
enum class CopyKind {
  Clone,  // a copy-on-write clone: the two share blocks until either is written to
  Bytes,  // the bytes were copied
};

// Creates `to` fresh (as create_fresh, with `mode`) holding what the regular file `from` holds,
// and sharing nothing with it that a write to either could change (unlike a hard link, where a
// change to one name is a change to the other). Where the file system offers copy-on-write
// clones (FICLONE on Linux: Btrfs, XFS, bcachefs; clonefile on macOS: APFS) the copy is a clone,
// which costs no room and no time; elsewhere the bytes are copied (through the kernel where it
// can). A link at `from` is refused. Says which it was.
Result<CopyKind, Error> copy_file(const std::filesystem::path& from,
                                  const std::filesystem::path& to, mode_t mode = 0644);

Status<Error> fchmod(int fd, mode_t mode);
Status<Error> chmod(const std::filesystem::path& path, mode_t mode);

// rename(2): replaces `to` atomically when it is a file.
Status<Error> rename(const std::filesystem::path& from, const std::filesystem::path& to);
Status<Error> unlink(const std::filesystem::path& path);
Status<Error> unlink_at(int dir_fd, const std::filesystem::path& name);
// renameat(2): `from` in `from_dir_fd` to `to` in `to_dir_fd`.
Status<Error> rename_at(int from_dir_fd, const std::filesystem::path& from, int to_dir_fd,
                        const std::filesystem::path& to);
// Removes `name` in `dir_fd` whatever it is: a file or a link is unlinked (a link is never
// followed), a directory is emptied the same way, depth first, and removed. The first failure
// ends the removal and comes back; a missing `name` is the system's "No such file or directory".
Status<Error> remove_tree(int dir_fd, const std::filesystem::path& name);

// mkdir -p: creates `path` and any missing parents (mode 0777 before the umask). Ok when it is
// already a directory (or a link to one); "Not a directory" when it or a parent is something else.
Status<Error> create_directories(const std::filesystem::path& path);

// fstat(2) of the file open on `fd`.
Result<struct stat, Error> fstat(int fd);

// mkdir(2): creates the one directory `path` with `mode` (before the umask); its parent must
// exist, and anything already at `path` is the system's "File exists".
Status<Error> mkdir(const std::filesystem::path& path, mode_t mode);

// stat(2) follows a link at the last component; lstat(2) reports the link itself.
Result<struct stat, Error> stat(const std::filesystem::path& path);
Result<struct stat, Error> lstat(const std::filesystem::path& path);
Result<struct stat, Error> lstat_at(int dir_fd, const std::filesystem::path& name);

// Creates a symbolic link at `path` holding `text`; fails when anything is at `path` already.
Status<Error> symlink(std::string_view text, const std::filesystem::path& path);
Status<Error> symlink_at(std::string_view text, int dir_fd, const std::filesystem::path& name);

// The text of the symbolic link at `path`.
Result<std::filesystem::path, Error> read_link(const std::filesystem::path& path);
Result<std::filesystem::path, Error> read_link_at(int dir_fd, const std::filesystem::path& name);

// What a directory entry is, seen without following a link.
enum class Kind : std::uint8_t { Regular, Directory, Link, Other, Unknown };

// An open directory listed entry by entry; closes itself when destroyed. Move-only.
class Directory {
 public:
  struct Entry {
    std::string name;
    Kind kind = Kind::Unknown;
  };

  // Opens the directory `name` relative to `dir_fd`. With `follow_link` false a symbolic link at
  // the last component is refused, not followed.
  static Result<Directory, Error> open_at(int dir_fd, const std::filesystem::path& name,
                                          bool follow_link);

  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  // The descriptor of the directory, for the *_at functions of its entries.
  int fd() const;
  // The next entry other than "." and "..", in the order the file system lists them; none at
  // the end of the listing or when reading it fails.
  std::optional<Entry> next();

 private:
  explicit Directory(DIR* dir) : dir_(dir) {}
  DIR* dir_ = nullptr;
};

}  // namespace fileherd::platform::fs
