// The diff tool's runs of one release, beside its zipping and hashing: a file's diffs are queued
// as soon as its pair is known, and run by lanes of their own while the file lanes go on with
// other files. As many run at once as there are lanes, and only while the memory they are
// estimated to need (diff_memory_estimate) fits the budget, so a release of many large changed
// files neither waits for them one lane at a time nor runs the machine out of memory. One job
// always runs, however large, so every job runs in the end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/runtime.hpp"

namespace fileherd::publish {

class DiffRunner {
 public:
  // `lanes` jobs at most at once (at least one), within `budget` bytes of estimated memory. A
  // requested `stop` wakes the lanes; the jobs see it through their own tokens and end early.
  DiffRunner(std::size_t lanes, std::uint64_t budget, platform::runtime::StopToken stop);
  // Waits for every job queued (finish).
  ~DiffRunner();
  DiffRunner(const DiffRunner&) = delete;
  DiffRunner& operator=(const DiffRunner&) = delete;

  // Queues `job`, which needs about `memory` bytes while it runs. Jobs start in the order they
  // were queued. Thread-safe. A job must not throw.
  void submit(std::uint64_t memory, std::function<void()> job);

  // Waits until every job queued so far has run, then ends the lanes. Only the owner calls it,
  // once no one submits any more.
  void finish();

  // The most memory the jobs had at once, for tests and the log.
  std::uint64_t peak_memory() const;

 private:
  struct Queued {
    std::uint64_t memory;
    std::function<void()> job;
  };
  void lane();

  const std::uint64_t budget_;
  platform::runtime::StopToken stop_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> queue_;  // guarded by mutex_
  std::uint64_t in_use_ = 0;  // guarded by mutex_: memory of the running jobs
  std::uint64_t peak_ = 0;    // guarded by mutex_
  std::size_t running_ = 0;   // guarded by mutex_
  bool closed_ = false;       // guarded by mutex_: finish was called
  std::vector<platform::runtime::JoinHandle> lanes_;  // only the owner touches it
};

// The memory budget of a release's diffs: three quarters of what the system says new work can
// have without swapping; one job at a time (a budget of 0) when it does not say.
std::uint64_t diff_memory_budget();

}  // namespace fileherd::publish
