// One bounded parallel loop over indexes, on the pool of platform/runtime: at most `limit` tasks
// at once, and the first failure stops the rest. The publisher's per-file work and the update
// planner's check of the old files both run through it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace fileherd::platform::parallel {

// Runs `task(i)` (returning Result<Ok, E>) for every i in [0, count), at most `limit` at once (at
// least one). Tasks take the indexes in order from lanes of their own, one lane per task that
// may run at once, so a loop over many small items costs `limit` pool tasks, not `count`.
//
// The first failure ends the loop: no index is started after it, the lanes still running finish
// their current task and end, and the failure comes back. A task whose exception escapes fails
// with `abnormal(<its what() text>)`; `stop`, checked before and after each task, ends the loop
// with `stopped()` unless a task failed. Every task that ran has ended when this returns.
// `task` is called from several threads at once; what it writes must be its index's alone.
template <class E, class Task, class Abnormal, class Stopped>
Result<Ok, E> for_each_index(std::size_t count, std::size_t limit, Task&& task,
                             runtime::StopToken stop, Abnormal&& abnormal, Stopped&& stopped) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ended{false};
  std::mutex mutex;
  std::optional<E> failure;  // guarded by mutex; the first one only
  bool was_stopped = false;  // guarded by mutex
  auto fail_with = [&](E error) {
    std::lock_guard lock(mutex);
    ended = true;
    if (!failure) failure = std::move(error);
  };
  auto end_stopped = [&] {
    std::lock_guard lock(mutex);
    ended = true;
    was_stopped = true;
  };
  {
    runtime::TaskSet<bool> lanes;
    const std::size_t width = std::min(std::max<std::size_t>(limit, 1), count);
    for (std::size_t lane = 0; lane < width; ++lane)
      lanes.spawn([&](runtime::StopToken) {
        while (!ended) {
          if (stop.stop_requested()) {
            end_stopped();
            break;
          }
          const std::size_t i = next.fetch_add(1);
          if (i >= count) break;
          auto done = task(i);
          if (!done) {
            fail_with(std::move(done).error());
            break;
          }
        }
        if (stop.stop_requested()) end_stopped();
        return true;
      });
    while (auto outcome = lanes.join_next())
      if (!outcome->ok()) fail_with(abnormal(outcome->error().message));
  }
  if (failure) return std::move(*failure);
  if (was_stopped) return stopped();
  return Ok{};
}

}  // namespace fileherd::platform::parallel
