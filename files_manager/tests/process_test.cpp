// Child processes (platform/process): capture, exit, stop and kill.
#include "platform/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace fileherd::platform::process {
namespace {

namespace fs = std::filesystem;
using runtime::StopSource;
using runtime::StopToken;

Result<Completed, Error> sh(const std::string& script, StopToken stop = {}) {
  return run("/bin/sh", {"-c", script}, std::move(stop));
}

std::string repeated(std::string_view unit, std::size_t total) {
  std::string out;
  while (out.size() < total) out.append(unit);
  out.resize(total);
  return out;
}

using fileherd::testing::TempDir;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ProcessTest, ArgumentsArePassedAsGivenWithoutAShell) {
  auto r = run("/bin/printf", {"[%s]\\n", "two words", "$HOME", "a;b", "-f"});
  ASSERT_TRUE(r.ok()) << r.error().long_form();
  EXPECT_EQ(r->standard_output, "[two words]\n[$HOME]\n[a;b]\n[-f]\n");
  EXPECT_EQ(r->standard_error, "");
  EXPECT_TRUE(r->success());
}

bool process_gone(long pid) {
#ifdef __linux__
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // A zombie waiting for its new parent is dead all the same.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
#else
  return ::kill(static_cast<pid_t>(pid), 0) != 0;
#endif
}

// Each stream gets more than a pipe buffer many times over, interleaved, so a reader that
// finished one stream before the other would block the child for ever. Of each stream the first
// and the last kCaptureKeep bytes are kept, with a line between them for what was left out.
TEST(ProcessTest, LargeOutputOnBothStreamsKeepsItsHeadAndTail) {
  constexpr std::size_t kBytes = 3 * 1024 * 1024 / 2;  // 1.5 MiB per write, 3 MiB per stream
  std::string script = "yes err | head -c " + std::to_string(kBytes) + " >&2; " +
                       "yes out | head -c " + std::to_string(kBytes) + "; " + "yes err | head -c " +
                       std::to_string(kBytes) + " >&2; " + "yes out | head -c " +
                       std::to_string(kBytes) + "; printf END; printf END >&2";
  auto r = sh(script);
  ASSERT_TRUE(r.ok()) << r.error().long_form();
  EXPECT_TRUE(r->success());
  for (auto [text, unit] : {std::pair{r->standard_output, "out\n"}, {r->standard_error, "err\n"}}) {
    const std::string whole = repeated(unit, 2 * kBytes) + "END";
    const std::string expected =
        whole.substr(0, kCaptureKeep) +
        fmt::format("\n[{} bytes left out]\n", whole.size() - 2 * kCaptureKeep) +
        whole.substr(whole.size() - kCaptureKeep);
    EXPECT_TRUE(text == expected) << unit << text.size();
  }
}

TEST(ProcessTest, BoundedCaptureKeepsTheFirstAndLastBytesWhateverThePieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{"abc"}, "abc"},
      {{"abcd"}, "abcd"},
      {{"abcdefgh"}, "abcdefgh"},
      {{"abcdefghi"}, "abcd\n[1 bytes left out]\nfghi"},
      {{"ab", "cd", "ef", "gh", "ij"}, "abcd\n[2 bytes left out]\nghij"},
      {{"abcdef", "ghijklmnop"}, "abcd\n[8 bytes left out]\nmnop"},
      {{"abcde", "f", "g", "h", "i", "j", "k"}, "abcd\n[3 bytes left out]\nhijk"},
      {{"a", "bcdefghijklmnopqrstuvwxyz", "0"}, "abcd\n[19 bytes left out]\nxyz0"},
  };
  for (const auto& c : cases) {
    BoundedCapture capture(4);
    std::string whole;
    for (const auto& piece : c.pieces) {
      capture.append(piece.data(), piece.size());
      whole += piece;
    }
    EXPECT_EQ(capture.text(), c.text) << whole;
    EXPECT_EQ(capture.total(), whole.size());
  }
}

// A tool that writes far more than it is worth keeping costs no more memory than the capture.
TEST(ProcessTest, HugeOutputCostsBoundedMemory) {
  auto peak_kib = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB on Linux
  };
  const long before = peak_kib();
  auto r = sh("head -c 268435456 /dev/zero; head -c 268435456 /dev/zero >&2");
  ASSERT_TRUE(r.ok()) << r.error().long_form();
  EXPECT_LT(r->standard_output.size(), 2 * kCaptureKeep + 100);
  EXPECT_LT(r->standard_error.size(), 2 * kCaptureKeep + 100);
#ifdef __linux__
  EXPECT_LT(peak_kib() - before, 64 * 1024) << "KiB more at peak";
#endif
}

// Something the tool started and left running with its outputs open does not hold us up once
// the tool itself has exited, and does not outlive it: the rest of its group is killed.
TEST(ProcessTest, LeftoverHoldingTheOutputsNeitherDelaysNorOutlivesTheTool) {
  TempDir dir;
  fs::path leftover_pid = dir.path() / "leftover";
  auto started = std::chrono::steady_clock::now();
  auto r = sh("sleep 30 & echo $! > '" + leftover_pid.string() + "'; echo done; echo err >&2");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.ok()) << r.error().long_form();
  EXPECT_EQ(r->standard_output, "done\n");
  EXPECT_EQ(r->standard_error, "err\n");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_LT(took, std::chrono::seconds(3));
  long leftover = std::stol(read_text(leftover_pid));
  bool gone = false;
  for (int i = 0; i < 200 && !(gone = process_gone(leftover)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone) << "sleep " << leftover << " survived";
}

#if defined(__linux__)
// What a tool leaves in a session of its own is in no group of the tool's; this process adopts
// it and ends it before `run` returns, whether the tool exited or was stopped, and whether or not
// another tool is still running then (a slower patch beside it: the leftover must not outlive
// the run, whose output is checked next). A daemon's own child (the third form) is reached when
// the daemon dies.
TEST(ProcessTest, NoDescendantInASessionOfItsOwnOutlivesTheRun) {
  TempDir dir;
  const std::string left = (dir.path() / "left").string();
  struct Case {
    std::string_view name;
    std::string script;
    bool stop;
  };
  const Case cases[] = {
      {"setsid child of a tool that exits", "setsid sleep 600 & echo $! > '" + left + "'; exit 0",
       false},
      {"setsid child of a stopped tool", "setsid sleep 600 & echo $! > '" + left + "'; sleep 600",
       true},
      {"child of a setsid daemon",
       "setsid sh -c 'sleep 600 & echo $! > \"$0\"; wait' '" + left +
           "' & "
           "while [ ! -s '" +
           left + "' ]; do sleep 0.01; done; exit 0",
       false},
  };
  for (const Case& c : cases)
    for (const bool beside : {false, true}) {
      fs::remove(left);
      // Another tool, still running when this case's tool ends.
      StopSource neighbour_stop;
      const fs::path ready = dir.path() / "neighbour";
      fs::remove(ready);
      runtime::JoinHandle neighbour = runtime::spawn([&](StopToken) {
        if (beside)
          (void)sh("touch '" + ready.string() + "'; sleep 600", neighbour_stop.get_token());
      });
      for (int i = 0; beside && i < 500 && !fs::exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      StopSource source;
      runtime::JoinHandle stopper = runtime::spawn([&](StopToken) {
        if (!c.stop) return;
        for (int i = 0; i < 500 && read_text(left).empty(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        source.request_stop();
      });
      auto r = sh(c.script, source.get_token());
      (void)stopper.join();
      EXPECT_EQ(r.ok(), !c.stop) << c.name;
      const std::string pid_text = read_text(left);
      ASSERT_FALSE(pid_text.empty()) << c.name;
      const auto pid = static_cast<pid_t>(std::stol(pid_text));
      // Killed and reaped by us: not even a zombie is left.
      EXPECT_NE(::kill(pid, 0), 0)
          << c.name << (beside ? " beside another tool" : "") << ": " << pid << " survived";
      neighbour_stop.request_stop();
      (void)neighbour.join();
    }
}
#endif

TEST(ProcessTest, StandardInputIsEmpty) {
  // cat ends at once on an empty input; an inherited terminal or pipe would make it wait.
  auto r = sh("cat; echo \"cat exited $?\"");
  ASSERT_TRUE(r.ok()) << r.error().long_form();
  EXPECT_EQ(r->standard_output, "cat exited 0\n");
#ifdef __linux__
  auto link = sh("readlink /proc/self/fd/0");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->standard_output, "/dev/null\n");
#endif
}

TEST(ProcessTest, ExitCodeAndSignal) {
  struct Case {
    std::string script;
    std::optional<int> exit_code, term_signal;
    bool success;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt, true},
      {"exit 1", 1, std::nullopt, false},
      {"echo partial; exit 7", 7, std::nullopt, false},
      {"exit 255", 255, std::nullopt, false},
      {"kill -TERM $$", std::nullopt, SIGTERM, false},
      {"kill -KILL $$", std::nullopt, SIGKILL, false},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    ASSERT_TRUE(r.ok()) << c.script << ": " << r.error().long_form();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r->term_signal, c.term_signal) << c.script;
    EXPECT_EQ(r->success(), c.success) << c.script;
  }
}

TEST(ProcessTest, FailureToStartCarriesTheSystemError) {
  TempDir dir;
  fs::path not_executable = dir.path() / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path program;
    std::string message;
  };
  const Case cases[] = {
      {dir.path() / "missing-tool", "No such file or directory"},
      {"/nonexistent-dir/tool", "No such file or directory"},
      {dir.path(), "Permission denied"},
  };
  for (const auto& c : cases) {
    auto r = run(c.program, {"a"});
    ASSERT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.error().message(), c.message) << c.program;
  }
  // Without an execute bit not even root may run a file.
  auto r = run(not_executable, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Permission denied");
}

TEST(ProcessTest, SigpipeIsDefaultInTheChildEvenWhenWeIgnoreIt) {
#ifdef __linux__
  // The program ignores SIGPIPE; an ignored disposition would survive exec.
  // The program ignores SIGPIPE; an ignored disposition would survive exec.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  auto r = run("/bin/grep", {"^SigIgn:", "/proc/self/status"});
  // A writer into a closed pipe dies of it quietly, as tools expect, instead of reporting EPIPE.
  auto p = sh("yes | head -c 1 >/dev/null");
  ::signal(SIGPIPE, previous);
  ASSERT_TRUE(r.ok()) << r.error().long_form();
  std::string line = r->standard_output;
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << line;
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->standard_error, "");
#else
  GTEST_SKIP() << "reads /proc";
#endif
}

TEST(ProcessTest, ChildInheritsNoDescriptorsButItsStandardOnes) {
#ifdef __linux__
  // A descriptor some library opened without close-on-exec (curl's sockets are such) must not
  // reach the tool either.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // ls is a child of the shell, so the shell's table is exactly what it got from us.
  auto r = sh("ls /proc/$$/fd");
  ::close(leaky);
  ASSERT_TRUE(r.ok()) << r.error().long_form();
  EXPECT_EQ(r->standard_output, "0\n1\n2\n");
#else
  GTEST_SKIP() << "reads /proc";
#endif
}

TEST(ProcessTest, ChildRunsInItsOwnProcessGroup) {
  auto r = sh("ps -o pgid= -p $$; echo $$");
  ASSERT_TRUE(r.ok()) << r.error().long_form();
  std::istringstream lines(r->standard_output);
  long pgid = 0, pid = 0;
  lines >> pgid >> pid;
  EXPECT_EQ(pgid, pid) << r->standard_output;
  EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
}

TEST(ProcessTest, StopRequestKillsTheGroupAndReapsTheChild) {
  TempDir dir;
  fs::path child_pid = dir.path() / "child", grandchild_pid = dir.path() / "grandchild";
  StopSource source;
  std::chrono::steady_clock::time_point requested;
  runtime::JoinHandle stopper = runtime::spawn([&](StopToken) {
    // Wait until both processes have written their ids, then stop.
    for (int i = 0; i < 500 && (read_text(grandchild_pid).empty() || read_text(child_pid).empty());
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    requested = std::chrono::steady_clock::now();
    source.request_stop();
  });
  std::string script = "echo $$ > '" + child_pid.string() + "'; sleep 100 & echo $! > '" +
                       grandchild_pid.string() + "'; wait";
  auto r = sh(script, source.get_token());
  auto returned = std::chrono::steady_clock::now();
  (void)stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Operation canceled");
  EXPECT_LT(returned - requested, std::chrono::seconds(1));

  long pid = std::stol(read_text(child_pid));
  long grandchild = std::stol(read_text(grandchild_pid));
  // The child was reaped by us: it no longer exists at all, not even as a zombie.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
  // The grandchild in the same group was killed too (its new parent reaps it in its own time).
  bool gone = false;
  for (int i = 0; i < 200 && !(gone = process_gone(grandchild)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone) << "sleep " << grandchild << " survived";
}

TEST(ProcessTest, StopRequestedBeforeStartStartsNothing) {
  TempDir dir;
  StopSource source;
  source.request_stop();
  fs::path marker = dir.path() / "ran";
  auto r = sh("touch '" + marker.string() + "'", source.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Operation canceled");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ProcessTest, StopAfterTheStreamsCloseStillEndsTheChild) {
  StopSource source;
  runtime::JoinHandle stopper = runtime::spawn([&](StopToken) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  // The child closes both outputs and goes on running.
  auto r = sh("exec >&- 2>&-; sleep 100", source.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Operation canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(ProcessTest, ConcurrentChildrenKeepTheirOutputsApart) {
  constexpr int kChildren = 8;
  std::vector<std::string> outputs(kChildren);
  {
    std::vector<runtime::JoinHandle> threads;
    for (int i = 0; i < kChildren; ++i) {
      threads.push_back(runtime::spawn([i, &outputs](StopToken) {
        auto r = sh("yes " + std::to_string(i) + " | head -c 60000");
        if (r.ok()) outputs[static_cast<std::size_t>(i)] = r->standard_output;
      }));
    }
  }
  for (int i = 0; i < kChildren; ++i)
    EXPECT_TRUE(outputs[static_cast<std::size_t>(i)] == repeated(std::to_string(i) + "\n", 60000))
        << i;
}

}  // namespace
}  // namespace fileherd::platform::process
