#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <semaphore>
#include <stdexcept>

namespace fileherd::platform::runtime {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

TEST(RuntimeTest, CancellableSleep) {
  EXPECT_TRUE(cancellable_sleep(1ms, std::stop_token{}));
  std::stop_source stopped;
  stopped.request_stop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cancellable_sleep(60s, stopped.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(RuntimeTest, JoinNextYieldsOutcomesInCompletionOrder) {
  TaskSet<int> set;
  std::binary_semaphore release_first{0};
  set.spawn([&](std::stop_token) {
    release_first.acquire();
    return 1;
  });
  set.spawn([](std::stop_token) { return 2; });
  EXPECT_EQ(set.size(), 2u);

  auto second = set.join_next();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->ok());
  EXPECT_EQ(second->value(), 2);
  EXPECT_EQ(set.size(), 1u);

  release_first.release();
  auto first = set.join_next();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->ok());
  EXPECT_EQ(first->value(), 1);
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.join_next().has_value());
}

TEST(RuntimeTest, EscapedExceptionBecomesJoinError) {
  TaskSet<int> set;
  set.spawn([](std::stop_token) -> int { throw std::runtime_error("kaput \"x\""); });
  set.spawn([](std::stop_token) -> int { throw 42; });
  std::vector<std::string> messages;
  while (auto outcome = set.join_next()) {
    ASSERT_FALSE(outcome->ok());
    messages.push_back(outcome->error().message);
    if (messages.back() == "kaput \"x\"") {
      EXPECT_EQ(outcome->error().debug(), "JoinError::Panic(\"kaput \\\"x\\\"\")");
    }
  }
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"kaput \"x\"",
                                                "task ended by an exception of unknown type"}));
}

TEST(RuntimeTest, AbortAllStopsEveryTaskAndWaitsForIt) {
  TaskSet<int> set;
  constexpr int kSleepers = 3;
  std::latch started(kSleepers);
  std::atomic<int> stopped_early{0};
  std::atomic<int> ended{0};
  for (int i = 0; i < kSleepers; ++i) {
    set.spawn([&](std::stop_token stop) {
      started.count_down();
      if (!cancellable_sleep(60s, stop)) ++stopped_early;
      ++ended;
      return 0;
    });
  }
  set.spawn([](std::stop_token) { return 7; });  // finishes, never joined
  started.wait();
  set.abort_all();
  EXPECT_EQ(ended.load(), kSleepers);
  EXPECT_EQ(stopped_early.load(), kSleepers);
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.join_next().has_value());
}

TEST(RuntimeTest, DestroyingATaskSetAbortsWhatItHolds) {
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> ended{false};
  {
    TaskSet<int> set;
    std::latch started(1);
    set.spawn([&](std::stop_token stop) {
      started.count_down();
      saw_stop = !cancellable_sleep(60s, stop);
      ended = true;
      return 0;
    });
    started.wait();
  }
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(saw_stop.load());
}

TEST(RuntimeTest, PoolGrowsWhenEveryWorkerIsBusy) {
  // Every task waits for all the others, so they can only finish if all run at once.
  constexpr std::size_t kTasks = kMinWorkers + 9;
  std::latch all_running(kTasks);
  TaskSet<int> set;
  for (std::size_t i = 0; i < kTasks; ++i) {
    set.spawn([&](std::stop_token) {
      all_running.arrive_and_wait();
      return 1;
    });
  }
  int done = 0;
  while (auto outcome = set.join_next()) done += outcome->ok() ? outcome->value() : 0;
  EXPECT_EQ(done, static_cast<int>(kTasks));
  EXPECT_GE(worker_count(), kTasks);
}

TEST(RuntimeTest, ManyTasksReuseWorkerThreads) {
  constexpr int kTasks = 10'000;
  const std::size_t before = thread_count();

  // A bounded pass, as a batch runs them: at most ten in flight.
  {
    TaskSet<int> set;
    long sum = 0;
    for (int i = 0; i < kTasks; ++i) {
      while (set.size() >= 10) sum += set.join_next()->value();
      set.spawn([i](std::stop_token) { return i; });
    }
    while (auto outcome = set.join_next()) sum += outcome->value();
    EXPECT_EQ(sum, 49'995'000L);
  }
  const std::size_t after_bounded = thread_count();
  EXPECT_LE(after_bounded, before + 2 * kMinWorkers);

  // All at once: the pool grows to its cap at most and the rest wait in its queue.
  {
    TaskSet<int> set;
    for (int i = 0; i < kTasks; ++i) set.spawn([i](std::stop_token) { return i; });
    EXPECT_EQ(set.size(), static_cast<std::size_t>(kTasks));
    long sum = 0;
    int joined = 0;
    while (auto outcome = set.join_next()) {
      sum += outcome->value();
      ++joined;
    }
    EXPECT_EQ(joined, kTasks);
    EXPECT_EQ(sum, 49'995'000L);
  }
  EXPECT_LE(worker_count(), kMaxWorkers);
  EXPECT_LE(thread_count(), before + kMaxWorkers);
}

TEST(RuntimeTest, JoinHandleStopsAndJoins) {
  std::atomic<bool> saw_stop{false};
  JoinHandle handle =
      spawn([&](std::stop_token stop) { saw_stop = !cancellable_sleep(60s, stop); });
  EXPECT_TRUE(handle.joinable());
  handle.request_stop();
  EXPECT_FALSE(handle.join().has_value());
  EXPECT_TRUE(saw_stop.load());
  EXPECT_FALSE(handle.joinable());

  JoinHandle failing = spawn([](std::stop_token) { throw std::runtime_error("reporter broke"); });
  auto failure = failing.join();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message, "reporter broke");

  std::atomic<bool> ended{false};
  {
    JoinHandle dropped = spawn([&](std::stop_token stop) {
      (void)cancellable_sleep(60s, stop);
      ended = true;
    });
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace fileherd::platform::runtime
