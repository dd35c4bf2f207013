// Runs one operation per game file with at most `limit` in flight, books the outcomes in
// completion order, stops the batch at the first failure, and reports weighted progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "file.hpp"
#include "platform/runtime.hpp"

namespace fileherd {

inline constexpr std::string_view kTaskRunnerLogTarget = "fileherd::task_runner";

enum class RunnerType { Prepare, Install, Update };
std::string_view runner_type_name(RunnerType type);

// One entry of a batch's progress: how far an item (or the items sharing its destination) has
// come, and its share of the batch.
struct TaskProgress {
  double progress = 0.0;
  double weight = 0.0;
  // Bytes the item has moved or checked, and the bytes its record declares (the download for an
  // install batch, the installed size for a check), fixed for the batch. A finished item has done
  // all of them.
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};

// What one progress line says, summed over a batch's entries. `bytes_received` counts only what
// came over the network (or was read, for a check) in this run: never the bytes that a resumed
// transfer kept from an earlier one, so a speed taken from it is the network's.
struct ProgressSummary {
  double percent = 0.0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::size_t files_done = 0;
  std::size_t files_total = 0;
  std::uint64_t bytes_received = 0;
};

// Download speed over the last few seconds of a batch, from samples of its bytes received.
class SpeedWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSpan{5};

  void add(Clock::time_point when, std::uint64_t bytes_done);
  // Bytes per second over the window; nothing until it spans at least a second.
  std::optional<double> bytes_per_second() const;

 private:
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// The percent a progress record says: the bytes done of the batch's fixed total (the files done
// of all when no record declares a size), truncated to two decimals, below 100 until every item
// is done and exactly 100 then. None for an empty batch.
std::optional<double> record_percent(const ProgressSummary& summary);

// The structured fields of a progress record: "kind", "phase" ("check" for the Prepare pass,
// "transfer" for the install batch), "percent" (record_percent), "bytesDone", "bytesTotal",
// "bytesPerSecond" and "etaSeconds" (null until known), "filesDone", "filesTotal".
std::string progress_fields(RunnerType type, const ProgressSummary& summary,
                            std::optional<double> bytes_per_second);

// The item operation: given the item, the progress callback and the task's stop token, yields an
// optional record or a failure. What else it needs (the pipeline's context, the planner's
// configuration) it brings itself. Shared by all item tasks, called from any
// worker thread. The arguments stay valid for the call; an operation that needs its own copies
// takes its parameters by value, one that only reads them (the verification pass) copies nothing.
using ItemOperation = std::function<Result<std::optional<GameFile>>(
    const GameFile& item, const ProgressCallback& progress, platform::runtime::StopToken stop)>;

// Makes the operation of one lane: called by each lane as it starts, on its own thread, and the
// operation it returns serves every item of that lane and goes with it. So an operation may keep
// what the items of one lane share (an open folder) without a lock, and nothing it keeps
// outlives the batch.
using LaneOperation = std::function<ItemOperation()>;

// How many items a lane takes at once while no Debug line tells of each item: up to `files`
// consecutive items, fewer where their sizes reach `bytes` together (an item of that size or
// more is taken alone, so big files still spread over the lanes). Taking one run instead of
// each of its items keeps the lanes of a pass over many small files apart. The batch's rules
// stay: items start in batch order within a lane, none starts after the first failure, and
// with Debug lines on every lane takes one item at a time, so the lines keep their order.
struct LaneRuns {
  std::size_t files = 1;
  std::uint64_t bytes = 0;
};

class TaskRunner {
 public:
  TaskRunner(std::vector<GameFile> items, RunnerType runner_type);
  // A runner over records it does not own: `items` must outlive the runner, unchanged. Spares a
  // copy of every record for a batch over records that stay anyway (a manifest's).
  static TaskRunner borrowing(const std::vector<GameFile>& items, RunnerType runner_type);
  TaskRunner(TaskRunner&&) noexcept;
  TaskRunner& operator=(TaskRunner&&) noexcept;
  ~TaskRunner();

  // Outcomes in completion order, or the first failure (code of the item, or TaskRunner for a
  // task that threw: "Join error" over its message). A stop request on `job` ends the batch the
  // way a failure does: no item starts after it, the running ones see it through their own stop
  // tokens, and unless every item had already succeeded the result is Interrupted.
  Result<std::vector<std::optional<GameFile>>> run(std::size_t limit, ItemOperation operation,
                                                   platform::runtime::StopToken job = {});

  // As run, with the same lines, order and failures, but the records the items yield are not
  // kept: the number of items that succeeded, or the first failure. For a batch whose records
  // the caller does not need, or takes from the items itself, so that a batch of a million
  // items holds no million records.
  Result<std::size_t> run_each(std::size_t limit, ItemOperation operation,
                               platform::runtime::StopToken job = {});

  // As run_each, with an operation of each lane's own and the lanes taking runs of items.
  Result<std::size_t> run_lanes(std::size_t limit, const LaneOperation& make_operation,
                                LaneRuns runs, platform::runtime::StopToken job = {});

  // The bytes the batch's items have moved or checked so far (after run: in all).
  std::uint64_t bytes_done() const;

 private:
  // Every item's share of the batch and how far it has come: one slot per destination, which
  // records with the same destination share. Written by the tasks' progress callbacks without a
  // lock (each report is one store; only a patch that falls back to its full file takes the
  // reporter's lock, to grow the totals), read by the progress reporter.
  class ProgressMap;
  class ProgressReporter;
  class Lanes;

  TaskRunner(std::vector<GameFile> owned, std::span<const GameFile> items, RunnerType runner_type);

  // What a batch booked: the records in completion order when kept, and how many succeeded.
  struct Booked {
    std::vector<std::optional<GameFile>> records;
    std::size_t succeeded = 0;
  };
  Result<Booked> run_batch(std::size_t limit, const ItemOperation* operation,
                           const LaneOperation* make_operation, LaneRuns runs, bool keep,
                           platform::runtime::StopToken job);

  std::vector<GameFile> owned_;      // empty for a borrowing runner
  std::span<const GameFile> items_;  // owned_'s or the borrowed records
  // Held apart so the runner stays movable; the tasks and the reporter that point into it are
  // joined before run returns.
  std::unique_ptr<ProgressMap> progress_map_;
  RunnerType runner_type_;
};

}  // namespace fileherd
