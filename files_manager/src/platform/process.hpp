// Child processes with an empty standard input and both outputs captured in full.
//
// The program is started directly (posix_spawn, an argument vector, no shell) in a process group
// of its own, with standard input from /dev/null and SIGPIPE at its default action even though
// this program ignores it. Standard output and standard error are read together, so a child that
// fills one pipe while we would be waiting on the other cannot deadlock. Every descriptor opened
// here is close-on-exec, so concurrent children never inherit each other's pipes.
//
// Thread-safe: any number of children may run at once from different threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/runtime.hpp"

namespace fileherd::platform::process {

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
// their end.
//
// Errors: a failure to start carries the system's description ("No such file or directory" for
// a missing program, "Permission denied", ...). A stop request kills the child's whole process
// group, reaps the child and returns "Operation canceled".
Result<Completed, Error> run(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments,
                             runtime::StopToken stop = {});

}  // namespace fileherd::platform::process
