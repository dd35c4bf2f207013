#include "task_runner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"

namespace fileherd {

namespace {

namespace runtime = platform::runtime;
using platform::log::Level;
using ItemResult = Result<std::optional<GameFile>>;
using BatchResult = Result<std::vector<std::optional<GameFile>>>;

constexpr auto kReportPeriod = std::chrono::milliseconds(500);

std::uint64_t item_size(const GameFile& item) {
  return static_cast<std::uint64_t>(assembled_size(item));
}

std::string outcome_debug(const ItemResult& result) {
  if (!result.ok()) return "Err(" + result.error().debug() + ")";
  return result.value() ? "Ok(Some(" + result.value()->debug() + "))" : "Ok(None)";
}

// Runs `body` with a stop token that sees a request on either `task` (the batch aborting the
// task) or `job` (the whole job asked to stop), and returns what `body` returns.
template <class Body>
auto with_either_stop(const runtime::StopToken& task, const runtime::StopToken& job, Body&& body) {
  runtime::StopSource either;
  runtime::StopCallback on_abort(task, [&either] { either.request_stop(); });
  runtime::StopCallback on_job(job, [&either] { either.request_stop(); });
  return body(either.get_token());
}

// Books the outcomes of finished tasks, in the order they finish. The first failure ends the
// batch: nothing is booked after it. Used by the thread that runs the batch only.
class OutcomeBook {
 public:
  bool failed() const { return failure_.has_value(); }

  // Books what join_next handed over (nothing when the set was empty). While the whole job is
  // stopping, an item's failure is only the stop reaching it: it ends the batch like any
  // failure but is not logged, as the items that the first failure's cancellation stops are not.
  void book(std::optional<runtime::Outcome<ItemResult>> outcome, bool job_stopping = false) {
    if (!outcome) return;
    if (!outcome->ok()) {
      const runtime::JoinError& join_error = outcome->error();
      LOG_DEBUG(kTaskRunnerLogTarget, "Task result: Err({})", join_error.debug());
      LOG_ERROR(kTaskRunnerLogTarget, "Join error: {}", join_error.debug());
      failure_ = with_code(ErrorCode::TaskRunner,
                           Error::with_context("Join error", Error(join_error.message)));
      return;
    }
    ItemResult& result = outcome->value();
    if (job_stopping && !result.ok()) {
      failure_ = std::move(result).error();
      return;
    }
    LOG_DEBUG(kTaskRunnerLogTarget, "Task result: {}", outcome_debug(result));
    if (result.ok()) {
      results_.push_back(std::move(result).value());
    } else {
      LOG_ERROR(kTaskRunnerLogTarget, "Task error: {}", result.error().debug());
      failure_ = std::move(result).error();
    }
  }

  // The booked records, or the failure that ended the batch.
  BatchResult take() && {
    if (failure_) return std::move(*failure_);
    return std::move(results_);
  }

 private:
  std::vector<std::optional<GameFile>> results_;
  std::optional<ErrorWithCode> failure_;
};

// Waits for the next item to end and books it; whether the job is stopping is asked only once
// the item has ended, so an item that the stop ended is seen as such.
void book_next(runtime::TaskSet<ItemResult>& task_set, OutcomeBook& book,
               const runtime::StopToken& job) {
  auto outcome = task_set.join_next();
  book.book(std::move(outcome), job.stop_requested());
}

// The batch as `limit` lanes that take the items themselves, in batch order, from one shared
// position: one task per lane instead of one per item, and no hand-off through the batch's
// thread for every file, which for a pass over many small files costs far more than the files.
// The rules stay those of one task per item: at most `limit` items at once, started in batch
// order, booked in completion order, nothing started or booked after the first failure.
class Lanes {
 public:
  Lanes(const std::vector<GameFile>& items, const Config& config, const ItemOperation& operation,
        const ProgressCallback& progress, runtime::StopToken job)
      : items_(items),
        config_(config),
        operation_(operation),
        progress_(progress),
        job_(std::move(job)) {}

  // One lane: items until none is left, the batch has failed or the lane is stopped.
  void run(runtime::StopToken stop) {
    while (!failed_.load(std::memory_order_relaxed) && !stop.stop_requested()) {
      const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
      if (index >= items_.size()) return;
      std::optional<runtime::Outcome<ItemResult>> outcome;
      try {
        outcome.emplace(operation_(items_[index], config_, progress_, stop));
      } catch (...) {
        outcome.emplace(runtime::JoinError{runtime::detail::current_exception_message()});
      }
      std::lock_guard lock(mutex_);
      if (book_.failed()) return;
      book_.book(std::move(outcome), job_.stop_requested());
      if (book_.failed()) failed_.store(true, std::memory_order_relaxed);
    }
  }

  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // Whether every item was taken by a lane (and so started).
  bool all_taken() const { return next_.load(std::memory_order_relaxed) >= items_.size(); }
  // Once every lane has returned or been stopped and joined.
  BatchResult take() && { return std::move(book_).take(); }

 private:
  const std::vector<GameFile>& items_;
  const Config& config_;
  const ItemOperation& operation_;
  const ProgressCallback& progress_;
  const runtime::StopToken job_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};  // book_.failed(), readable without the mutex
  std::mutex mutex_;
  OutcomeBook book_;  // guarded by mutex_
};

}  // namespace

// Writes the batch's weighted progress at once, then every kReportPeriod, and a last time when
// the batch has ended, from a task of its own so that slow items do not delay the lines.
class TaskRunner::ProgressReporter {
 public:
  ProgressReporter(const ProgressMap& map, RunnerType type)
      : task_(runtime::spawn([&map, type](runtime::StopToken finished) {
          SpeedWindow window;
          auto next_tick = std::chrono::steady_clock::now();
          while (true) {
            report(map, type, window);
            next_tick += kReportPeriod;
            if (!runtime::cancellable_sleep(next_tick - std::chrono::steady_clock::now(), finished))
              break;
          }
          report(map, type, window);
        })) {}

  // Writes the last line and returns once it is written. Joined rather than left running, so
  // the last progress line comes before anything the caller logs next, and no reporter
  // outlives its batch.
  void finish() {
    task_.request_stop();
    (void)task_.join();
  }

 private:
  // Called by the reporter's task only, which alone owns `window`.
  static void report(const ProgressMap& map, RunnerType type, SpeedWindow& window) {
    if (!platform::log::enabled(Level::Info)) return;
    std::string line, fields;
    {
      std::lock_guard lock(map.mutex);
      ProgressSummary summary;
      double sum = 0.0;
      for (const auto& [key, entry] : map.entries) {
        sum += entry.progress * entry.weight;
        summary.bytes_done = platform::saturating_add(summary.bytes_done, entry.bytes_done);
        summary.bytes_total = platform::saturating_add(summary.bytes_total, entry.bytes_total);
        if (entry.progress >= 1.0) ++summary.files_done;
      }
      summary.percent = sum * 100.0;
      summary.files_total = map.entries.size();
      window.add(SpeedWindow::Clock::now(), summary.bytes_done);
      line = fmt::format("{} progress: {}%", runner_type_name(type),
                         platform::text::fixed2(summary.percent));
      fields = progress_fields(type, summary, window.bytes_per_second());
    }
    // Written after the lock is released: a slow standard output must not stall the tasks
    // that report progress.
    platform::log::write_with_fields(Level::Info, kTaskRunnerLogTarget, line, fields);
  }

  // Its stop token is the completion signal: requested once, when the batch has ended.
  runtime::JoinHandle task_;
};

void SpeedWindow::add(Clock::time_point when, std::uint64_t bytes_done) {
  samples_.emplace_back(when, bytes_done);
  // Keeps one sample at or beyond the span, so the window covers the whole span once it can.
  while (samples_.size() > 2 && when - samples_[1].first >= kSpan) samples_.pop_front();
}

std::optional<double> SpeedWindow::bytes_per_second() const {
  if (samples_.size() < 2) return std::nullopt;
  const auto& [first_time, first_bytes] = samples_.front();
  const auto& [last_time, last_bytes] = samples_.back();
  const double seconds = std::chrono::duration<double>(last_time - first_time).count();
  if (seconds < 1.0) return std::nullopt;
  // A retried transfer starts its bytes again; the speed is never negative.
  if (last_bytes <= first_bytes) return 0.0;
  return static_cast<double>(last_bytes - first_bytes) / seconds;
}

std::string progress_fields(RunnerType type, const ProgressSummary& summary,
                            std::optional<double> bytes_per_second) {
  // Two decimals like the line; a batch without sizes could give no number at all.
  const std::string percent = std::isfinite(summary.percent)
                                  ? fmt::format("{}", std::round(summary.percent * 100.0) / 100.0)
                                  : "null";
  std::string speed = "null", eta = "null";
  if (bytes_per_second) {
    speed = fmt::format("{}", std::llround(*bytes_per_second));
    const std::uint64_t left =
        summary.bytes_total > summary.bytes_done ? summary.bytes_total - summary.bytes_done : 0;
    if (left == 0)
      eta = "0";
    else if (*bytes_per_second > 0.0)
      eta = fmt::format("{}", std::ceil(static_cast<double>(left) / *bytes_per_second));
  }
  return fmt::format(
      R"("event": "progress", "kind": "{}", "percent": {}, "bytesDone": {}, "bytesTotal": {}, )"
      R"("bytesPerSecond": {}, "etaSeconds": {}, "filesDone": {}, "filesTotal": {})",
      runner_type_name(type), percent, summary.bytes_done, summary.bytes_total, speed, eta,
      summary.files_done, summary.files_total);
}

std::string_view runner_type_name(RunnerType type) {
  switch (type) {
    case RunnerType::Prepare:
      return "Prepare";
    case RunnerType::Install:
      return "Install";
    case RunnerType::Update:
      return "Update";
  }
  return "Prepare";
}

TaskRunner::TaskRunner(std::vector<GameFile> items, RunnerType runner_type)
    : items_(std::move(items)),
      progress_map_(std::make_unique<ProgressMap>()),
      runner_type_(runner_type) {
  std::uint64_t total = 0;
  for (const GameFile& item : items_) total = platform::saturating_add(total, item_size(item));
  const auto total_f = static_cast<double>(total);
  auto& entries = progress_map_->entries;
  for (const GameFile& item : items_) {
    const double weight = total == 0 ? 0.0 : static_cast<double>(item_size(item)) / total_f;
    const auto expected = static_cast<std::uint64_t>(
        runner_type == RunnerType::Prepare ? assembled_size(item) : download_size(item));
    entries.insert_or_assign(item.destination, TaskProgress{0.0, weight, 0, expected});
  }
  // Without any size every weight would be 0 ÷ 0; weighting the entries equally keeps the line
  // meaningful, running from 0.00% to 100.00%.
  if (total == 0 && !entries.empty()) {
    const double equal = 1.0 / static_cast<double>(entries.size());
    for (auto& [key, entry] : entries) entry.weight = equal;
  }
}

BatchResult TaskRunner::run(std::size_t limit, const Config& config, ItemOperation operation,
                            runtime::StopToken job) {
  if (items_.empty()) return std::vector<std::optional<GameFile>>{};
  limit = std::max<std::size_t>(limit, 1);

  ProgressCallback progress(
      [map = progress_map_.get()](const std::string& key, double fraction) {
        std::lock_guard lock(map->mutex);
        auto it = map->entries.find(key);
        if (it == map->entries.end()) return;
        it->second.progress = fraction;
        // A finished item took what it took: its total is now its real byte count.
        if (fraction >= 1.0) it->second.bytes_total = it->second.bytes_done;
      },
      [map = progress_map_.get()](const std::string& key, std::uint64_t done, std::uint64_t total) {
        std::lock_guard lock(map->mutex);
        auto it = map->entries.find(key);
        if (it == map->entries.end()) return;
        it->second.bytes_done = done;
        it->second.bytes_total = total;
      });
  ProgressReporter reporter(*progress_map_, runner_type_);
  // The Debug lines tell when the batch's thread starts and books each item, so with them on
  // it does exactly that; otherwise nothing shows who starts an item and lanes take them.
  if (!platform::log::enabled(Level::Debug))
    return run_in_lanes(limit, config, operation, progress, reporter, job);
  // Declared after everything its tasks point to, so that even an exception leaving this
  // function aborts and waits for them before those go.
  runtime::TaskSet<ItemResult> task_set;
  OutcomeBook book;

  std::size_t index = 0;
  for (const GameFile& item : items_) {
    while (!book.failed() && task_set.size() >= limit) book_next(task_set, book, job);
    if (book.failed() || job.stop_requested()) break;
    LOG_DEBUG(kTaskRunnerLogTarget, "Spawning new task for item {}", index);
    // The task copies what the operation takes by value on its own worker: the copies leave
    // this thread, which paces the whole batch, and each is freed where it was made. The
    // originals outlive every task, as the set is joined or aborted before they go.
    task_set.spawn([operation = &operation, item = &item, config = &config, progress = &progress,
                    &job](runtime::StopToken stop) -> ItemResult {
      // The item stops when the batch aborts it or when the whole job is asked to stop.
      return with_either_stop(stop, job, [&](runtime::StopToken either) {
        return (*operation)(*item, *config, *progress, std::move(either));
      });
    });
    ++index;
  }

  while (!book.failed() && task_set.size() > 0) {
    LOG_DEBUG(kTaskRunnerLogTarget, "Spawned all tasks, now waiting for completion");
    book_next(task_set, book, job);
  }
  LOG_DEBUG(kTaskRunnerLogTarget, "All tasks completed");
  reporter.finish();

  if (book.failed()) {
    LOG_DEBUG(kTaskRunnerLogTarget, "Some task failed. Cancelling all remaining tasks");
    task_set.abort_all();
  }
  // A stop that came after the last item succeeded leaves a finished batch; otherwise whatever
  // the stopped items reported is only a consequence of the stop.
  if (job.stop_requested() && (book.failed() || index < items_.size()))
    return with_code(ErrorCode::Interrupted, Error("Stopped before the batch finished"));
  return std::move(book).take();
}

std::uint64_t TaskRunner::bytes_done() const {
  std::lock_guard lock(progress_map_->mutex);
  std::uint64_t sum = 0;
  for (const auto& [key, entry] : progress_map_->entries)
    sum = platform::saturating_add(sum, entry.bytes_done);
  return sum;
}

BatchResult TaskRunner::run_in_lanes(std::size_t limit, const Config& config,
                                     const ItemOperation& operation,
                                     const ProgressCallback& progress, ProgressReporter& reporter,
                                     runtime::StopToken job) {
  Lanes lanes(items_, config, operation, progress, job);
  runtime::TaskSet<bool> task_set;
  const std::size_t count = std::min(limit, items_.size());
  for (std::size_t i = 0; i < count; ++i)
    task_set.spawn([&lanes, &job](runtime::StopToken stop) {
      // The lane and its items stop when the batch aborts it or the whole job is asked to stop.
      return with_either_stop(stop, job, [&lanes](runtime::StopToken either) {
        lanes.run(std::move(either));
        return true;
      });
    });
  // A lane returns early only when the batch has failed or the job stops; after a failure the
  // others are stopped.
  while (task_set.size() > 0 && !lanes.failed()) (void)task_set.join_next();
  reporter.finish();
  if (lanes.failed()) task_set.abort_all();
  // As above: a stop after every item succeeded leaves a finished batch.
  if (job.stop_requested() && (lanes.failed() || !lanes.all_taken()))
    return with_code(ErrorCode::Interrupted, Error("Stopped before the batch finished"));
  return std::move(lanes).take();
}

}  // namespace fileherd
