// The bounded parallel loop: its bound, its first failure, its stop and an escaping exception.
#include "platform/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fileherd::platform {
namespace {

using parallel::for_each_index;

// Checks a parallel loop that takes a count, a limit on tasks at once, the task, a stop token and
// two functions that build the loop's own errors. This one turns the text of an escaped exception
// into an error, and stopped gives the error for a stop request. A task's own failure comes back
// unchanged. The tests count in atomics, since tasks may run on several threads at once.
std::string abnormal(std::string message) { return "abnormal: " + message; }
std::string stopped() { return "stopped"; }

TEST(ParallelTest, EveryIndexOnceAndNeverMoreThanTheLimitAtOnce) {
  // A limit of 0 is expected to behave like 1, as the maximum in the last check says. 64 lanes
  // still leave several of the 200 tasks to each.
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    std::vector<std::atomic<int>> seen(200);
    std::atomic<int> running{0}, most{0};
    auto done = for_each_index<std::string>(
        seen.size(), limit,
        [&](std::size_t i) -> Status<std::string> {
          const int now = ++running;
          // Raises most to now unless it is already as high. A failed exchange reloads m: with now
          // at 3 and most at 2 it stores 3, but if another lane has just stored 4, m becomes 4 and
          // the loop ends.
          for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
          }
          // Long enough for the lanes to overlap, so the bound is what keeps them apart.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          ++seen[i];
          --running;
          return Ok{};
        },
        {}, abnormal, stopped);
    ASSERT_TRUE(done.ok()) << limit;
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << limit << " " << i;
    // This is an upper bound only. A slow machine may never reach the limit, and that is no
    // failure.
    EXPECT_LE(most.load(), static_cast<int>(std::max<std::size_t>(limit, 1))) << limit;
  }
  EXPECT_TRUE(
      for_each_index<std::string>(
          0, 4, [](std::size_t) -> Status<std::string> { return Ok{}; }, {}, abnormal, stopped)
          .ok());
}

TEST(ParallelTest, FirstFailureStopsTheRest) {
  std::atomic<std::size_t> started{0};
  auto done = for_each_index<std::string>(
      1000, 4,
      [&](std::size_t i) -> Status<std::string> {
        ++started;
        // Indices 0 to 4 come before the failing one, so with four lanes at most 5 + 1 + 4 = 10 of
        // the 1000 tasks may start.
        if (i == 5) return std::string("failed at 5");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return Ok{};
      },
      {}, abnormal, stopped);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "failed at 5");
  // After the failure each lane finishes at most the task it holds.
  EXPECT_LE(started.load(), 5u + 1u + 4u);

  // With one lane there is no overlap, so the count is exact: index 0 fails and index 1 never
  // starts.
  std::atomic<std::size_t> one_lane{0};
  auto serial = for_each_index<std::string>(
      100, 1,
      [&](std::size_t i) -> Status<std::string> {
        ++one_lane;
        if (i == 0) return std::string("first");
        return Ok{};
      },
      {}, abnormal, stopped);
  ASSERT_FALSE(serial.ok());
  EXPECT_EQ(one_lane.load(), 1u);
}

TEST(ParallelTest, EscapingExceptionAndStopEndTheLoop) {
  auto threw = for_each_index<std::string>(
      10, 2,
      [](std::size_t i) -> Status<std::string> {
        // The exception must not leave its thread, which would end the program. Its what() text
        // reaches the caller through abnormal.
        if (i == 3) throw std::runtime_error("boom");
        return Ok{};
      },
      {}, abnormal, stopped);
  ASSERT_FALSE(threw.ok());
  EXPECT_EQ(threw.error(), "abnormal: boom");

  runtime::StopSource stop;
  stop.request_stop();
  std::atomic<int> ran{0};
  auto before = for_each_index<std::string>(
      10, 2,
      [&](std::size_t) -> Status<std::string> {
        ++ran;
        return Ok{};
      },
      stop.get_token(), abnormal, stopped);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "stopped");
  EXPECT_EQ(ran.load(), 0);

  runtime::StopSource midway;
  std::atomic<int> count{0};
  auto during = for_each_index<std::string>(
      1000, 1,
      [&](std::size_t i) -> Status<std::string> {
        ++count;
        // The tenth task asks for the stop but still succeeds, so the error comes from the loop
        // noticing the request before index 10. One lane makes the count exactly 10.
        if (i == 9) midway.request_stop();
        return Ok{};
      },
      midway.get_token(), abnormal, stopped);
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error(), "stopped");
  EXPECT_EQ(count.load(), 10);
}

}  // namespace
}  // namespace fileherd::platform
