// The task runner's batches, failures and progress lines (client/task_runner).
#include "task_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <latch>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace fileherd {
namespace {

using namespace std::chrono_literals;
using platform::log::Capture;
using platform::log::Format;
using platform::log::Level;
using platform::log::Record;
using platform::runtime::StopToken;
using Outcomes = std::vector<std::optional<GameFile>>;

constexpr auto kPatience = 10s;  // how long a test waits for something that must happen

// A one-way flag that tasks and the test wait on.
class Flag {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool is_set() {
    std::lock_guard lock(mutex_);
    return set_;
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

GameFile file(std::string destination, std::optional<std::int64_t> uncompressed_size = std::nullopt,
              std::optional<std::int64_t> compressed_size = std::nullopt) {
  GameFile f;
  f.path = destination + ".zip";
  f.destination = destination;
  f.uncompressed_size = uncompressed_size;
  f.compressed_size = compressed_size;
  return f;
}

std::vector<GameFile> files(int n) {
  std::vector<GameFile> out;
  for (int i = 0; i < n; ++i) out.push_back(file("/f" + std::to_string(i), 10));
  return out;
}

int index_of(const GameFile& item) { return std::stoi(item.destination.str().substr(2)); }

std::vector<std::string> lines_at(const Capture& capture, Level level) {
  std::vector<std::string> out;
  for (const Record& r : capture.records())
    if (r.level == level && r.target == kTaskRunnerLogTarget) out.push_back(r.message);
  return out;
}

bool is_progress_line(const Record& r) {
  return r.level == Level::Info && r.target == kTaskRunnerLogTarget &&
         r.message.find(" progress: ") != std::string::npos;
}

std::size_t count_containing(const Capture& capture, std::string_view part) {
  std::size_t n = 0;
  for (const Record& r : capture.records()) n += r.message.find(part) != std::string::npos;
  return n;
}

// Polls `done` (for conditions only the log shows, such as "the runner has booked a result").
template <class Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string spawning(int i) { return "Spawning new task for item " + std::to_string(i); }
std::string result_some(const GameFile& f) { return "Task result: Ok(Some(" + f.debug() + "))"; }
constexpr std::string_view kWaiting = "Spawned all tasks, now waiting for completion";
constexpr std::string_view kAllCompleted = "All tasks completed";
constexpr std::string_view kCancelling = "Some task failed. Cancelling all remaining tasks";

TEST(TaskRunnerTest, RunnerTypeNames) {
  EXPECT_EQ(runner_type_name(RunnerType::Prepare), "Prepare");
  EXPECT_EQ(runner_type_name(RunnerType::Install), "Install");
  EXPECT_EQ(runner_type_name(RunnerType::Update), "Update");
}

// The contract, at the default level: at most `limit` items at once, started in batch order,
// booked in completion order. Item i + 1 is started only once a lane has booked an item and taken
// the next, so each item below finishes only after the start that proves its predecessor booked.
TEST(TaskRunnerTest, AtMostLimitInFlightAndBookedInCompletionOrder) {
  const auto items = files(5);
  std::vector<Flag> started(5), returned(5);
  std::atomic<int> in_flight{0}, max_in_flight{0};
  TaskRunner runner(items, RunnerType::Install);
  auto result = runner.run(
      2, [&](GameFile item, ProgressCallback, StopToken) -> Result<std::optional<GameFile>> {
        const int now = ++in_flight;
        int seen = max_in_flight.load();
        while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
        }
        const int i = index_of(item);
        started[i].set();
        if (i >= 1 && i <= 3) {
          EXPECT_TRUE(started[i + 1].wait()) << i;
        }
        if (i == 4) {
          EXPECT_TRUE(returned[3].wait());
        }
        --in_flight;
        returned[i].set();
        return std::optional<GameFile>(item);
      });
  ASSERT_TRUE(result.ok()) << result.error().debug();
  ASSERT_EQ(result->size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*result)[i]->destination, items[i].destination) << i;
  // The last two end while nothing is left to start: both are booked, in either order.
  EXPECT_THAT(
      (std::vector<std::string>{(*result)[3]->destination.str(), (*result)[4]->destination.str()}),
      ::testing::UnorderedElementsAre("/f3", "/f4"));
  EXPECT_EQ(max_in_flight.load(), 2);
}

TEST(TaskRunnerTest, LimitOneRunsItemsOneAfterAnother) {
  const auto items = files(3);
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};
  TaskRunner runner(items, RunnerType::Prepare);
  auto result = runner.run(
      1, [&](GameFile item, ProgressCallback, StopToken) -> Result<std::optional<GameFile>> {
        if (++in_flight > 1) overlapped = true;
        std::this_thread::sleep_for(2ms);  // gives an overlapping start a chance to show
        --in_flight;
        if (index_of(item) == 1) return std::optional<GameFile>();
        return std::optional<GameFile>(item);
      });
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(result->size(), 3u);
  EXPECT_EQ((*result)[0]->destination, "/f0");
  EXPECT_FALSE((*result)[1].has_value())
      << "an operation that yields nothing leaves an absent entry";
  EXPECT_EQ((*result)[2]->destination, "/f2");
}

TEST(TaskRunnerTest, LimitAboveTheBatchRunsEveryItemAtOnce) {
  const auto items = files(3);
  std::latch all_running(3);
  TaskRunner runner(items, RunnerType::Update);
  auto result = runner.run(
      10, [&](GameFile item, ProgressCallback, StopToken) -> Result<std::optional<GameFile>> {
        // Returns only once all three run: one lane per item.
        all_running.arrive_and_wait();
        return std::optional<GameFile>(item);
      });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->size(), 3u);
}

TEST(TaskRunnerTest, FirstFailureStopsTheBatchAndAbortsRunningItems) {
  Capture capture(Level::Info);
  const auto items = files(5);
  std::vector<Flag> started(5);
  std::vector<std::atomic<bool>> saw_stop(5), ended(5);
  TaskRunner runner(items, RunnerType::Install);
  auto result = runner.run(
      3, [&](GameFile item, ProgressCallback, StopToken stop) -> Result<std::optional<GameFile>> {
        const int i = index_of(item);
        started[i].set();
        if (i == 0) {
          EXPECT_TRUE(started[1].wait());
          EXPECT_TRUE(started[2].wait());
          return with_code(
              ErrorCode::FileInstallDownload,
              Error::with_context("Failed to download file", Error("connection refused")));
        }
        saw_stop[i] = !platform::runtime::cancellable_sleep(60s, stop);
        ended[i] = true;
        return std::optional<GameFile>(item);
      });

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, ErrorCode::FileInstallDownload);
  EXPECT_EQ(result.error().error.chain(),
            (std::vector<std::string>{"Failed to download file", "connection refused"}));
  EXPECT_EQ(lines_at(capture, Level::Error),
            std::vector<std::string>{
                "Task error: ErrorWithCode { code: FileInstallDownload, error: Failed to download "
                "file\n\nCaused by:\n    connection refused }"});
  EXPECT_TRUE(lines_at(capture, Level::Debug).empty());
  for (int i : {1, 2}) {
    EXPECT_TRUE(ended[i].load()) << "item " << i << " was awaited";
    EXPECT_TRUE(saw_stop[i].load()) << "item " << i << " was aborted";
  }
  for (int i : {3, 4}) EXPECT_FALSE(started[i].is_set()) << "item " << i << " never starts";
  // The last progress line comes before the batch returns, failed or not.
  ASSERT_FALSE(capture.records().empty());
  EXPECT_TRUE(is_progress_line(capture.records().back()));
}

// A stop of the whole job (a stop signal) ends the batch the way a failure does: the running
// items see it, nothing starts after it, and the batch is Interrupted whatever the items said.
TEST(TaskRunnerTest, JobStopEndsTheBatchLikeAFailure) {
  const auto items = files(5);
  std::vector<Flag> started(5);
  std::vector<std::atomic<bool>> saw_stop(5);
  platform::runtime::StopSource job;
  TaskRunner runner(items, RunnerType::Install);
  auto result = runner.run(
      2,
      [&](GameFile item, ProgressCallback, StopToken stop) -> Result<std::optional<GameFile>> {
        const int i = index_of(item);
        started[i].set();
        if (i == 1) {
          EXPECT_TRUE(started[0].wait());
          job.request_stop();
        }
        saw_stop[i] = !platform::runtime::cancellable_sleep(60s, stop);
        if (saw_stop[i])
          return with_code(ErrorCode::FileInstallDownload, Error("Operation canceled"));
        return std::optional<GameFile>(item);
      },
      job.get_token());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, ErrorCode::Interrupted);
  for (int i : {0, 1}) EXPECT_TRUE(saw_stop[i].load()) << "item " << i << " saw the stop";
  for (int i : {2, 3, 4}) EXPECT_FALSE(started[i].is_set()) << "item " << i << " never starts";
}

TEST(TaskRunnerTest, JobStopAfterTheLastItemLeavesAFinishedBatch) {
  platform::runtime::StopSource job;
  TaskRunner runner(files(3), RunnerType::Install);
  std::atomic<int> done = 0;
  auto result = runner.run(
      3,
      [&](GameFile item, ProgressCallback, StopToken) -> Result<std::optional<GameFile>> {
        // The last item to finish asks for the stop on its way out.
        if (++done == 3) job.request_stop();
        return std::optional<GameFile>(item);
      },
      job.get_token());
  ASSERT_TRUE(result.ok()) << result.error().debug();
  EXPECT_EQ(result->size(), 3u);
}

TEST(TaskRunnerTest, ThrowingTaskIsAJoinError) {
  Capture capture(Level::Info);
  const auto items = files(2);
  std::atomic<bool> other_saw_stop{false};
  Flag other_started;
  TaskRunner runner(items, RunnerType::Install);
  auto result = runner.run(
      2, [&](GameFile item, ProgressCallback, StopToken stop) -> Result<std::optional<GameFile>> {
        if (index_of(item) == 0) {
          EXPECT_TRUE(other_started.wait());
          throw std::runtime_error("kaput");
        }
        other_started.set();
        other_saw_stop = !platform::runtime::cancellable_sleep(60s, stop);
        return std::optional<GameFile>(item);
      });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, ErrorCode::TaskRunner);
  EXPECT_EQ(static_cast<int>(result.error().code), 100);
  EXPECT_EQ(result.error().error.chain(), (std::vector<std::string>{"Join error", "kaput"}));
  EXPECT_EQ(lines_at(capture, Level::Error),
            std::vector<std::string>{"Join error: JoinError::Panic(\"kaput\")"});
  EXPECT_TRUE(other_saw_stop.load());
}

TEST(TaskRunnerTest, ManyItemsEachOnceAndNeverMoreThanTheLimitAtOnce) {
  Capture capture(Level::Info);
  constexpr int kItems = 300;
  const auto items = files(kItems);
  std::vector<std::atomic<int>> runs(kItems);
  std::atomic<int> running{0}, most{0};
  TaskRunner runner(items, RunnerType::Prepare);
  auto result = runner.run(4,
                           [&](const GameFile& item, const ProgressCallback& progress,
                               StopToken) -> Result<std::optional<GameFile>> {
                             const int now = ++running;
                             int seen = most.load();
                             while (now > seen && !most.compare_exchange_weak(seen, now)) {
                             }
                             ++runs[index_of(item)];
                             std::this_thread::sleep_for(50us);
                             progress(item.destination, 1.0);
                             --running;
                             if (index_of(item) % 3 == 0) return std::optional<GameFile>();
                             return std::optional<GameFile>(item);
                           });
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->size(), static_cast<std::size_t>(kItems));
  EXPECT_EQ(std::count(result->begin(), result->end(), std::nullopt), kItems / 3);
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(runs[i].load(), 1) << "item " << i;
  EXPECT_LE(most.load(), 4);
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(lines_at(capture, Level::Info).back(), "Prepare progress: 100.00%");
}

// The Debug lines tell when an item is taken ("Spawning") and booked ("Task result"), in the
// order one task per item would write them. Each case's items wait for the lines or starts that
// fix its order.
TEST(TaskRunnerTest, DebugLinesFollowTheItemsAsTheyAreTakenAndBooked) {
  struct Sync {
    const Capture& capture;
    std::vector<Flag> started = std::vector<Flag>(5);
    std::size_t booked() const { return count_containing(capture, "Task result"); }
  };
  using Body =
      std::function<Result<std::optional<GameFile>>(int, const GameFile&, Sync&, StopToken)>;
  struct DebugCase {
    std::string name;
    int items;
    std::size_t limit;
    Body body;
    std::vector<std::string> expected;
  };
  const auto some = [](const GameFile& item) { return std::optional<GameFile>(item); };
  const std::string waiting(kWaiting), completed(kAllCompleted), cancelling(kCancelling);
  const auto items = files(5);
  const std::string refused =
      "Task result: Err(ErrorWithCode { code: FileInstallDownload, error: connection refused })";
  const std::vector<DebugCase> cases = {
      {"four items under limit two (completion order 0, 1, 2, 3)",
       4,
       2,
       [&](int i, const GameFile& item, Sync& sync, StopToken) -> Result<std::optional<GameFile>> {
         if (i == 1 || i == 2) {
           EXPECT_TRUE(sync.started[i + 1].wait());
         }
         if (i == 3) {
           EXPECT_TRUE(eventually([&] { return sync.booked() == 3; }));
         }
         return some(item);
       },
       {spawning(0), spawning(1), result_some(items[0]), spawning(2), result_some(items[1]),
        spawning(3), waiting, result_some(items[2]), waiting, result_some(items[3]), completed}},
      {"limit one",
       3,
       1,
       [&](int i, const GameFile& item, Sync&, StopToken) -> Result<std::optional<GameFile>> {
         if (i == 1) return std::optional<GameFile>();
         return some(item);
       },
       {spawning(0), result_some(items[0]), spawning(1), "Task result: Ok(None)", spawning(2),
        waiting, result_some(items[2]), completed}},
      {"limit above the batch, booked in reverse",
       3,
       5,
       [&](int i, const GameFile& item, Sync& sync, StopToken) -> Result<std::optional<GameFile>> {
         const auto before_me = static_cast<std::size_t>(2 - i);
         EXPECT_TRUE(eventually([&] { return sync.booked() == before_me; }));
         return some(item);
       },
       {spawning(0), spawning(1), spawning(2), waiting, result_some(items[2]), waiting,
        result_some(items[1]), waiting, result_some(items[0]), completed}},
      {"first failure",
       5,
       3,
       [&](int i, const GameFile& item, Sync& sync,
           StopToken stop) -> Result<std::optional<GameFile>> {
         if (i == 0) {
           EXPECT_TRUE(sync.started[1].wait());
           EXPECT_TRUE(sync.started[2].wait());
           return with_code(ErrorCode::FileInstallDownload, Error("connection refused"));
         }
         (void)platform::runtime::cancellable_sleep(60s, stop);
         return some(item);
       },
       {spawning(0), spawning(1), spawning(2), refused, completed, cancelling}},
      {"join error",
       2,
       2,
       [&](int i, const GameFile& item, Sync& sync,
           StopToken stop) -> Result<std::optional<GameFile>> {
         if (i == 0) {
           EXPECT_TRUE(sync.started[1].wait());
           throw std::runtime_error("kaput");
         }
         (void)platform::runtime::cancellable_sleep(60s, stop);
         return some(item);
       },
       {spawning(0), spawning(1), waiting, "Task result: Err(JoinError::Panic(\"kaput\"))",
        completed, cancelling}},
  };
  for (const DebugCase& c : cases) {
    Capture capture(Level::Debug);
    Sync sync{capture};
    TaskRunner runner(files(c.items), RunnerType::Install);
    (void)runner.run(
        c.limit,
        [&](GameFile item, ProgressCallback, StopToken stop) -> Result<std::optional<GameFile>> {
          const int i = index_of(item);
          sync.started[i].set();
          return c.body(i, item, sync, std::move(stop));
        });
    EXPECT_EQ(lines_at(capture, Level::Debug), c.expected) << c.name;
  }
}

TEST(TaskRunnerTest, EmptyBatchWritesNothing) {
  Capture capture(Level::Trace);
  bool called = false;
  TaskRunner runner({}, RunnerType::Install);
  auto result =
      runner.run(3, [&](GameFile, ProgressCallback, StopToken) -> Result<std::optional<GameFile>> {
        called = true;
        return std::optional<GameFile>();
      });
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->empty());
  EXPECT_FALSE(called);
  EXPECT_TRUE(capture.records().empty());
}

// Progress ---------------------------------------------------------------------------------

struct ProgressCase {
  std::string name;
  RunnerType type;
  std::vector<GameFile> items;
  std::vector<double> fractions;  // reported by item i under its destination
  std::string last_line;
  std::string report_key = "";  // when set, every item reports under this key instead
};

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(TaskRunnerProgressTest, LastLineWeightsItemsBySize) {
  const std::vector<ProgressCase> cases = {
      {"all done",
       RunnerType::Install,
       {file("/a", 100), file("/b", 300)},
       {1.0, 1.0},
       "Install progress: 100.00%"},
      {"half of 0.9 alone",
       RunnerType::Install,
       {file("/a", 1000)},
       {0.5 * 0.9},
       "Install progress: 45.00%"},
      {"a quarter",
       RunnerType::Update,
       {file("/a", 100), file("/b", 300)},
       {1.0, 0.0},
       "Update progress: 25.00%"},
      {"uncompressed size wins over compressed",
       RunnerType::Prepare,
       {file("/a", 100, 900), file("/b", 300)},
       {1.0, 0.0},
       "Prepare progress: 25.00%"},
      {"compressed size, negative and absent sizes",
       RunnerType::Install,
       {file("/a", 100), file("/b", std::nullopt, 300), file("/c", -5, 1000), file("/d")},
       {1.0, 0.5, 1.0, 1.0},
       "Install progress: 62.50%"},
      {"shared destination weighted by the later item",
       RunnerType::Install,
       {file("/a", 100), file("/a", 300), file("/b", 100)},
       {1.0, 1.0, 1.0},
       "Install progress: 80.00%"},
      {"saturating total",
       RunnerType::Install,
       {file("/a", kMax), file("/b", kMax), file("/c", kMax)},
       {1.0, 0.0, 0.0},
       "Install progress: 50.00%"},
      {"all sizes zero or absent weigh equally",
       RunnerType::Prepare,
       {file("/a", 0), file("/b"), file("/c", std::nullopt, 0), file("/d", -1)},
       {1.0, 1.0, 0.0, 0.0},
       "Prepare progress: 50.00%"},
      {"unknown key is ignored",
       RunnerType::Install,
       {file("/a", 100)},
       {1.0},
       "Install progress: 0.00%",
       "/elsewhere"},
  };
  for (const ProgressCase& c : cases) {
    Capture capture(Level::Debug);
    std::atomic<int> next{0};
    // Items sharing a destination are told apart by their path: item i gets path "i".
    std::vector<GameFile> batch = c.items;
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].path = std::to_string(i);
    TaskRunner tagged(batch, c.type);
    auto result = tagged.run(2,
                             [&](GameFile item, ProgressCallback progress,
                                 StopToken) -> Result<std::optional<GameFile>> {
                               const auto i = std::stoul(item.path.str());
                               progress(c.report_key.empty() ? item.destination : c.report_key,
                                        c.fractions[i]);
                               ++next;
                               return std::optional<GameFile>();
                             });
    ASSERT_TRUE(result.ok()) << c.name;
    EXPECT_EQ(next.load(), static_cast<int>(c.items.size())) << c.name;
    const auto records = capture.records();
    ASSERT_FALSE(records.empty()) << c.name;
    // The final report is the run's last line: the runner joins the reporter before returning.
    EXPECT_TRUE(is_progress_line(records.back())) << c.name;
    EXPECT_EQ(records.back().message, c.last_line) << c.name;
    auto all_completed = std::find_if(records.begin(), records.end(),
                                      [](const Record& r) { return r.message == kAllCompleted; });
    ASSERT_NE(all_completed, records.end()) << c.name;
  }
}

TEST(TaskRunnerProgressTest, ReportsAtOnceThenEveryHalfSecondThenOnceMore) {
  Capture capture(Level::Info);
  TaskRunner runner({file("/a", 0), file("/b", 0)}, RunnerType::Prepare);
  auto result = runner.run(
      2,
      [&](GameFile item, ProgressCallback progress, StopToken) -> Result<std::optional<GameFile>> {
        // The first line comes at once, the second half a second later.
        EXPECT_TRUE(eventually([&] { return lines_at(capture, Level::Info).size() >= 2; }));
        progress(item.destination, 1.0);
        return std::optional<GameFile>();
      });
  ASSERT_TRUE(result.ok());
  const auto lines = lines_at(capture, Level::Info);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Prepare progress: 0.00%");
  EXPECT_EQ(lines[1], "Prepare progress: 0.00%");
  EXPECT_EQ(lines.back(), "Prepare progress: 100.00%");
  EXPECT_TRUE(lines_at(capture, Level::Debug).empty()) << "Debug lines are off at Info";
}

TEST(TaskRunnerProgressTest, FailedBatchStillWritesItsLastLineBeforeCancelling) {
  Capture capture(Level::Debug);
  Flag first_reported;
  TaskRunner runner({file("/f0", 100), file("/f1", 100)}, RunnerType::Install);
  auto result = runner.run(2,
                           [&](GameFile item, ProgressCallback progress,
                               StopToken stop) -> Result<std::optional<GameFile>> {
                             if (index_of(item) == 0) {
                               progress(item.destination, 1.0);
                               first_reported.set();
                               (void)platform::runtime::cancellable_sleep(60s, stop);
                               return std::optional<GameFile>(item);
                             }
                             EXPECT_TRUE(first_reported.wait());
                             return with_code(ErrorCode::FileInstallCrc, Error("CRC mismatch"));
                           });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, ErrorCode::FileInstallCrc);

  std::vector<std::string> tail;
  bool after_completed = false;
  for (const Record& r : capture.records()) {
    if (r.message == kAllCompleted) after_completed = true;
    // An earlier report (the first, or a periodic tick) read before item 0's progress may be
    // written just after "All tasks completed"; the final report is the one before cancelling.
    if (after_completed && !(is_progress_line(r) && r.message != "Install progress: 50.00%") &&
        (tail.empty() || tail.back() != r.message))
      tail.push_back(r.message);
  }
  EXPECT_EQ(tail, (std::vector<std::string>{std::string(kAllCompleted), "Install progress: 50.00%",
                                            std::string(kCancelling)}));
  const auto& records = capture.records();
  auto cancelling = std::find_if(records.begin(), records.end(),
                                 [](const Record& r) { return r.message == kCancelling; });
  ASSERT_NE(cancelling, records.begin());
  EXPECT_EQ(std::prev(cancelling)->message, "Install progress: 50.00%");
}

TEST(TaskRunnerProgressTest, NoProgressLinesAtWarn) {
  Capture capture(Level::Warn);
  TaskRunner runner(files(3), RunnerType::Install);
  auto result = runner.run(
      2,
      [&](GameFile item, ProgressCallback progress, StopToken) -> Result<std::optional<GameFile>> {
        progress(item.destination, 1.0);
        return std::optional<GameFile>(item);
      });
  // The run returns, so the reporter was told to finish and ended.
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->size(), 3u);
  EXPECT_TRUE(capture.records().empty());
}

TEST(TaskRunnerProgressTest, CallbackCopiesShareOneMapAcrossThreads) {
  Capture capture(Level::Info);
  constexpr int kItems = 8;
  std::vector<GameFile> batch;
  for (int i = 0; i < kItems; ++i) batch.push_back(file("/f" + std::to_string(i), 1));
  TaskRunner runner(batch, RunnerType::Update);
  auto result = runner.run(
      4,
      [&](GameFile item, ProgressCallback progress, StopToken) -> Result<std::optional<GameFile>> {
        for (int step = 1; step <= 1000; ++step) progress(item.destination, step / 1000.0);
        return std::optional<GameFile>();
      });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(lines_at(capture, Level::Info).back(), "Update progress: 100.00%");
}

// The structured fields of the last progress record: the byte totals the records declared, fixed
// for the whole batch whatever the transfers or checks report, each finished item counted whole,
// files counted when done.
TEST(TaskRunnerProgressTest, LastRecordCarriesBytesAndFiles) {
  Capture capture(Level::Info);
  // Declared: 100 + 300 bytes; the transfers declare 120 and 280.
  TaskRunner runner({file("/a", std::nullopt, 100), file("/b", std::nullopt, 300)},
                    RunnerType::Install);
  auto result = runner.run(
      2,
      [](GameFile item, ProgressCallback progress, StopToken) -> Result<std::optional<GameFile>> {
        const std::uint64_t total = item.destination == "/a" ? 120 : 280;
        progress.bytes(item.destination, 0, total);
        progress.bytes(item.destination, total, total);
        progress(item.destination, 1.0);
        return std::optional<GameFile>();
      });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(runner.bytes_done(), 400u);
  std::vector<Record> progress;
  for (const Record& r : capture.records())
    if (r.event == "progress") progress.push_back(r);
  ASSERT_FALSE(progress.empty());
  for (const Record& r : progress)
    EXPECT_THAT(r.fields, ::testing::HasSubstr(R"("bytesTotal": 400, )")) << r.fields;
  const Record last = progress.back();
  EXPECT_EQ(last.message, "Install progress: 100.00%");
  EXPECT_THAT(last.fields, ::testing::StartsWith(R"("kind": "Install", "phase": "transfer", )"
                                                 R"("percent": 100, "bytesDone": 400, )"
                                                 R"("bytesTotal": 400, )"));
  EXPECT_THAT(last.fields, ::testing::EndsWith(R"("filesDone": 2, "filesTotal": 2)"));

  // A check batch that found one file intact and one missing: both were checked, and the total
  // stays what the records declare.
  TaskRunner check({file("/a", 100), file("/b", 300)}, RunnerType::Prepare);
  auto checked = check.run(
      2,
      [](GameFile item, ProgressCallback progress, StopToken) -> Result<std::optional<GameFile>> {
        const std::uint64_t verified = item.destination == "/a" ? 100 : 0;
        progress.bytes(item.destination, verified, verified);
        progress(item.destination, 1.0);
        return std::optional<GameFile>();
      });
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(check.bytes_done(), 400u);
  EXPECT_THAT(capture.records().back().fields,
              ::testing::HasSubstr(R"("phase": "check", "percent": 100, "bytesDone": 400, )"
                                   R"("bytesTotal": 400, )"));
}

// The text of `key`'s value in a record's fields (a number or null).
std::string field_of(const std::string& fields, const std::string& key) {
  const std::string start = "\"" + key + "\": ";
  const std::size_t at = fields.find(start);
  if (at == std::string::npos) return "";
  const std::size_t from = at + start.size();
  return fields.substr(from, fields.find(',', from) - from);
}

// Whether a progress record with `bytes_done` has been written.
bool shows(const Capture& capture, const std::string& bytes_done) {
  for (const Record& r : capture.records())
    if (r.event == "progress" && field_of(r.fields, "bytesDone") == bytes_done) return true;
  return false;
}

// Ticks that fall after every item is done but before the batch ends write nothing: the last
// line says 100.00%, once, in either form.
TEST(TaskRunnerProgressTest, OneHundredPercentIsWrittenOnceWhateverTheTicks) {
  for (Format format : {Format::Text, Format::Json}) {
    Capture capture(Level::Info, format);
    TaskRunner runner({file("/a", 100), file("/b", 300)}, RunnerType::Install);
    auto result = runner.run(
        2,
        [](GameFile item, ProgressCallback progress, StopToken) -> Result<std::optional<GameFile>> {
          progress(item.destination, 1.0);
          // Both done at once; the batch ends after two more ticks.
          if (item.destination == "/a") std::this_thread::sleep_for(1200ms);
          return std::optional<GameFile>();
        });
    ASSERT_TRUE(result.ok());
    const auto lines = lines_at(capture, Level::Info);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Install progress: 100.00%"), 1)
        << static_cast<int>(format);
    EXPECT_EQ(lines.back(), "Install progress: 100.00%");
  }
}

// In the JSON form the percent is the bytes shown, the totals never move, and 100% comes once,
// in the batch's last record, however the ticks fall.
TEST(TaskRunnerProgressTest, JsonRecordsAgreeWithTheirBytesAndReachOneHundredOnce) {
  Capture capture(Level::Info, Format::Json);
  // 1000 declared bytes; the second item finishes long before the batch ends.
  TaskRunner runner({file("/a", std::nullopt, 600), file("/b", std::nullopt, 400)},
                    RunnerType::Install);
  auto result = runner.run(2,
                           [&capture](GameFile item, ProgressCallback progress,
                                      StopToken) -> Result<std::optional<GameFile>> {
                             if (item.destination == "/b") {
                               progress(item.destination, 1.0);
                               return std::optional<GameFile>();
                             }
                             // Kept 200 bytes from before, then 100 more; each step is seen by
                             // a record before the next.
                             progress.started(item.destination, 200);
                             progress.bytes(item.destination, 200, 600);
                             EXPECT_TRUE(eventually([&] { return shows(capture, "600"); }));
                             progress.bytes(item.destination, 300, 600);
                             EXPECT_TRUE(eventually([&] { return shows(capture, "700"); }));
                             progress.bytes(item.destination, 600, 600);
                             progress(item.destination, 1.0);
                             // Ticks of a complete batch before it ends write nothing.
                             std::this_thread::sleep_for(1200ms);
                             return std::optional<GameFile>();
                           });
  ASSERT_TRUE(result.ok());
  std::vector<Record> progress;
  for (const Record& r : capture.records())
    if (r.event == "progress") progress.push_back(r);
  ASSERT_GE(progress.size(), 3u);
  int hundreds = 0;
  for (const Record& r : progress) {
    const auto done = std::stoull(field_of(r.fields, "bytesDone"));
    EXPECT_EQ(field_of(r.fields, "bytesTotal"), "1000") << r.fields;
    const std::string percent = field_of(r.fields, "percent");
    EXPECT_DOUBLE_EQ(std::stod(percent), static_cast<double>(done) / 10.0) << r.fields;
    // The record's message says the same number.
    EXPECT_EQ(r.message, "Install progress: " + platform::text::fixed2(std::stod(percent)) + "%");
    if (percent == "100") ++hundreds;
  }
  EXPECT_EQ(hundreds, 1);
  EXPECT_EQ(field_of(progress.back().fields, "percent"), "100");
}

// The speed is what came in this run: bytes that a resumed transfer kept, though done, were on
// disk before the batch started, and a retry that starts again from its kept bytes sends nothing
// twice.
TEST(TaskRunnerProgressTest, SpeedCountsOnlyTheBytesReceivedInThisRun) {
  Capture capture(Level::Info, Format::Json);
  constexpr std::uint64_t kKept = 64u << 20, kTotal = 128u << 20;
  TaskRunner runner({file("/a", std::nullopt, static_cast<std::int64_t>(kTotal))},
                    RunnerType::Install);
  auto result = runner.run(
      1,
      [](GameFile item, ProgressCallback progress, StopToken) -> Result<std::optional<GameFile>> {
        // After the reporter's first record, which shows nothing done yet.
        std::this_thread::sleep_for(100ms);
        progress.started(item.destination, kKept);
        progress.bytes(item.destination, kKept, kTotal);
        // 1000 bytes a tick for 1.6 s, twice over: the second attempt resumes where the first
        // left its bytes.
        std::uint64_t done = kKept;
        for (int attempt = 0; attempt < 2; ++attempt) {
          progress.started(item.destination, done);
          for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(100ms);
            done += 1000;
            progress.bytes(item.destination, done, kTotal);
          }
        }
        progress(item.destination, 1.0);
        return std::optional<GameFile>();
      });
  ASSERT_TRUE(result.ok());
  std::vector<std::string> speeds;
  for (const Record& r : capture.records())
    if (r.event == "progress" && field_of(r.fields, "bytesPerSecond") != "null" &&
        field_of(r.fields, "percent") != "100")
      speeds.push_back(field_of(r.fields, "bytesPerSecond"));
  ASSERT_FALSE(speeds.empty());
  for (const std::string& speed : speeds) EXPECT_LE(std::stoull(speed), 20000u) << speed;
}

// A patch that falls back: the batch's total grows by the full file once (however many attempts
// fall back), a planChanged record tells so before any progress record shows it, and the full
// file's bytes follow the patch's in the item's own share, up to the one 100%.
TEST(TaskRunnerProgressTest, AFallbackGrowsTheTotalByTheFullFileOnce) {
  Capture capture(Level::Info, Format::Json);
  GameFile patch = file("/temp/a.bin.patch", std::nullopt, 100);
  patch.path = "/patches/1.0/a.bin.patch";
  patch.target = std::make_shared<const GameFile>(file("/data/a.bin", std::nullopt, 1000));
  TaskRunner runner({patch, file("/b", std::nullopt, 400)}, RunnerType::Update);
  auto result = runner.run(
      2,
      [&capture](GameFile item, ProgressCallback progress,
                 StopToken) -> Result<std::optional<GameFile>> {
        if (!item.target) {
          progress(item.destination, 1.0);
          return std::optional<GameFile>();
        }
        const std::string full = item.target->destination.str();
        progress.bytes(item.destination, 60, 100);
        progress.fell_back(item.destination, full, 1000);
        progress.started(full, 0);
        progress.bytes(full, 500, 1000);
        EXPECT_TRUE(eventually([&] { return shows(capture, "1000"); }));  // 100 + 400 + 500
        progress.fell_back(item.destination, full, 1000);  // a second attempt's fallback
        progress.bytes(full, 1000, 1000);
        progress(item.destination, 1.0);
        return std::optional<GameFile>();
      });
  ASSERT_TRUE(result.ok());
  std::vector<Record> batch;
  for (const Record& r : capture.records())
    if (r.event == "progress" || r.event == "planChanged") batch.push_back(r);
  std::size_t changes = 0;
  std::string total = "500";
  for (const Record& r : batch) {
    if (r.event == "planChanged") {
      ++changes;
      EXPECT_TRUE(r.json_only);
      EXPECT_EQ(r.fields,
                R"("kind": "Update", "reason": "fallback", "path": "/patches/1.0/a.bin.patch", )"
                R"("destination": "/data/a.bin", "addedBytes": 1000, "bytesTotal": 1500, )"
                R"("filesTotal": 2)");
      total = "1500";
      continue;
    }
    EXPECT_EQ(field_of(r.fields, "bytesTotal"), total) << r.fields;
  }
  EXPECT_EQ(changes, 1u);
  EXPECT_THAT(batch.back().fields, ::testing::HasSubstr(R"("percent": 100, "bytesDone": 1500, )"
                                                        R"("bytesTotal": 1500, )"));
  EXPECT_EQ(runner.bytes_done(), 1500u);
}

TEST(TaskRunnerProgressTest, ProgressFieldsTable) {
  struct Case {
    std::string name;
    ProgressSummary summary;
    std::optional<double> speed;
    std::string expected;
  };
  const Case cases[] = {
      {"speed unknown",
       {42.5, 10, 100, 0, 3},
       std::nullopt,
       R"("kind": "Install", "phase": "transfer", "percent": 10, "bytesDone": 10, )"
       R"("bytesTotal": 100, "bytesPerSecond": null, "etaSeconds": null, "filesDone": 0, )"
       R"("filesTotal": 3)"},
      {"eta rounded up",
       {33.333333, 1000, 4000, 1, 3},
       1000.4,
       R"("kind": "Install", "phase": "transfer", "percent": 25, "bytesDone": 1000, )"
       R"("bytesTotal": 4000, "bytesPerSecond": 1000, "etaSeconds": 3, "filesDone": 1, )"
       R"("filesTotal": 3)"},
      {"done",
       {100.0, 4000, 4000, 3, 3},
       0.0,
       R"("kind": "Install", "phase": "transfer", "percent": 100, "bytesDone": 4000, )"
       R"("bytesTotal": 4000, "bytesPerSecond": 0, "etaSeconds": 0, "filesDone": 3, )"
       R"("filesTotal": 3)"},
      {"stalled",
       {50.0, 10, 20, 0, 1},
       0.0,
       R"("kind": "Install", "phase": "transfer", "percent": 50, "bytesDone": 10, )"
       R"("bytesTotal": 20, "bytesPerSecond": 0, "etaSeconds": null, "filesDone": 0, )"
       R"("filesTotal": 1)"},
      {"no number",
       {std::nan(""), 0, 0, 0, 0},
       std::nullopt,
       R"("kind": "Install", "phase": "transfer", "percent": null, "bytesDone": 0, )"
       R"("bytesTotal": 0, "bytesPerSecond": null, "etaSeconds": null, "filesDone": 0, )"
       R"("filesTotal": 0)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(progress_fields(RunnerType::Install, c.summary, c.speed), c.expected) << c.name;
}

TEST(TaskRunnerProgressTest, SpeedOverTheLastSeconds) {
  using Clock = SpeedWindow::Clock;
  const Clock::time_point t0{};
  SpeedWindow window;
  window.add(t0, 0);
  EXPECT_EQ(window.bytes_per_second(), std::nullopt);
  window.add(t0 + 500ms, 500);
  EXPECT_EQ(window.bytes_per_second(), std::nullopt);  // under a second: not known yet
  window.add(t0 + 1s, 1000);
  EXPECT_EQ(window.bytes_per_second(), 1000.0);
  // Ten seconds at 1000 B/s, then five at 3000 B/s: the window sees only the last five.
  for (int i = 2; i <= 10; ++i) window.add(t0 + std::chrono::seconds(i), 1000u * i);
  for (int i = 1; i <= 5; ++i) window.add(t0 + 10s + std::chrono::seconds(i), 10000u + 3000u * i);
  EXPECT_EQ(window.bytes_per_second(), 3000.0);
  // A retried transfer starts its bytes again: never a negative speed.
  window.add(t0 + 16s, 0);
  EXPECT_EQ(window.bytes_per_second(), 0.0);
}

// run_each keeps no records but books like run: the same Debug lines with Debug on, the count of
// successes, and the first failure. A borrowing runner hands the operation the caller's own
// records.
TEST(TaskRunnerEachTest, CountsSuccessesOverTheCallersRecordsAndStopsAtTheFirstFailure) {
  for (Level level : {Level::Info, Level::Debug}) {
    Capture capture(level);
    auto items = files(50);
    auto runner = TaskRunner::borrowing(items, RunnerType::Prepare);
    std::atomic<int> foreign{0};
    auto counted =
        runner.run_each(4,
                        [&](const GameFile& item, const ProgressCallback& progress,
                            StopToken) -> Result<std::optional<GameFile>> {
                          if (&item < items.data() || &item >= items.data() + items.size())
                            ++foreign;
                          progress(item.destination, 1.0);
                          return std::optional<GameFile>(item);
                        });
    ASSERT_TRUE(counted.ok()) << counted.error().debug();
    EXPECT_EQ(counted.value(), items.size());
    EXPECT_EQ(foreign.load(), 0);
    EXPECT_EQ(lines_at(capture, Level::Info).back(), "Prepare progress: 100.00%");
    if (level == Level::Debug) {
      EXPECT_EQ(count_containing(capture, "Task result: Ok(Some("), items.size());
    }

    auto failing = TaskRunner::borrowing(items, RunnerType::Install);
    auto failed = failing.run_each(4,
                                   [&](const GameFile& item, const ProgressCallback&,
                                       StopToken) -> Result<std::optional<GameFile>> {
                                     if (index_of(item) == 7)
                                       return with_code(ErrorCode::FileInstallDownload,
                                                        Error("seven is broken"));
                                     return std::optional<GameFile>();
                                   });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, ErrorCode::FileInstallDownload);
    EXPECT_THAT(lines_at(capture, Level::Error),
                ::testing::Contains(::testing::HasSubstr("Task error: ")));
  }
}

// Lanes that take runs of items: each lane makes its operation once, a run (up to `files`
// consecutive items, cut before the item that brings it to `bytes`; a big item alone) is walked
// by one lane in batch order, every item runs once, and a failure stops the rest of its run.
TEST(TaskRunnerLanesTest, RunsOfItemsByCountAndBytesEachOnceAndInOrder) {
  Capture capture(Level::Info);
  constexpr int kItems = 200;
  std::vector<GameFile> items;
  for (int i = 0; i < kItems; ++i)
    items.push_back(file("/f" + std::to_string(i), i % 50 == 7 ? 5000 : 100));
  // The runs the sizes make: 8 items of 100 bytes stay below 1000 bytes; an item of 5000 alone.
  std::vector<int> starts;
  for (int i = 0, files = 0, bytes = 0; i < kItems; ++i) {
    const int size = i % 50 == 7 ? 5000 : 100;
    if (files == 0 || files == 8 || bytes + size >= 1000) {
      starts.push_back(i);
      files = bytes = 0;
    }
    ++files;
    bytes += size;
  }
  starts.push_back(kItems);
  for (int fail_at : {-1, 50}) {
    auto runner = TaskRunner::borrowing(items, RunnerType::Prepare);
    std::mutex mutex;
    std::vector<std::vector<int>> lanes;  // guarded by mutex: each lane's items as it ran them
    std::vector<std::atomic<int>> ran(kItems);
    auto counted = runner.run_lanes(
        4,
        [&]() -> ItemOperation {
          std::size_t lane = 0;
          {
            std::lock_guard lock(mutex);
            lane = lanes.size();
            lanes.emplace_back();
          }
          return [&, lane](const GameFile& item, const ProgressCallback& progress,
                           StopToken) -> Result<std::optional<GameFile>> {
            const int i = index_of(item);
            ++ran[i];
            {
              std::lock_guard lock(mutex);
              lanes[lane].push_back(i);
            }
            progress(item.destination, 1.0);
            if (i == fail_at) return with_code(ErrorCode::FileInstallDownload, Error("broken"));
            return std::optional<GameFile>();
          };
        },
        LaneRuns{.files = 8, .bytes = 1000});
    ASSERT_GE(lanes.size(), 1u) << fail_at;
    ASSERT_LE(lanes.size(), 4u) << fail_at;
    // Where each item ran: its lane and its place in that lane's order.
    std::vector<std::pair<int, int>> where(kItems, {-1, -1});
    for (std::size_t lane = 0; lane < lanes.size(); ++lane)
      for (std::size_t at = 0; at < lanes[lane].size(); ++at)
        where[lanes[lane][at]] = {static_cast<int>(lane), static_cast<int>(at)};
    for (std::size_t r = 0; r + 1 < starts.size(); ++r) {
      for (int i = starts[r] + 1; i < starts[r + 1]; ++i) {
        if (where[i].first < 0) continue;  // not run: only after a failure
        EXPECT_EQ(where[i].first, where[i - 1].first) << "run from " << starts[r] << ", item " << i;
        EXPECT_EQ(where[i].second, where[i - 1].second + 1) << "item " << i;
      }
    }
    if (fail_at < 0) {
      ASSERT_TRUE(counted.ok()) << counted.error().debug();
      EXPECT_EQ(counted.value(), static_cast<std::size_t>(kItems));
      for (int i = 0; i < kItems; ++i) EXPECT_EQ(ran[i].load(), 1) << "item " << i;
      EXPECT_EQ(lines_at(capture, Level::Info).back(), "Prepare progress: 100.00%");
    } else {
      ASSERT_FALSE(counted.ok());
      EXPECT_EQ(counted.error().code, ErrorCode::FileInstallDownload);
      // The failed item's run goes no further: its lane stops at the failure.
      const int end = *std::upper_bound(starts.begin(), starts.end(), fail_at);
      for (int i = fail_at + 1; i < end; ++i) EXPECT_EQ(ran[i].load(), 0) << "item " << i;
    }
  }
}

// With Debug lines on, every lane takes one item at a time, so the lines tell of each item in
// batch order, as without runs.
TEST(TaskRunnerLanesTest, DebugLinesTellOfEveryItemInOrder) {
  Capture capture(Level::Debug);
  const auto items = files(40);
  auto runner = TaskRunner::borrowing(items, RunnerType::Prepare);
  auto counted = runner.run_lanes(
      3,
      [&]() -> ItemOperation {
        return [](const GameFile& item, const ProgressCallback& progress,
                  StopToken) -> Result<std::optional<GameFile>> {
          progress(item.destination, 1.0);
          return std::optional<GameFile>();
        };
      },
      LaneRuns{.files = 16, .bytes = 1 << 20});
  ASSERT_TRUE(counted.ok());
  std::vector<std::string> spawned;
  for (const std::string& line : lines_at(capture, Level::Debug))
    if (line.rfind("Spawning new task for item ", 0) == 0) spawned.push_back(line);
  ASSERT_EQ(spawned.size(), items.size());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(spawned[i], spawning(i));
  EXPECT_EQ(count_containing(capture, "Task result: Ok(None)"), items.size());
}

}  // namespace
}  // namespace fileherd
