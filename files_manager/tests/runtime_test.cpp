// The worker pool, task sets and stop tokens (platform/runtime).
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fileherd::platform::runtime {
namespace {

using namespace std::chrono_literals;

// Linux lists one entry per thread of the process in this directory, so the count covers the main
// thread and any other threads as well as the pool's workers. Callers therefore compare it with an
// earlier reading.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// The sleep returns true when the full time has passed and false when a stop cut it short. A
// default token has no source, so nothing can interrupt it.
TEST(RuntimeTest, CancellableSleep) {
  EXPECT_TRUE(cancellable_sleep(1ms, StopToken{}));
  StopSource stopped;
  stopped.request_stop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cancellable_sleep(60s, stopped.get_token()));
  // Half the requested sleep is a loose limit: it tells an early return from a full one even on a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// The first task is held on a semaphore until the second has been joined, so the completion order
// is fixed and does not depend on scheduling.
TEST(RuntimeTest, JoinNextYieldsOutcomesInCompletionOrder) {
  TaskSet<int> set;
  std::binary_semaphore release_first{0};
  set.spawn([&](StopToken) {
    release_first.acquire();
    return 1;
  });
  set.spawn([](StopToken) { return 2; });
  // The size counts tasks not yet joined, whether running or finished, and drops by one with each
  // join_next.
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
  // Joining an empty set returns nothing at once instead of waiting for a task that will never
  // come.
  EXPECT_FALSE(set.join_next().has_value());
}

// A throwing task must not bring down its worker or the process; the exception comes back as the
// task's outcome. A std::exception gives its what() text, and anything else, such as the int 42, a
// fixed message.
TEST(RuntimeTest, EscapedExceptionBecomesJoinError) {
  TaskSet<int> set;
  set.spawn([](StopToken) -> int { throw std::runtime_error("kaput \"x\""); });
  set.spawn([](StopToken) -> int { throw 42; });
  std::vector<std::string> messages;
  while (auto outcome = set.join_next()) {
    ASSERT_FALSE(outcome->ok());
    messages.push_back(outcome->error().message);
    if (messages.back() == "kaput \"x\"") {
      // debug() quotes the message and escapes the quotes inside it.
      EXPECT_EQ(outcome->error().debug(), "JoinError::Panic(\"kaput \\\"x\\\"\")");
    }
  }
  // The two tasks may finish in either order, so the messages are sorted before the comparison.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"kaput \"x\"",
                                                "task ended by an exception of unknown type"}));
}

TEST(RuntimeTest, AbortAllStopsEveryTaskAndWaitsForIt) {
  TaskSet<int> set;
  constexpr int kSleepers = 3;
  // Holds the abort back until each sleeper is running, so the stop has to interrupt sleeps and
  // cannot simply overtake tasks that never began.
  std::latch started(kSleepers);
  std::atomic<int> stopped_early{0};
  std::atomic<int> ended{0};
  for (int i = 0; i < kSleepers; ++i) {
    set.spawn([&](StopToken stop) {
      started.count_down();
      if (!cancellable_sleep(60s, stop)) ++stopped_early;
      // Counted as the task's last step. Finding all three right after abort_all shows that it
      // waited for the tasks and did not merely ask them to stop.
      ++ended;
      return 0;
    });
  }
  set.spawn([](StopToken) { return 7; });  // finishes, never joined
  started.wait();
  set.abort_all();
  EXPECT_EQ(ended.load(), kSleepers);
  EXPECT_EQ(stopped_early.load(), kSleepers);
  // The abort also discards the outcome of the task that had finished unjoined, so nothing is left
  // to join.
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.join_next().has_value());
}

TEST(RuntimeTest, DestroyingATaskSetAbortsWhatItHolds) {
  // The flags live outside the inner scope because the task still writes them while the set's
  // destructor waits for it.
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> ended{false};
  {
    TaskSet<int> set;
    std::latch started(1);
    set.spawn([&](StopToken stop) {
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

// What the program reserves: the largest batch and its progress reporter.
constexpr std::size_t kReserved = 11;

// The worker pool is shared by the whole process, so tests that ran earlier may have grown it.
// That is why the first check is a lower bound and the second compares with a fresh reading.
TEST(RuntimeTest, ReservedWorkersStartAheadAndStayWithinTheCap) {
  reserve_workers(kReserved);
  EXPECT_GE(worker_count(), kReserved);
  const std::size_t now = worker_count();
  reserve_workers(3);  // fewer than there are: nothing changes
  EXPECT_EQ(worker_count(), now);
  // A request above the cap is cut down to it, not refused.
  reserve_workers(kMaxWorkers + 100);
  EXPECT_EQ(worker_count(), kMaxWorkers);
}

// With 20 tasks that all wait for each other, a pool that stopped growing at 19 would hang here in
// join_next and not fail an expectation. The cap must stay at 20 or more for this test to finish.
TEST(RuntimeTest, PoolGrowsWhenEveryWorkerIsBusy) {
  // Every task waits for all the others, so they can only finish if all run at once.
  constexpr std::size_t kTasks = kReserved + 9;
  std::latch all_running(kTasks);
  TaskSet<int> set;
  for (std::size_t i = 0; i < kTasks; ++i) {
    set.spawn([&](StopToken) {
      all_running.arrive_and_wait();
      return 1;
    });
  }
  int done = 0;
  while (auto outcome = set.join_next()) done += outcome->ok() ? outcome->value() : 0;
  EXPECT_EQ(done, static_cast<int>(kTasks));
  EXPECT_GE(worker_count(), kTasks);
}

// Runs the numbers 0 to 9999 through the pool twice and checks their sum, 9999 * 10000 / 2 =
// 49,995,000, so a lost or doubled task would show.
TEST(RuntimeTest, ManyTasksReuseWorkerThreads) {
  constexpr int kTasks = 10'000;
  const std::size_t before = thread_count();

  // A bounded pass, as a batch runs them: at most ten in flight.
  {
    TaskSet<int> set;
    long sum = 0;
    for (int i = 0; i < kTasks; ++i) {
      while (set.size() >= 10) sum += set.join_next()->value();
      set.spawn([i](StopToken) { return i; });
    }
    while (auto outcome = set.join_next()) sum += outcome->value();
    EXPECT_EQ(sum, 49'995'000L);
  }
  const std::size_t after_bounded = thread_count();
  // The allowance is 22 threads for 10,000 tasks, so a thread per task would be far over it.
  EXPECT_LE(after_bounded, before + 2 * kReserved);

  // All at once: the pool grows to its cap at most and the rest wait in its queue.
  {
    TaskSet<int> set;
    for (int i = 0; i < kTasks; ++i) set.spawn([i](StopToken) { return i; });
    // Queued, running and finished tasks all count until they are joined, so the size is exact
    // however far the pool has got.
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

// A handle covers a single task without a result: join() returns nothing on a normal end and the
// error if the task threw.
TEST(RuntimeTest, JoinHandleStopsAndJoins) {
  std::atomic<bool> saw_stop{false};
  JoinHandle handle = spawn([&](StopToken stop) { saw_stop = !cancellable_sleep(60s, stop); });
  EXPECT_TRUE(handle.joinable());
  handle.request_stop();
  EXPECT_FALSE(handle.join().has_value());
  EXPECT_TRUE(saw_stop.load());
  // Joining uses the handle up.
  EXPECT_FALSE(handle.joinable());

  JoinHandle failing = spawn([](StopToken) { throw std::runtime_error("reporter broke"); });
  auto failure = failing.join();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message, "reporter broke");

  std::atomic<bool> ended{false};
  {
    // Dropping an unjoined handle requests the stop and waits for the task, so `ended` is already
    // set when the scope closes and the 60 s are not slept out.
    JoinHandle dropped = spawn([&](StopToken stop) {
      (void)cancellable_sleep(60s, stop);
      ended = true;
    });
  }
  EXPECT_TRUE(ended.load());
}

// Copies of a source or of a token refer to one shared state, so a request through any source is
// seen by every token. request_stop returns true only for the call that made the request.
TEST(StopTest, RequestIsSeenByEveryTokenAndMadeOnce) {
  // A default token belongs to no source, so it can never be stopped and differs from any token
  // that has one.
  StopToken none;
  EXPECT_FALSE(none.stop_possible());
  EXPECT_FALSE(none.stop_requested());

  StopSource source;
  StopToken token = source.get_token();
  StopToken copy = token;  // NOLINT(performance-unnecessary-copy-initialization): tested
  EXPECT_TRUE(token.stop_possible());
  EXPECT_FALSE(token.stop_requested());
  EXPECT_TRUE(copy == token);
  EXPECT_FALSE(none == token);

  EXPECT_TRUE(source.request_stop());
  EXPECT_FALSE(source.request_stop());
  StopSource shared = source;
  EXPECT_TRUE(shared.stop_requested());
  EXPECT_TRUE(token.stop_requested());
  EXPECT_TRUE(copy.stop_requested());
  EXPECT_TRUE(source.get_token().stop_requested());
}

TEST(StopTest, StopIsPossibleWhileASourceLivesOrAfterTheRequest) {
  StopToken orphan;
  {
    StopSource source;
    orphan = source.get_token();
    // Moving hands the source's share in the state to the new object, so a stop stays possible
    // until `moved` goes at the end of the scope.
    StopSource moved = std::move(source);
    EXPECT_TRUE(orphan.stop_possible());
  }
  EXPECT_FALSE(orphan.stop_possible());
  int runs = 0;
  // With its sources gone and no request made, the token can no longer stop, so this registration
  // does nothing.
  StopCallback never(orphan, [&] { ++runs; });
  EXPECT_EQ(runs, 0);

  StopToken stopped;
  {
    StopSource source;
    stopped = source.get_token();
    source.request_stop();
  }
  // A request that was made outlives its source.
  EXPECT_TRUE(stopped.stop_possible());
  EXPECT_TRUE(stopped.stop_requested());
}

TEST(StopTest, CallbackRunsOnceOnRequestAndAtOnceWhenRegisteredLate) {
  StopSource source;
  int early = 0, late = 0, dropped = 0;
  StopCallback on_stop(source.get_token(), [&] { ++early; });
  {
    // Unregistered by its destructor before the request, so it must not run later.
    StopCallback gone(source.get_token(), [&] { ++dropped; });
  }
  EXPECT_EQ(early, 0);
  source.request_stop();
  source.request_stop();
  EXPECT_EQ(early, 1);
  EXPECT_EQ(dropped, 0);

  std::thread::id ran_on;
  // The stop has already been requested, so the constructor itself runs the callback, on the
  // registering thread. Whatever the callback captures must be ready before this line.
  StopCallback after(source.get_token(), [&] {
    ++late;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(late, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(StopTest, CallbackMayDestroyItselfWhileTheOthersStillRun) {
  StopSource source;
  int before = 0, self = 0, after = 0;
  // Registered in this order; every one must run, whichever order the source picks.
  StopCallback first(source.get_token(), [&] { ++before; });
  // The optional lets the callback destroy its own registration, and std::function gives that
  // registration a type that can be named before the lambda exists.
  std::optional<StopCallback<std::function<void()>>> removing;
  removing.emplace(source.get_token(), [&] {
    ++self;
    // This destroys the running callback's own object, so the destructor must not wait for the
    // callback to end, as it would on another thread. It has to be the last statement, since the
    // captures are gone afterwards.
    removing.reset();
  });
  StopCallback last(source.get_token(), [&] { ++after; });
  source.request_stop();
  EXPECT_FALSE(removing.has_value());
  EXPECT_EQ(before, 1);
  EXPECT_EQ(self, 1);
  EXPECT_EQ(after, 1);
}

// Destroying a registration while its callback runs on another thread has to block; otherwise the
// callback could go on using captures that its owner has already released.
TEST(StopTest, DestructorWaitsForTheCallbackRunningOnAnotherThread) {
  StopSource source;
  std::atomic<bool> entered{false}, finished{false};
  std::binary_semaphore release{0};
  auto callback = std::make_unique<StopCallback<std::function<void()>>>(source.get_token(), [&] {
    entered = true;
    release.acquire();
    // Keeps the callback busy after its release, so a destructor that did not wait would most
    // likely return while `finished` is still false.
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  std::thread requester([&] { source.request_stop(); });
  while (!entered) std::this_thread::yield();
  // The release must come before the reset: the destructor waits for the callback, which would
  // otherwise wait for the semaphore for ever.
  release.release();
  callback.reset();  // must not return before the callback has
  EXPECT_TRUE(finished.load());
  requester.join();
}

// The flag lets the requester loose just as the callbacks are registered, and 500 rounds give the
// two many ways to overlap.
TEST(StopTest, RegistrationRacingTheRequestRunsEachCallbackExactlyOnce) {
  constexpr int kRounds = 500;
  for (int round = 0; round < kRounds; ++round) {
    StopSource source;
    std::atomic<int> kept{0}, dropped{0};
    std::atomic<bool> go{false};
    std::thread requester([&] {
      while (!go) std::this_thread::yield();
      source.request_stop();
    });
    go = true;
    // This one lives to the end of the round, so it must run exactly once: in its constructor if
    // the request came first, or else from the request.
    StopCallback stays(source.get_token(), [&] { ++kept; });
    {
      // Registered and unregistered around the request: runs at most once, never after this
      // scope.
      StopCallback leaves(source.get_token(), [&] { ++dropped; });
    }
    // Read once the registration is gone and compared again after the requester has ended, which
    // shows that no run came late.
    const int dropped_then = dropped.load();
    // Joined before the assertions, because a failed ASSERT returns at once and destroying a
    // joinable std::thread ends the program.
    requester.join();
    ASSERT_EQ(kept.load(), 1) << "round " << round;
    ASSERT_LE(dropped_then, 1) << "round " << round;
    ASSERT_EQ(dropped.load(), dropped_then) << "round " << round;
  }
}

TEST(StopTest, ManyTokensOfOneSourceOnManyThreads) {
  constexpr int kThreads = 8, kPerThread = 200;
  StopSource source;
  std::atomic<int> runs{0}, saw_stop{0};
  // `registered` holds the request until the 1600 callbacks are in place, `requested` keeps the
  // threads from unregistering them before it is made, and `done` keeps them registered until each
  // thread has looked at its token.
  std::latch registered(kThreads), requested(1), done(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, token = source.get_token()] {
      std::vector<std::unique_ptr<StopCallback<std::function<void()>>>> callbacks;
      for (int i = 0; i < kPerThread; ++i)
        callbacks.push_back(std::make_unique<StopCallback<std::function<void()>>>(
            token, [&] { runs.fetch_add(1, std::memory_order_relaxed); }));
      registered.count_down();
      requested.wait();
      // A copy made after the request sees it too.
      StopToken copy = token;  // NOLINT(performance-unnecessary-copy-initialization)
      if (copy.stop_requested()) ++saw_stop;
      done.arrive_and_wait();
    });
  }
  registered.wait();
  EXPECT_TRUE(source.request_stop());
  // request_stop returns only after the callbacks have run: 8 * 200 = 1600. The same count after
  // the joins shows that none ran again.
  EXPECT_EQ(runs.load(), kThreads * kPerThread);
  requested.count_down();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(saw_stop.load(), kThreads);
  EXPECT_EQ(runs.load(), kThreads * kPerThread);
}

TEST(RuntimeTest, CancellableSleepEndsWhenStopComesFromAnotherThread) {
  StopSource source;
  std::thread stopper([&] {
    // The pause makes it likely that the sleep has begun when the stop arrives. If it has not, the
    // sleep still returns false, so the test does not depend on the timing.
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cancellable_sleep(60s, source.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  stopper.join();
}

}  // namespace
}  // namespace fileherd::platform::runtime
