// The diff runner's lanes and its memory budget.
#include "diffs.hpp"

#include <algorithm>
#include <utility>

#include "platform/sysinfo.hpp"

namespace fileherd::publish {

DiffRunner::DiffRunner(std::size_t lanes, std::uint64_t budget, platform::runtime::StopToken stop)
    : budget_(budget), stop_(std::move(stop)) {
  lanes = std::max<std::size_t>(lanes, 1);
  lanes_.reserve(lanes);
  for (std::size_t i = 0; i < lanes; ++i)
    lanes_.push_back(platform::runtime::spawn([this](platform::runtime::StopToken) { lane(); }));
}

DiffRunner::~DiffRunner() { finish(); }

void DiffRunner::submit(std::uint64_t memory, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({memory, std::move(job)});
  }
  changed_.notify_all();
}

void DiffRunner::finish() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  for (auto& handle : lanes_)
    if (handle.joinable()) (void)handle.join();
  lanes_.clear();
}

std::uint64_t DiffRunner::peak_memory() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void DiffRunner::lane() {
  // A stop wakes every lane, so that none sleeps on a queue whose jobs would all end at once.
  platform::runtime::StopCallback wake(stop_, [this] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  for (;;) {
    // The oldest job, once it fits beside the running ones (or nothing runs).
    changed_.wait(lock, [this] {
      if (queue_.empty()) return closed_;
      return running_ == 0 || in_use_ + queue_.front().memory <= budget_;
    });
    if (queue_.empty()) return;  // closed, and nothing left
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    in_use_ += next.memory;
    peak_ = std::max(peak_, in_use_);
    ++running_;
    lock.unlock();
    next.job();
    next.job = nullptr;  // what it captured goes before the lane counts it done
    lock.lock();
    in_use_ -= next.memory;
    --running_;
    changed_.notify_all();
  }
}

std::uint64_t diff_memory_budget() {
  const platform::sysinfo::Memory memory = platform::sysinfo::memory();
  if (memory.total == 0 || memory.used >= memory.total) return 0;
  return (memory.total - memory.used) / 4 * 3;
}

}  // namespace fileherd::publish
