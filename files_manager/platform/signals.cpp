// The stop-signal handlers, their watcher task and the second signal's exit.
#include "platform/signals.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string>

#include "platform/process.hpp"

namespace fileherd::platform::signals {
namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_first_signal{0};
int g_wake_write = -1;  // the watcher's pipe; written by the handler
// The report for a second signal, one per stop signal, formatted before any signal can come.
std::array<std::string, kStopSignals.size()> g_reports;

[[noreturn]] void end_at_once(int first) noexcept {
  process::kill_running_groups();
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    if (kStopSignals[i] != first) continue;
    const std::string& report = g_reports[i];
    std::size_t done = 0;
    while (done < report.size()) {
      ssize_t n = ::write(STDERR_FILENO, report.data() + done, report.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ::_exit(128 + first);
}

void on_stop_signal(int signal_number) {
  const int saved_errno = errno;
  int expected = 0;
  if (!g_first_signal.compare_exchange_strong(expected, signal_number)) end_at_once(expected);
  char byte = 1;
  [[maybe_unused]] auto n = ::write(g_wake_write, &byte, 1);
  errno = saved_errno;
}

}  // namespace

std::string signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
  }
  return fmt::format("signal {}", signal_number);
}

int stop_signal() noexcept { return g_first_signal.load(); }

void install_stop_handlers(runtime::StopSource job,
                           const std::function<std::string(int signal_number)>& report) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) g_reports[i] = report(kStopSignals[i]);

  int fds[2];
  if (::pipe(fds) != 0) return;  // without the pipe the default actions stay: we still die
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  g_wake_write = fds[1];
  ::fcntl(g_wake_write, F_SETFL, ::fcntl(g_wake_write, F_GETFL) | O_NONBLOCK);
  const int wake_read = fds[0];

  // Never joined nor destroyed: the watcher lives as long as the process, and a handle destroyed
  // at exit would wait for it for ever.
  static auto* watcher = new runtime::JoinHandle(
      runtime::spawn([wake_read, job = std::move(job)](runtime::StopToken) mutable {
        while (true) {
          char byte;
          ssize_t n = ::read(wake_read, &byte, 1);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          job.request_stop();
        }
      }));
  (void)watcher;

  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // The other stop signals wait while one is handled, so two at once count as first and second.
  for (int s : kStopSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESTART;
  for (int s : kStopSignals) {
    // A signal ignored when we were started stays ignored (nohup, a shell's background job).
    struct sigaction previous = {};
    if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

}  // namespace fileherd::platform::signals
