// Child processes: spawned without a shell in a group of their own, captured, waited for or killed.
#include "platform/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#if defined(__APPLE__)
#include <spawn.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.hpp"

extern char** environ;

namespace fileherd::platform::process {

void BoundedCapture::append(const char* data, std::size_t size) {
  total_ += size;
  std::size_t to_head = std::min(size, keep_ - head_.size());
  head_.append(data, to_head);
  data += to_head;
  size -= to_head;
  if (size == 0) return;
  if (size >= keep_) {
    // The piece alone fills the tail: only its own last bytes stay.
    tail_.assign(data + size - keep_, keep_);
    tail_start_ = 0;
    return;
  }
  std::size_t to_fill = std::min(size, keep_ - tail_.size());
  tail_.append(data, to_fill);
  data += to_fill;
  size -= to_fill;
  // The ring is full: overwrite its oldest bytes.
  while (size > 0) {
    std::size_t n = std::min(size, keep_ - tail_start_);
    tail_.replace(tail_start_, n, data, n);
    tail_start_ = (tail_start_ + n) % keep_;
    data += n;
    size -= n;
  }
}

std::string BoundedCapture::text() const {
  std::string out = head_;
  const std::uint64_t kept = head_.size() + tail_.size();
  if (total_ > kept) out += fmt::format("\n[{} bytes left out]\n", total_ - kept);
  out.append(tail_, tail_start_, std::string::npos);
  out.append(tail_, 0, tail_start_);
  return out;
}

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Once the child has exited, its outputs are read on while data keeps coming, until they have
// been quiet this long (something the child started may hold them open for ever) ...
constexpr auto kQuietAfterExit = std::chrono::milliseconds(100);
// ... and for no longer than this in all.
constexpr auto kLongestReadAfterExit = std::chrono::seconds(2);
// While the child runs, how often we look whether it has exited.
constexpr auto kLongestPause = std::chrono::milliseconds(50);

using fs::Fd;

// Moves `fd` above the standard descriptors. If the parent runs with 0, 1 or 2 closed, a pipe
// could land there, and dup2 onto itself in the child would leave it close-on-exec.
int above_standard(int fd) {
  if (fd > STDERR_FILENO || fd < 0) return fd;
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

// The process groups of the children now running, for kill_running_groups. A fixed table of
// atomics, as a signal handler may read it at any moment; 0 marks a free slot. More children
// than slots never run at once (the batch limit is 10).
constexpr std::size_t kTrackedGroups = 64;
std::atomic<pid_t> g_running_groups[kTrackedGroups];

class TrackedGroup {
 public:
  explicit TrackedGroup(pid_t pgid) {
    for (auto& slot : g_running_groups) {
      pid_t expected = 0;
      if (slot.compare_exchange_strong(expected, pgid)) {
        slot_ = &slot;
        return;
      }
    }
  }
  ~TrackedGroup() {
    if (slot_) slot_->store(0);
  }
  TrackedGroup(const TrackedGroup&) = delete;
  TrackedGroup& operator=(const TrackedGroup&) = delete;

 private:
  std::atomic<pid_t>* slot_ = nullptr;
};

// What the tools leave behind. Their own process group is killed when they end, but a
// descendant that made a session of its own (setsid, a daemon's double fork) is in no group of
// theirs. On Linux this process is a child subreaper, so such a descendant, once its parent has
// died, becomes our child instead of init's: every child we have that is not a running tool is
// such a leftover, and whenever a tool ends they are killed and reaped with whatever they started
// in turn, before the tool's `run` returns. Not only when the last tool ends: a leftover of a
// tool that has ended could otherwise write into that tool's output while a slower tool still
// runs, after the output was checked. macOS has no subreaper: there only the tool's group is
// killed, and a descendant in a session of its own outlives the tool.
//
// Starts and the list of running tools share one mutex, so a sweep never meets a tool that has
// just been forked and not yet listed.
std::mutex g_children_mutex;
std::vector<pid_t> g_children_running;  // guarded by g_children_mutex

#if defined(__linux__)
// The children of this process now running, from /proc (a zombie among them is reaped by the
// caller all the same).
std::vector<pid_t> children_of_ours() {
  std::vector<pid_t> children;
  auto proc = fs::Directory::open_at(fs::kCurrentDirectory, "/proc", true);
  if (!proc) return children;
  const pid_t self = ::getpid();
  while (auto entry = proc->next()) {
    if (entry->name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto file = fs::open_at(proc->fd(), entry->name + "/stat", O_RDONLY);
    if (!file) continue;
    std::uint8_t buffer[512];
    auto n = fs::read_full(file->get(), buffer);
    if (!n) continue;
    // "pid (name) state ppid ...": the name may hold anything, ") " included, so the fields are
    // read after its last ')'.
    const std::string_view stat(reinterpret_cast<const char*>(buffer), *n);
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) continue;
    const std::string_view fields = stat.substr(close + 1);  // " S 1234 ..."
    if (fields.size() < 4) continue;
    pid_t ppid = 0;
    const auto parsed = std::from_chars(fields.data() + 3, fields.data() + fields.size(), ppid);
    if (parsed.ec != std::errc() || ppid != self) continue;
    pid_t child = 0;
    std::from_chars(entry->name.data(), entry->name.data() + entry->name.size(), child);
    children.push_back(child);
  }
  return children;
}

// Kills and reaps every child of this process but the running tools (g_children_mutex held,
// `running` the list it guards): each other child is a leftover. A leftover's own children
// become ours as it dies, so the sweep goes on until there is none; the rounds are bounded
// against one that forks faster than it is killed. A running tool is never waited for here (its
// own `run` reaps it and reads its status), so a leftover is reaped by its id only.
void sweep_leftovers(const std::vector<pid_t>& running) {
  constexpr int kMaxRounds = 64;
  for (int round = 0; round < kMaxRounds; ++round) {
    if (running.empty()) {
      int status = 0;
      const pid_t ended = ::waitpid(-1, &status, WNOHANG);
      if (ended > 0) continue;  // a leftover that had ended by itself
      if (ended < 0 && errno == EINTR) continue;
      if (ended < 0) return;  // no child at all: the usual case, one call
    }
    std::vector<pid_t> children = children_of_ours();
    std::erase_if(children, [&](pid_t child) {
      return std::find(running.begin(), running.end(), child) != running.end();
    });
    if (children.empty()) return;
    int status = 0;
    for (pid_t child : children) {
      // Its own group, when it leads one (a setsid child does), then itself.
      ::kill(-child, SIGKILL);
      ::kill(child, SIGKILL);
    }
    for (pid_t child : children)
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
  }
}
#endif

// Makes this process the reaper of its orphaned descendants, once, before its first child.
void adopt_orphans() {
#if defined(__linux__)
  static const bool adopted = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  (void)adopted;
#endif
}

// Takes one tool, started by start_counted, off the running list once it is reaped, and sweeps
// what it (or any tool that ended before) left.
class RunningTool {
 public:
  explicit RunningTool(pid_t pid) : pid_(pid) {}
  ~RunningTool() {
    std::lock_guard lock(g_children_mutex);
    std::erase(g_children_running, pid_);
#if defined(__linux__)
    sweep_leftovers(g_children_running);
#endif
  }
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

 private:
  pid_t pid_;
};

// Blocks every signal on this thread for its lifetime. Around fork, so that the child never
// runs one of our handlers (it would write into our own signal pipe) before it has put every
// action back to its default.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Everything the child needs between fork and exec, prepared before the fork: after it only
// async-signal-safe calls are allowed (no allocation, no locks).
struct ExecPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
  int report_fd;  // close-on-exec; receives errno when anything before exec fails
  pid_t parent;
  int highest_fd;  // for closing descriptors one by one where close_range is missing
};

#if !defined(__APPLE__)
[[noreturn]] void exec_child(const ExecPlan& plan) noexcept {
  auto fail = [&plan](int err) {
    [[maybe_unused]] auto n = ::write(plan.report_fd, &err, sizeof err);
    ::_exit(127);
  };
  // A group of its own, so a stop kills whatever the tool starts as well.
  if (::setpgid(0, 0) != 0) fail(errno);
#if defined(__linux__)
  // Killed with us, however we end. The signal comes when the thread that forked ends; the
  // runtime's workers live as long as the process.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // We may have died before the line above: then nobody would ever send the signal.
  if (::getppid() != plan.parent) ::_exit(127);
#endif
  // We ignore SIGPIPE, and ignored signals survive exec: every action goes back to its default,
  // so a tool writing into a closed pipe ends the way it expects. Then the mask is emptied (the
  // fork happened with every signal blocked).
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) fail(errno);

  if (::dup2(plan.stdin_fd, STDIN_FILENO) < 0) fail(errno);
  if (::dup2(plan.stdout_fd, STDOUT_FILENO) < 0) fail(errno);
  if (::dup2(plan.stderr_fd, STDERR_FILENO) < 0) fail(errno);
    // Descriptors opened by libraries (curl's sockets of downloads running beside the patch) are
    // not all close-on-exec; the tool gets none of them. Marked rather than closed, so the report
    // pipe stays open until exec itself closes it.
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  bool marked = ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
#else
  bool marked = false;
#endif
  if (!marked) {
    for (int fd = STDERR_FILENO + 1; fd <= plan.highest_fd; ++fd) {
      if (fd != plan.report_fd) ::close(fd);
    }
  }
  ::execve(plan.program, plan.argv, plan.envp);
  fail(errno);
  ::_exit(127);  // not reached
}

// fork and exec. Yields the child's id, or the errno of the first step that failed in the child
// (a missing program, no permission) or of the fork.
Result<pid_t, Error> start(ExecPlan plan) {
  auto report = make_pipe(false);
  if (!report) return std::move(report).error();
  auto& [report_read, report_write] = *report;
  plan.report_fd = report_write.get();
  plan.parent = ::getpid();

  pid_t pid;
  {
    AllSignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) exec_child(plan);
  }
  if (pid < 0) return Error::from_errno(errno);
  // Also here: a stop right after this function must find the group already made.
  ::setpgid(pid, pid);
  report_write.reset();

  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error::from_errno(child_errno);
  }
  // End of file: exec closed the pipe, the program runs.
  return pid;
}
#endif

#if defined(__APPLE__)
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
  int prepare(const ExecPlan& plan) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t all;
    sigfillset(&all);
    sigset_t empty;
    sigemptyset(&empty);
    if (int rc = ::posix_spawnattr_setflags(&attr_, spawn_flags())) return rc;
    if (int rc = ::posix_spawnattr_setpgroup(&attr_, 0)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &empty)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, plan.stdin_fd, STDIN_FILENO))
      return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, plan.stdout_fd, STDOUT_FILENO))
      return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, plan.stderr_fd, STDERR_FILENO))
      return rc;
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

Result<pid_t, Error> start(const ExecPlan& plan) {
  SpawnSetup setup;
  if (int rc = setup.prepare(plan)) return Error::from_errno(rc);
  pid_t pid = -1;
  // posix_spawn reports a failed exec (missing program, no permission) as its return value.
  if (int rc =
          ::posix_spawn(&pid, plan.program, setup.actions(), setup.attr(), plan.argv, plan.envp))
    return Error::from_errno(rc);
  return pid;
}
#endif

// start, counted among the running tools from the moment it exists (see RunningTool).
Result<pid_t, Error> start_counted(ExecPlan plan) {
  std::lock_guard lock(g_children_mutex);
  adopt_orphans();
  auto started = start(plan);
  if (started) g_children_running.push_back(*started);
  return started;
}

// Kills the child's group and reaps the child unless it has been reaped normally, so no path out
// of `run` (a stop, an error, an exception) leaves a running process or a zombie behind.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (!reaped_) reap();
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  // Kills what is left of the group, then waits for the child. Until the child is reaped its
  // id stays taken, so the group id cannot name anybody else's processes.
  int reap() {
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Whether the child has ended, without reaping it (its group stays addressable).
bool has_exited(pid_t pid) {
  siginfo_t info = {};
  while (true) {
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;  // ECHILD: nothing left to wait for
  }
}

// Reads what is there from `fd` into `sink`; closes `fd` at end of stream or on a read error.
// Whether anything was read.
bool drain(Fd& fd, BoundedCapture& sink) {
  char buffer[kReadChunk];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      // Back to poll after every read: another read on this blocking pipe could wait while the
      // child blocks on the other one.
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    fd.reset();
    return false;
  }
}

bool readable(short revents) { return (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0; }

}  // namespace

#if defined(__APPLE__)
short spawn_flags() {
  return POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
         POSIX_SPAWN_CLOEXEC_DEFAULT;
}
#endif

void kill_running_groups() noexcept {
  for (auto& slot : g_running_groups) {
    pid_t pgid = slot.load();
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
}

namespace {

std::vector<std::string> argv_text_of(const std::filesystem::path& program,
                                      const std::vector<std::string>& arguments) {
  std::vector<std::string> argv_text;
  argv_text.reserve(arguments.size() + 1);
  argv_text.push_back(program.native());
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  return argv_text;
}

// Reads both outputs of the child `pid` together until it has exited and its streams are done
// (or a moment after the exit, when someone else still holds them). A stop request, which writes
// to the wake pipe, ends the wait at once with ECANCELED.
Status<Error> capture_until_exit(pid_t pid, Fd& wake_read, Fd& out_read, Fd& err_read,
                                 BoundedCapture& standard_output, BoundedCapture& standard_error,
                                 const runtime::StopToken& stop,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> exited_at;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (!exited_at && has_exited(pid)) exited_at = Clock::now();
    // The poll below never waits longer than kLongestPause, so the limit is seen in time.
    if (!exited_at && deadline && Clock::now() >= *deadline) return Error::from_errno(ETIMEDOUT);
    const bool streams_open = out_read.valid() || err_read.valid();
    if (exited_at && (!streams_open || Clock::now() - *exited_at >= kLongestReadAfterExit)) break;

    // While the streams are open, data wakes us; the timeout is only for noticing the exit.
    auto timeout = exited_at ? kQuietAfterExit : streams_open ? kLongestPause : pause;
    pollfd fds[3] = {
        {wake_read.get(), POLLIN, 0}, {out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    // A negative descriptor is skipped by poll.
    int ready = ::poll(fds, 3, static_cast<int>(timeout.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (readable(fds[0].revents) || stop.stop_requested()) return Error::from_errno(ECANCELED);
    if (ready == 0) {
      // Quiet for a moment after the exit: whoever still holds the pipes is not the tool.
      if (exited_at) break;
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    if (out_read.valid() && readable(fds[1].revents)) drain(out_read, standard_output);
    if (err_read.valid() && readable(fds[2].revents)) drain(err_read, standard_error);
  }

  return Ok{};
}

}  // namespace

Result<Completed, Error> run(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments, runtime::StopToken stop,
                             std::chrono::nanoseconds time_limit) {
  if (stop.stop_requested()) return Error::from_errno(ECANCELED);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (time_limit > std::chrono::nanoseconds::zero())
    deadline = std::chrono::steady_clock::now() + time_limit;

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
  Fd null_input(above_standard(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!null_input.valid()) return Error::from_errno(errno);

  std::vector<std::string> argv_text = argv_text_of(program, arguments);
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  long open_max = ::sysconf(_SC_OPEN_MAX);
  ExecPlan plan{
      .program = program.c_str(),
      .argv = argv.data(),
      .envp = environ,
      .stdin_fd = null_input.get(),
      .stdout_fd = out_write.get(),
      .stderr_fd = err_write.get(),
      .report_fd = -1,
      .parent = 0,
      .highest_fd = static_cast<int>(std::clamp<long>(open_max, 256, 65536)) - 1,
  };
  auto started = start_counted(plan);
  if (!started) return std::move(started).error();
  const pid_t pid = *started;
  RunningTool running(pid);  // destroyed after the guard has reaped the tool, to sweep what it left
  ChildGuard guard(pid);
  TrackedGroup tracked(pid);
  // Only the child may hold the write ends, or the reads below would never see end of stream.
  out_write.reset();
  err_write.reset();
  null_input.reset();

  const int wake_fd = wake_write.get();
  runtime::StopCallback on_stop(stop, [wake_fd] {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &byte, 1);
  });

  BoundedCapture standard_output, standard_error;
  if (auto captured = capture_until_exit(pid, wake_read, out_read, err_read, standard_output,
                                         standard_error, stop, deadline);
      !captured)
    return std::move(captured).error();

  const int status = guard.reap();
  Completed completed;
  completed.standard_output = standard_output.text();
  completed.standard_error = standard_error.text();
  if (WIFEXITED(status)) completed.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) completed.term_signal = WTERMSIG(status);
  return completed;
}

}  // namespace fileherd::platform::process
