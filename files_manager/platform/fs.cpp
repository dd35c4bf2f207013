// The door to the disk: descriptors, reads and writes, locks, renames and removals over POSIX.
#include "platform/fs.hpp"

#include <sys/file.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>  // FICLONE
#include <sys/ioctl.h>
#endif
#if defined(__APPLE__)
#include <sys/clonefile.h>
#endif

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include "platform/text.hpp"

namespace fileherd::platform::fs {
namespace {

Error last_error() { return Error::from_errno(errno); }

Status<Error> status_of(int rc) {
  if (rc != 0) return last_error();
  return Ok{};
}

Result<struct stat, Error> stat_at(int dir_fd, const std::filesystem::path& name, int flags) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, flags) != 0) return last_error();
  return st;
}

Status<Error> write_bytes(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return Error("failed to write whole buffer");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Ok{};
}

Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Kind::Regular;
  if (S_ISDIR(mode)) return Kind::Directory;
  if (S_ISLNK(mode)) return Kind::Link;
  return Kind::Other;
}

}  // namespace

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int Fd::release() { return std::exchange(fd_, -1); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status<Error> Fd::close() {
  // Never retried: after EINTR the descriptor is already gone on Linux, and may be reused.
  return status_of(::close(std::exchange(fd_, -1)));
}

Result<Fd, Error> open(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_at(kCurrentDirectory, path, flags, mode);
}

Result<Fd, Error> open_at(int dir_fd, const std::filesystem::path& name, int flags, mode_t mode) {
  while (true) {
    const int fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return last_error();
  }
}

std::optional<Fd> open_name(int dir_fd, const char* name, int flags) {
  while (true) {
    const int fd = ::openat(dir_fd, name, flags | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return std::nullopt;
  }
}

std::optional<struct stat> lstat_name(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

Result<Fd, Error> create_fresh(const std::filesystem::path& path, mode_t mode) {
  return create_fresh_at(kCurrentDirectory, path, mode);
}

Result<Fd, Error> create_fresh_at(int dir_fd, const std::filesystem::path& name, mode_t mode) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
  // Most often nothing is there: one call.
  auto created = open_at(dir_fd, name, kFlags, mode);
  if (created || created.error().os_error() != EEXIST) return created;
  // A device node is never ours to remove (only the system makes them).
  if (auto st = lstat_at(dir_fd, name); st && (S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode)))
    return Error::from_errno(EEXIST);
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    // A directory is not replaced (Linux says EISDIR, macOS EPERM): say so in the system's words.
    const int err = errno;
    if (err == EISDIR) return Error::from_errno(EISDIR);
    if (err == EPERM)
      if (auto st = lstat_at(dir_fd, name); st && S_ISDIR(st->st_mode))
        return Error::from_errno(EISDIR);
    return Error::from_errno(err);
  }
  return open_at(dir_fd, name, kFlags, mode);
}

Result<Fd, Error> open_own(const std::filesystem::path& path, int flags) {
  return open_own_at(kCurrentDirectory, path, flags);
}

Result<Fd, Error> open_own_at(int dir_fd, const std::filesystem::path& name, int flags) {
  auto file = open_at(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return file;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Error("Not a file of our own");
  return file;
}

Error link_in_path(const std::filesystem::path& link) {
  return Error("Symbolic link in the path: " + text::debug(link));
}

Result<Fd, Error> open_regular(const std::filesystem::path& path, bool follow_link) {
  auto file = open(path, O_RDONLY | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW));
  if (!file) return file;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("Not a regular file");
  return file;
}

namespace {

// What is at a path whose mode is `mode`, when it is not a regular file.
std::string_view not_regular(mode_t mode) {
  if (S_ISLNK(mode)) return "Is a symbolic link";
  if (S_ISDIR(mode)) return "Is a directory";
  if (S_ISFIFO(mode)) return "Is a FIFO";
  if (S_ISSOCK(mode)) return "Is a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "Is a device";
  return "Not a regular file";
}

// While a lock stays busy, the pause between two tries grows from the first to the longest: a
// lock held for a moment is had at once, one held long costs a few tries a second.
constexpr auto kFirstLockPause = std::chrono::milliseconds(1);
constexpr auto kLongestLockPause = std::chrono::milliseconds(50);

}  // namespace

Result<Fd, Error> open_lock_file(const std::filesystem::path& path) {
  auto file = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (!file) {
    // A link (ELOOP), a directory (EISDIR), a socket (ENXIO) is told by what is there, not by
    // the code each system gives it.
    if (auto st = lstat(path); st && !S_ISREG(st->st_mode))
      return Error(std::string(not_regular(st->st_mode)));
    return file;
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return Error(std::string(not_regular(st.st_mode)));
  return file;
}

Result<LockState, Error> lock(int fd, const LockWait& wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait.limit;
  std::chrono::nanoseconds pause = kFirstLockPause;
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockState::Held;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return last_error();
    if (wait.stop.stop_requested()) return LockState::Stopped;
    const auto now = Clock::now();
    if (now >= deadline) return LockState::Busy;
    if (!runtime::cancellable_sleep(std::min<std::chrono::nanoseconds>(pause, deadline - now),
                                    wait.stop))
      return LockState::Stopped;
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestLockPause);
  }
}

Result<std::size_t, Error> read(int fd, std::span<std::uint8_t> out) {
  while (true) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

Result<std::size_t, Error> read_full(int fd, std::span<std::uint8_t> out) {
  std::size_t have = 0;
  while (have < out.size()) {
    auto n = read(fd, out.subspan(have));
    if (!n) return std::move(n).error();
    if (*n == 0) break;
    have += *n;
  }
  return have;
}

Result<std::string, Error> read_to_end(int fd) {
  std::string content;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    content.reserve(static_cast<std::size_t>(st.st_size));
  std::vector<std::uint8_t> buffer(65536);
  while (true) {
    auto n = read(fd, buffer);
    if (!n) return std::move(n).error();
    if (*n == 0) return content;
    content.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

Result<std::size_t, Error> read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(offset + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return have;
}

Result<std::optional<std::string>, Error> read_bounded(int fd, std::size_t limit) {
  // One byte more than the limit tells a record that is too large from one that fits exactly,
  // whatever size the file claims.
  std::string content(limit + 1, '\0');
  auto n =
      read_full(fd, std::span(reinterpret_cast<std::uint8_t*>(content.data()), content.size()));
  if (!n) return std::move(n).error();
  if (*n > limit) return std::optional<std::string>();
  content.resize(*n);
  return std::optional<std::string>(std::move(content));
}

Status<Error> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_bytes(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Status<Error> write_all(int fd, std::string_view bytes) {
  return write_bytes(fd, bytes.data(), bytes.size());
}

Status<Error> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return Ok{};
}

Status<Error> reserve(int fd, std::uint64_t offset, std::uint64_t length) {
  constexpr std::uint64_t kMaxOffset = std::numeric_limits<off_t>::max();
  if (length == 0 || offset > kMaxOffset || length > kMaxOffset - offset) return Ok{};
#if defined(__APPLE__)
  // Room beyond the physical end of the file, which is where the writes continue: contiguous
  // if the volume has it, else in pieces.
  (void)offset;
  fstore_t store{};
  store.fst_flags = F_ALLOCATECONTIG | F_ALLOCATEALL;
  store.fst_posmode = F_PEOFPOSMODE;
  store.fst_offset = 0;
  store.fst_length = static_cast<off_t>(length);
  int rc = ::fcntl(fd, F_PREALLOCATE, &store);
  if (rc == -1 && errno != EINTR) {
    store.fst_flags = F_ALLOCATEALL;
    rc = ::fcntl(fd, F_PREALLOCATE, &store);
  }
#else
  int rc = -1;
  do {
    rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length));
  } while (rc == -1 && errno == EINTR);
#endif
  if (rc == 0) return Ok{};
  // Only a lack of room is the writes' own failure, found early; anything else (no support for
  // reserving, EOPNOTSUPP or EINVAL; a size limit the writes will meet) leaves the writes to
  // say what is wrong.
  if (errno == ENOSPC || errno == EDQUOT) {
    const int err = errno;
    release_reserved(fd);  // what was set aside before the room ran out
    return Error::from_errno(err);
  }
  return Ok{};
}

void release_reserved(int fd) {
  // Cutting a file to its own size frees the blocks set aside beyond it.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
  }
}

Status<Error> truncate(int fd, std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return Error::from_errno(EFBIG);
  while (true) {
    if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return Ok{};
    if (errno != EINTR) return last_error();
  }
}

Status<Error> fsync(int fd) {
  while (true) {
    if (::fsync(fd) == 0) return Ok{};
    if (errno != EINTR) return last_error();
  }
}

void start_writeback(int fd) {
#if defined(__linux__)
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  // macOS (__APPLE__): fsync and F_FULLFSYNC both wait for the data; nothing only starts it.
  (void)fd;
#endif
}

void start_writeback(const std::filesystem::path& path) {
  if (auto file = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY))
    start_writeback(file->get());
}

namespace {

// Copies the rest of `in` to the end of `out`: inside the kernel where it can (no copy through
// our memory; a file system may even share the blocks), else through a buffer, from where the
// kernel stopped.
Status<Error> copy_bytes(int in, int out) {
#if defined(__linux__)
  while (true) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n == 0) return Ok{};
    if (n > 0 || errno == EINTR) continue;
    // Not between these two files (another file system on an older kernel, a file system
    // without it): the buffer does it.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return last_error();
  }
#endif
  std::vector<std::uint8_t> block(std::size_t{1} << 20);
  while (true) {
    auto got = read(in, block);
    if (!got) return std::move(got).error();
    if (*got == 0) return Ok{};
    if (auto written = write_all(out, std::span<const std::uint8_t>(block.data(), *got)); !written)
      return written;
  }
}

}  // namespace

Result<CopyKind, Error> copy_file(const std::filesystem::path& from,
                                  const std::filesystem::path& to, mode_t mode) {
#if defined(__APPLE__)
  // clonefile makes `to` itself and refuses a name that is taken; it copies the mode, which is
  // then set as asked.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return last_error();
  if (::clonefile(from.c_str(), to.c_str(), CLONE_NOFOLLOW | CLONE_NOOWNERCOPY) == 0) {
    if (::fchmodat(AT_FDCWD, to.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return CopyKind::Clone;
    const int err = errno;
    (void)::unlink(to.c_str());
    return Error::from_errno(err);
  }
  // ENOTSUP (not APFS), EXDEV (another volume): the bytes are copied below.
#endif
  auto in = open_regular(from, false);
  if (!in) return std::move(in).error();
  auto out = create_fresh(to, mode);
  if (!out) return std::move(out).error();
  CopyKind kind = CopyKind::Bytes;
#if defined(__linux__) && defined(FICLONE)
  if (::ioctl(out->get(), FICLONE, in->get()) == 0) kind = CopyKind::Clone;
#endif
  if (kind == CopyKind::Bytes)
    if (auto copied = copy_bytes(in->get(), out->get()); !copied) return std::move(copied).error();
  if (auto closed = out->close(); !closed) return std::move(closed).error();
  return kind;
}

Status<Error> fchmod(int fd, mode_t mode) { return status_of(::fchmod(fd, mode)); }

Status<Error> chmod(const std::filesystem::path& path, mode_t mode) {
  return status_of(::chmod(path.c_str(), mode));
}

Status<Error> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return status_of(::rename(from.c_str(), to.c_str()));
}

Status<Error> unlink(const std::filesystem::path& path) {
  return unlink_at(kCurrentDirectory, path);
}

Status<Error> unlink_at(int dir_fd, const std::filesystem::path& name) {
  return status_of(::unlinkat(dir_fd, name.c_str(), 0));
}

Status<Error> rename_at(int from_dir_fd, const std::filesystem::path& from, int to_dir_fd,
                        const std::filesystem::path& to) {
  return status_of(::renameat(from_dir_fd, from.c_str(), to_dir_fd, to.c_str()));
}

Status<Error> remove_tree(int dir_fd, const std::filesystem::path& name) {
  auto st = lstat_at(dir_fd, name);
  if (!st) return std::move(st).error();
  if (!S_ISDIR(st->st_mode)) return unlink_at(dir_fd, name);
  {
    // Opened without following: a directory swapped for a link meanwhile is not entered.
    auto dir = Directory::open_at(dir_fd, name, false);
    if (!dir) return std::move(dir).error();
    while (auto entry = dir->next())
      if (auto removed = remove_tree(dir->fd(), entry->name); !removed) return removed;
  }
  return status_of(::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR));
}

Status<Error> create_directories(const std::filesystem::path& path) {
  if (path.empty()) return Error::from_errno(ENOENT);
  if (auto st = fs::stat(path)) {
    if (S_ISDIR(st->st_mode)) return Ok{};
    return Error::from_errno(ENOTDIR);
  } else if (const int err = st.error().os_error(); err != ENOENT && err != ENOTDIR) {
    return std::move(st).error();
  }
  // The deepest existing ancestor decides: a file there is "Not a directory".
  std::filesystem::path parent = path.parent_path();
  if (!path.has_filename()) parent = parent.parent_path();  // "a/b/" names "a/b"
  if (!parent.empty() && parent != path)
    if (auto made = fs::create_directories(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return Ok{};
  const int err = errno;
  // Created meanwhile by someone else, or "." and ".." components: fine if a directory is there.
  if (err == EEXIST)
    if (auto st = fs::stat(path); st && S_ISDIR(st->st_mode)) return Ok{};
  return Error::from_errno(err);
}

Result<struct stat, Error> fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  return st;
}

Status<Error> mkdir(const std::filesystem::path& path, mode_t mode) {
  return status_of(::mkdir(path.c_str(), mode));
}

Result<struct stat, Error> stat(const std::filesystem::path& path) {
  return stat_at(kCurrentDirectory, path, 0);
}

Result<struct stat, Error> lstat(const std::filesystem::path& path) {
  return lstat_at(kCurrentDirectory, path);
}

Result<struct stat, Error> lstat_at(int dir_fd, const std::filesystem::path& name) {
  return stat_at(dir_fd, name, AT_SYMLINK_NOFOLLOW);
}

Status<Error> symlink(std::string_view text, const std::filesystem::path& path) {
  return symlink_at(text, kCurrentDirectory, path);
}

Status<Error> symlink_at(std::string_view text, int dir_fd, const std::filesystem::path& name) {
  return status_of(::symlinkat(std::string(text).c_str(), dir_fd, name.c_str()));
}

Result<std::filesystem::path, Error> read_link(const std::filesystem::path& path) {
  return read_link_at(kCurrentDirectory, path);
}

Result<std::filesystem::path, Error> read_link_at(int dir_fd, const std::filesystem::path& name) {
  std::string text(256, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), text.data(), text.size());
    if (n < 0) return last_error();
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(std::move(text));
    }
    text.resize(text.size() * 2);  // possibly cut short: try again with more room
  }
}

Result<Directory, Error> Directory::open_at(int dir_fd, const std::filesystem::path& name,
                                            bool follow_link) {
  auto fd = fs::open_at(dir_fd, name, O_RDONLY | O_DIRECTORY | (follow_link ? 0 : O_NOFOLLOW));
  if (!fd) return std::move(fd).error();
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return last_error();
  fd->release();  // the DIR owns it now
  return Directory(dir);
}

Directory::Directory(Directory&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

Directory::~Directory() {
  if (dir_ != nullptr) ::closedir(dir_);
}

int Directory::fd() const { return ::dirfd(dir_); }

std::optional<Directory::Entry> Directory::next() {
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) return std::nullopt;  // the end, or a read error
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Kind kind = Kind::Unknown;
    switch (entry->d_type) {
      case DT_REG:
        kind = Kind::Regular;
        break;
      case DT_DIR:
        kind = Kind::Directory;
        break;
      case DT_LNK:
        kind = Kind::Link;
        break;
      case DT_UNKNOWN:
        // Some file systems do not fill the type in; ask without following a link.
        if (auto st = lstat_at(fd(), entry->d_name)) kind = kind_of(st->st_mode);
        break;
      default:
        kind = Kind::Other;
        break;
    }
    return Entry{std::string(name), kind};
  }
}

}  // namespace fileherd::platform::fs
