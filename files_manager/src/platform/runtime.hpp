// Threads live here and nowhere else: the reusable worker pool, task sets with completion-order
// joins and abort, and the cancellable sleep.
#pragma once

#include <chrono>
#include <stop_token>

namespace fileherd::platform::runtime {

// Sleeps for `d` unless `stop` is requested first. Returns false when stopped.
bool cancellable_sleep(std::chrono::nanoseconds d, std::stop_token stop);

}  // namespace fileherd::platform::runtime
