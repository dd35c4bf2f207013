// The diff runner: as many jobs at once as it has lanes, never more memory than its budget
// (except one job alone), every job run by the time finish returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "diffs.hpp"

namespace fileherd::publish {
namespace {

// What the jobs themselves see of each other: how many run at once, at most.
struct Overlap {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};

  // Runs for a while, or until `wanted` run at once, whichever comes first.
  void job(int wanted) {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (most.load() < wanted && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    ++done;
  }
};

TEST(PublishDiffs, AsManyAtOnceAsLanesAndMemoryAllow) {
  struct Case {
    const char* what;
    std::size_t lanes;
    std::uint64_t budget;
    std::uint64_t memory;  // of each job
    int most;              // jobs at once
  };
  const Case cases[] = {
      {"lanes bound", 3, 1000, 10, 3},
      {"memory bounds", 4, 100, 40, 2},
      {"one fits at a time", 4, 100, 60, 1},
      {"a job above the budget still runs, alone", 4, 100, 500, 1},
      {"no budget: one at a time", 4, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Overlap overlap;
    DiffRunner runner(c.lanes, c.budget, {});
    for (int i = 0; i < 8; ++i) runner.submit(c.memory, [&overlap, &c] { overlap.job(c.most); });
    runner.finish();
    EXPECT_EQ(overlap.done.load(), 8);
    EXPECT_EQ(overlap.most.load(), c.most);
    EXPECT_LE(runner.peak_memory(), std::max(c.budget, c.memory));
  }
}

TEST(PublishDiffs, AStopWakesTheLanesAndTheQueuedJobsStillRunToTheirEnd) {
  platform::runtime::StopSource source;
  std::atomic<int> done{0};
  {
    DiffRunner runner(2, 1000, source.get_token());
    for (int i = 0; i < 6; ++i)
      runner.submit(1, [&done, token = source.get_token()] {
        // A job sees the stop through its own token and ends early, as the diff tool's run does.
        if (!token.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ++done;
      });
    source.request_stop();
  }  // the destructor waits for every job
  EXPECT_EQ(done.load(), 6);
}

}  // namespace
}  // namespace fileherd::publish
