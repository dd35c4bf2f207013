// Child processes with an empty standard input and a bounded capture of both outputs.
//
// The program is started directly (an argument vector, no shell) in a process group of its own,
// with standard input from /dev/null, SIGPIPE at its default action even though this program
// ignores it, an empty signal mask, and no descriptor but the three standard ones. On Linux the
// child is started with fork and exec, so that it can ask before exec to be killed when this
// process dies (the parent-death signal); no child outlives us, even when we are killed. macOS
// has no such signal: there it is started with posix_spawn, and a child outlives a SIGKILL of
// this process (a stop or a signal we catch still kills its group).
//
// Standard output and standard error are read together, so a child that fills one pipe while we
// would be waiting on the other cannot deadlock. Of each stream at most the first and the last
// kCaptureKeep bytes are kept. Reading stops once the child has exited and its pipes have been
// quiet for a moment, even when something it started still holds them open; whatever is left of
// its process group is then killed.
//
// Nothing the child starts outlives it for long either. On Linux this process becomes a child
// subreaper at the first start, so a descendant in a session of its own (setsid, a daemon's double
// fork) is reparented to us when its parent dies; whenever a child has ended (after its normal
// exit or a stop), every child of this process that is not a running child of `run` is such a
// leftover and is killed and reaped, its own descendants in turn, before that child's `run`
// returns, however many other children still run. That takes one rule of the program: children
// are started only through `run` while one may end. macOS has no subreaper: there
// only the child's process group is killed, and a descendant that left it outlives the child.
//
// Thread-safe: any number of children may run at once from different threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace fileherd::platform::process {

// Bytes kept of each output stream at its start and at its end.
inline constexpr std::size_t kCaptureKeep = 64 * 1024;

// The first and the last `keep` bytes of a stream of any length.
class BoundedCapture {
 public:
  explicit BoundedCapture(std::size_t keep = kCaptureKeep) : keep_(keep) {}

  void append(const char* data, std::size_t size);
  // Every byte seen, kept or not.
  std::uint64_t total() const { return total_; }
  // The stream itself when nothing was dropped; otherwise its head, a line that says how many
  // bytes were left out, and its tail.
  std::string text() const;

 private:
  std::size_t keep_;
  std::uint64_t total_ = 0;
  std::string head_;
  std::string tail_;  // a ring of at most keep_ bytes once full; tail_start_ is its oldest byte
  std::size_t tail_start_ = 0;
};

// How a child ended and what it wrote.
struct Completed {
  std::optional<int> exit_code;    // set when the child exited
  std::optional<int> term_signal;  // set when a signal ended it
  std::string standard_output;
  std::string standard_error;

  // Exited with status 0.
  bool success() const { return exit_code && *exit_code == 0; }
};

// Starts `program` (used as given: no PATH search) with `arguments` after argv[0], inheriting the
// working directory and environment, and waits until it has exited and both outputs are read to
// their end (or have stayed quiet for a moment after the exit).
//
// Errors: a failure to start carries the system's description ("No such file or directory" for
// a missing program, "Permission denied", ...). A stop request kills the child's whole process
// group, reaps the child and returns "Operation canceled". With a positive `time_limit`, a child
// still running that long after its start is ended the same way, with the error ETIMEDOUT
// (os_error()).
Result<Completed, Error> run(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    runtime::StopToken stop = {},
    std::chrono::nanoseconds time_limit = std::chrono::nanoseconds::zero());

// Kills the process group of every child that `run` has started and not yet reaped, with
// SIGKILL. Async-signal-safe: for a signal handler that ends the process at once.
void kill_running_groups() noexcept;

#if defined(__APPLE__)
// The posix_spawn flags of a start: a group of its own, default signal actions and an empty
// mask, and no descriptor inherited but those the file actions set up.
short spawn_flags();
#endif

}  // namespace fileherd::platform::process
