// Stop signals: SIGINT, SIGTERM and SIGHUP ask the running job to stop, the way its own first
// failure would; a second one ends the process at once.
//
// The handler itself only notes the signal and wakes a watcher task, which requests the stop on
// the job's stop source (stop callbacks take locks, which a handler must not). A second signal,
// while the job is still stopping, kills the process groups of the children we run, writes the
// report of the first signal and ends the process with 128 + the first signal's number, all
// with async-signal-safe calls.
#pragma once

#include <functional>
#include <string>

#include "platform/runtime.hpp"

namespace fileherd::platform::signals {

// Installs the handlers, once per process; `job` receives the stop request. `report` gives,
// for a stop signal's number, the text written to standard error when a second signal ends the
// process; it is called here, for each stop signal, as a handler may not build text.
void install_stop_handlers(runtime::StopSource job,
                           const std::function<std::string(int signal_number)>& report);

// The signal that asked for the stop, or 0 while none has come.
int stop_signal() noexcept;

// "SIGINT", "SIGTERM", "SIGHUP"; "signal N" for any other number.
std::string signal_name(int signal_number);

}  // namespace fileherd::platform::signals
