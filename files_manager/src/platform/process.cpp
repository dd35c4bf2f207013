#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/fs.hpp"

extern char** environ;

namespace fileherd::platform::process {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

using fs::Fd;

// Moves `fd` above the standard descriptors. If the parent runs with 0, 1 or 2 closed, a pipe
// could land there, and dup2 onto itself in the child would leave it close-on-exec.
int above_standard(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// A pipe whose two ends are close-on-exec from the moment they exist (no window in which a
// concurrent spawn could inherit them), optionally non-blocking.
Result<std::pair<Fd, Fd>, Error> make_pipe(bool nonblocking) {
  int fds[2];
#if defined(__APPLE__)
  // No pipe2 here; spawns use POSIX_SPAWN_CLOEXEC_DEFAULT instead, which closes what slips by.
  if (::pipe(fds) != 0) return Error::from_errno(errno);
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
#else
  if (::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) != 0)
    return Error::from_errno(errno);
#endif
  Fd read_end(above_standard(fds[0]));
  if (!read_end.valid()) {
    int saved = errno;
    ::close(fds[1]);
    return Error::from_errno(saved);
  }
  Fd write_end(above_standard(fds[1]));
  if (!write_end.valid()) return Error::from_errno(errno);
  return std::make_pair(std::move(read_end), std::move(write_end));
}

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or an errno value.
  int prepare(int out_write, int err_write) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    // We ignore SIGPIPE and ignored signals survive exec: give the child the default back, so a
    // tool writing into a closed pipe ends the way it expects. The worker thread's blocked
    // signals are ours too, so the child starts with an empty mask.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t mask;
    sigemptyset(&mask);
    if (int rc = ::posix_spawnattr_setflags(&attr_, flags)) return rc;
    // A group of its own, so a stop kills whatever the child started as well.
    if (int rc = ::posix_spawnattr_setpgroup(&attr_, 0)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults)) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &mask)) return rc;
    if (int rc =
            ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0))
      return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, out_write, STDOUT_FILENO)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, err_write, STDERR_FILENO)) return rc;
#if defined(__linux__) && defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    // Descriptors opened by libraries (curl's sockets of downloads running beside the patch) are
    // not close-on-exec; the tool gets none of them.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
#endif
    return 0;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// Kills the child's group and reaps the child unless it has been reaped normally, so no path out
// of `run` (a stop, an error, an exception) leaves a running process or a zombie behind.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (reaped_) return;
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  void mark_reaped() { reaped_ = true; }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Reads what is there from `fd` into `sink`; closes `fd` at end of stream or on a read error.
void drain(Fd& fd, std::string& sink) {
  char buffer[kReadChunk];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      // Back to poll after every read: another read on this blocking pipe could wait while the
      // child blocks on the other one.
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.reset();
    return;
  }
}

bool readable(short revents) { return (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0; }

}  // namespace

Result<Completed, Error> run(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments, runtime::StopToken stop) {
  if (stop.stop_requested()) return Error::from_errno(ECANCELED);

  auto out_pipe = make_pipe(false);
  if (!out_pipe) return std::move(out_pipe).error();
  auto err_pipe = make_pipe(false);
  if (!err_pipe) return std::move(err_pipe).error();
  // A stop request writes here, waking the poll below at once.
  auto wake_pipe = make_pipe(true);
  if (!wake_pipe) return std::move(wake_pipe).error();
  auto& [out_read, out_write] = *out_pipe;
  auto& [err_read, err_write] = *err_pipe;
  auto& [wake_read, wake_write] = *wake_pipe;

  SpawnSetup setup;
  if (int rc = setup.prepare(out_write.get(), err_write.get())) return Error::from_errno(rc);

  std::vector<std::string> argv_text;
  argv_text.reserve(arguments.size() + 1);
  argv_text.push_back(program.native());
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn reports a failed exec (missing program, no permission) as its return value.
  if (int rc =
          ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ))
    return Error::from_errno(rc);
  ChildGuard guard(pid);
  // Only the child may hold the write ends, or the reads below would never see end of stream.
  out_write.reset();
  err_write.reset();

  const int wake_fd = wake_write.get();
  runtime::StopCallback on_stop(stop, [wake_fd] {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &byte, 1);
  });

  Completed completed;
  while (out_read.valid() || err_read.valid()) {
    pollfd fds[3] = {
        {wake_read.get(), POLLIN, 0}, {out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    // A negative descriptor is skipped by poll.
    int ready = ::poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (readable(fds[0].revents) || stop.stop_requested()) return Error::from_errno(ECANCELED);
    if (out_read.valid() && readable(fds[1].revents)) drain(out_read, completed.standard_output);
    if (err_read.valid() && readable(fds[2].revents)) drain(err_read, completed.standard_error);
  }

  // Both streams are at their end; the child normally exits at the same moment. Poll for its
  // status with short, growing pauses so that a stop request is still honoured meanwhile.
  int status = 0;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      guard.mark_reaped();  // ECHILD: nothing left to reap
      return Error::from_errno(saved);
    }
    pollfd wake = {wake_read.get(), POLLIN, 0};
    int ready = ::poll(&wake, 1, static_cast<int>(pause.count()));
    if ((ready > 0 && readable(wake.revents)) || stop.stop_requested())
      return Error::from_errno(ECANCELED);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  guard.mark_reaped();

  if (WIFEXITED(status)) completed.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) completed.term_signal = WTERMSIG(status);
  return completed;
}

}  // namespace fileherd::platform::process
