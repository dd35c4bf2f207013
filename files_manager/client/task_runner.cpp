// The task runner: a bounded batch of file operations, its outcomes and its progress lines.
#include "task_runner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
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
// batch: nothing is booked after it. Used by one thread at a time.
class OutcomeBook {
 public:
  // `keep`: whether the records the items yield are kept, or only counted.
  explicit OutcomeBook(bool keep) : keep_(keep) {}

  bool failed() const { return failure_.has_value(); }
  bool keeps_records() const { return keep_; }

  // Books the outcome of one item that has ended. While the whole job is stopping, an item's
  // failure is only the stop reaching it: it ends the batch like any failure but is not logged,
  // as the items that the first failure's cancellation stops are not.
  void book(runtime::Outcome<ItemResult> outcome, bool job_stopping) {
    if (!outcome.ok()) {
      const runtime::JoinError& join_error = outcome.error();
      LOG_DEBUG(kTaskRunnerLogTarget, "Task result: Err({})", join_error.debug());
      LOG_ERROR(kTaskRunnerLogTarget, "Join error: {}", join_error.debug());
      failure_ = with_code(ErrorCode::TaskRunner,
                           Error::with_context("Join error", Error(join_error.message)));
      return;
    }
    ItemResult& result = outcome.value();
    if (job_stopping && !result.ok()) {
      failure_ = std::move(result).error();
      return;
    }
    LOG_DEBUG(kTaskRunnerLogTarget, "Task result: {}", outcome_debug(result));
    if (result.ok()) {
      ++succeeded_;
      if (keep_) records_.push_back(std::move(result).value());
    } else {
      LOG_ERROR(kTaskRunnerLogTarget, "Task error: {}", result.error().debug());
      failure_ = std::move(result).error();
    }
  }

  // Successes booked elsewhere (see Lanes), added once the batch has ended.
  void add_succeeded(std::size_t count) { succeeded_ += count; }

  // What was booked, or the failure that ended the batch.
  template <class Booked>
  Result<Booked> take() && {
    if (failure_) return std::move(*failure_);
    return Booked{std::move(records_), succeeded_};
  }

 private:
  const bool keep_;  // fixed at construction: read by lanes without the lock
  std::vector<std::optional<GameFile>> records_;
  std::size_t succeeded_ = 0;
  std::optional<ErrorWithCode> failure_;
};

// What a batch that the job's stop ended before it finished yields: whatever the stopped items
// reported is only a consequence of the stop.
ErrorWithCode stopped_before_finishing() {
  return with_code(ErrorCode::Interrupted, Error("Stopped before the batch finished"));
}

// Buckets of an open-addressing table over `count` keys: a power of two, at least twice as many.
std::size_t table_size_for(std::size_t count) {
  std::size_t size = 2;
  while (size < 2 * count) size *= 2;
  return size;
}

}  // namespace

class TaskRunner::ProgressMap {
 public:
  ProgressMap(std::span<const GameFile> items, RunnerType type) : items_(items), type_(type) {
    if (items.size() >= std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("too many items for one batch");
    // One slot per destination, found through a table of item indices keyed by destination: a
    // record whose destination an earlier one has shares that one's slot.
    table_.assign(table_size_for(items.size()), 0);
    mask_ = table_.size() - 1;
    slot_of_.resize(items.size());
    std::uint32_t slots = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::uint32_t& bucket = table_[bucket_of(items[i].destination)];
      if (bucket == 0) {
        bucket = static_cast<std::uint32_t>(i + 1);
        slot_of_[i] = slots++;
      } else {
        slot_of_[i] = slot_of_[bucket - 1];
      }
    }
    slot_count_ = slots;
    slots_ = std::make_unique<Slot[]>(slot_count_);

    std::uint64_t total = 0;
    for (const GameFile& item : items) total = platform::saturating_add(total, item_size(item));
    const auto total_f = static_cast<double>(total);
    // Of records that share a destination, the last one's share and size count. The byte totals
    // are fixed here, from the records: a transfer that declares another length, or a check
    // that finds a file missing, changes what is done, not what is to do. Only a patch that
    // falls back to its full file adds work (see fell_back).
    for (std::size_t i = 0; i < items.size(); ++i) {
      Slot& slot = slots_[slot_of_[i]];
      slot.weight = total == 0 ? 0.0 : static_cast<double>(item_size(items[i])) / total_f;
      slot.bytes_total = static_cast<std::uint64_t>(
          type == RunnerType::Prepare ? assembled_size(items[i]) : download_size(items[i]));
    }
    // Without any size every weight would be 0 ÷ 0; weighting the entries equally keeps the line
    // meaningful, running from 0.00% to 100.00%.
    if (total == 0 && slot_count_ > 0) {
      const double equal = 1.0 / static_cast<double>(slot_count_);
      for (std::size_t s = 0; s < slot_count_; ++s) slots_[s].weight = equal;
    }
  }

  // The callback of one item's task. Its reports name a destination: the item's own one goes
  // straight to its slot; another (a patch's full file, say) to that destination's slot if the
  // batch has one, except that the full file of a patch that fell back is the patch's own work.
  // The item's task alone calls it (its copies included), so its Link needs no lock.
  ProgressCallback callback_for(std::size_t item) {
    auto link = std::make_shared<Link>();
    return ProgressCallback(
        [this, item](std::string_view key, double fraction) {
          Slot* slot = slot_for(item, key);
          if (!slot) return;
          slot->progress.store(fraction);
          // A finished item has done all of its share, whatever its transfer or check took.
          if (fraction >= 1.0) slot->bytes_done.store(slot->bytes_total.load());
        },
        [this, item, link](std::string_view key, std::uint64_t done, std::uint64_t) {
          std::uint64_t& last = link->last_of(key);
          if (done > last) received_.fetch_add(done - last, std::memory_order_relaxed);
          last = done;
          std::uint64_t offset = 0;
          Slot* slot = nullptr;
          if (link->fell_back && key == link->full_key) {
            slot = &slots_[slot_of_[item]];
            offset = link->offset;
          } else {
            slot = slot_for(item, key);
          }
          if (!slot) return;
          // Kept and received bytes alike are done; never more than the item's share, so the
          // bytes done never pass the batch's total.
          slot->bytes_done.store(
              std::min(platform::saturating_add(offset, done), slot->bytes_total.load()),
              std::memory_order_relaxed);
        },
        [link](std::string_view key, std::uint64_t kept) {
          // Kept bytes are on disk already: only what comes after them is received.
          link->last_of(key) = kept;
        },
        [this, item, link](std::string_view, std::string_view full_key, std::uint64_t bytes) {
          // A later attempt that falls back again downloads the same full file: the work grew
          // once.
          if (link->fell_back) return;
          Slot& slot = slots_[slot_of_[item]];
          link->fell_back = true;
          link->full_key = std::string(full_key);
          // Under the lock that the reporter writes its records under, so that the planChanged
          // record comes before any progress record that shows the grown total, and right away,
          // before the full file's transfer begins. Only a task that falls back waits for it.
          std::lock_guard lock(record_mutex_);
          // The patch's bytes are given up: done, whatever part of them came.
          link->offset = slot.bytes_total.load();
          slot.bytes_done.store(link->offset);
          slot.bytes_total.store(platform::saturating_add(link->offset, bytes));
          write_plan_changed(items_[item], bytes, summary());
        });
  }

  // Held by the reporter while it sums the slots and writes a progress record, and by a task
  // while it grows the totals and writes the planChanged record that tells so.
  std::mutex& record_mutex() { return record_mutex_; }

  ProgressSummary summary() const {
    ProgressSummary summary;
    double sum = 0.0;
    for (std::size_t s = 0; s < slot_count_; ++s) {
      const TaskProgress entry = slots_[s].snapshot();
      sum += entry.progress * entry.weight;
      summary.bytes_done = platform::saturating_add(summary.bytes_done, entry.bytes_done);
      summary.bytes_total = platform::saturating_add(summary.bytes_total, entry.bytes_total);
      if (entry.progress >= 1.0) ++summary.files_done;
    }
    summary.percent = sum * 100.0;
    summary.files_total = slot_count_;
    summary.bytes_received = received_.load(std::memory_order_relaxed);
    return summary;
  }

 private:
  // A TaskProgress whose fields the tasks write while the reporter reads them.
  struct Slot {
    std::atomic<double> progress{0.0};
    double weight = 0.0;
    std::atomic<std::uint64_t> bytes_done{0};
    std::atomic<std::uint64_t> bytes_total{0};  // grows only when the item falls back

    TaskProgress snapshot() const {
      return TaskProgress{progress.load(std::memory_order_relaxed), weight,
                          bytes_done.load(std::memory_order_relaxed),
                          bytes_total.load(std::memory_order_relaxed)};
    }
  };

  // What one item's reports have said so far: where each transfer's bytes stand, and whether
  // its patch fell back to the full file (whose reports, under `full_key`, follow the patch's
  // bytes in the item's own slot).
  struct Link {
    std::vector<std::pair<std::string, std::uint64_t>> last;  // per key: the last bytes done
    bool fell_back = false;
    std::string full_key;
    std::uint64_t offset = 0;

    std::uint64_t& last_of(std::string_view key) {
      for (auto& [name, bytes] : last)
        if (name == key) return bytes;
      return last.emplace_back(std::string(key), 0).second;
    }
  };

  void write_plan_changed(const GameFile& patch, std::uint64_t added,
                          const ProgressSummary& now) const {
    if (!platform::log::enabled(Level::Info)) return;
    const std::string_view destination =
        patch.target ? std::string_view(patch.target->destination) : patch.destination.view();
    const std::string fields = fmt::format(
        R"("kind": "{}", "reason": "fallback", "path": {}, "destination": {}, )"
        R"("addedBytes": {}, "bytesTotal": {}, "filesTotal": {})",
        runner_type_name(type_), platform::log::json_string(patch.path),
        platform::log::json_string(destination), added, now.bytes_total, now.files_total);
    platform::log::write_json_event(
        Level::Info, kTaskRunnerLogTarget,
        fmt::format("Plan changed: {} more bytes to download for the full file of {}", added,
                    destination),
        "planChanged", fields);
  }

  // The table's bucket for `key`: the one holding 1 + the index of the first item with that
  // destination, or the free one where such an index would go (0).
  std::size_t bucket_of(std::string_view key) const {
    std::size_t b = std::hash<std::string_view>{}(key)&mask_;
    while (table_[b] != 0 && items_[table_[b] - 1].destination != key) b = (b + 1) & mask_;
    return b;
  }

  Slot* slot_for(std::size_t item, std::string_view key) const {
    if (key == items_[item].destination) return &slots_[slot_of_[item]];
    const std::uint32_t first = table_[bucket_of(key)];
    return first == 0 ? nullptr : &slots_[slot_of_[first - 1]];
  }

  std::span<const GameFile> items_;
  RunnerType type_;
  std::vector<std::uint32_t> table_;
  std::size_t mask_ = 0;
  std::vector<std::uint32_t> slot_of_;  // each item's slot
  std::unique_ptr<Slot[]> slots_;
  std::size_t slot_count_ = 0;
  std::atomic<std::uint64_t> received_{0};
  std::mutex record_mutex_;
};

// The batch as `limit` lanes that take the items themselves, in batch order, from one shared
// position: one task per lane instead of one per item, and no hand-off through the batch's
// thread for every file, which for a pass over many small files costs far more than the files.
// The rules are those of one task per item: at most `limit` items at once, started in batch
// order, booked in completion order, nothing started or booked after the first failure. A lane
// takes its next item only once it has booked the last one, so the Debug lines come in the order
// one task per item would write them: an item's "Task result" before the "Spawning" line of the
// item that takes its place. Without Debug lines a lane may take a run of items at once (see
// LaneRuns): the shared position then counts runs, and the lane walks its run by itself.
class TaskRunner::Lanes {
 public:
  // The items a lane has taken and not yet started: [next, end).
  struct Run {
    std::size_t next = 0;
    std::size_t end = 0;
  };

  Lanes(std::span<const GameFile> items, ProgressMap& progress, const ItemOperation* operation,
        const LaneOperation* make_operation, LaneRuns runs, bool keep, runtime::StopToken job)
      : items_(items),
        progress_(progress),
        operation_(operation),
        make_operation_(make_operation),
        job_(std::move(job)),
        debug_(platform::log::enabled(Level::Debug)),
        book_(keep) {
    if (!debug_ && runs.files > 1) run_starts_ = run_starts(runs);
    run_count_ = run_starts_.empty() ? items_.size() : run_starts_.size() - 1;
  }

  // The first runs of up to `limit` lanes, taken by the batch's thread before any lane starts,
  // so that their "Spawning" lines come before any result. None once the job is stopping.
  std::vector<Run> take_first(std::size_t limit) {
    std::vector<Run> first;
    while (first.size() < limit)
      if (auto run = take_run(job_))
        first.push_back(*run);
      else
        break;
    return first;
  }

  // One lane, from its first run: items until none is left, the batch has failed or the lane
  // is stopped.
  void run(Run run, runtime::StopToken stop) {
    std::optional<std::size_t> item = run.next++;
    ItemOperation own;
    if (make_operation_) {
      try {
        own = (*make_operation_)();
      } catch (...) {
        // A lane without its operation fails its first item, as a task that threw would.
        (void)book_and_take(runtime::Outcome<ItemResult>(
                                runtime::JoinError{runtime::detail::current_exception_message()}),
                            run, stop);
        return;
      }
    }
    const ItemOperation& operation = make_operation_ ? own : *operation_;
    while (item && !failed() && !stop.stop_requested())
      item = book_and_take(run_item(operation, *item, stop), run, stop);
  }

  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // Once every lane has returned or been stopped and joined.
  Result<Booked> take() && {
    book_.add_succeeded(succeeded_.load());
    return std::move(book_).take<Booked>();
  }

 private:
  // Where each run begins, and the end of the last: consecutive items up to `runs.files` of
  // them, cut before the item whose size would bring the run to `runs.bytes`.
  std::vector<std::size_t> run_starts(LaneRuns runs) const {
    std::vector<std::size_t> starts;
    starts.reserve(items_.size() / runs.files + 2);
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const std::uint64_t size = item_size(items_[i]);
      if (files == 0 || files == runs.files || (runs.bytes > 0 && bytes + size >= runs.bytes)) {
        starts.push_back(i);
        files = 0;
        bytes = 0;
      }
      ++files;
      bytes = platform::saturating_add(bytes, size);
    }
    starts.push_back(items_.size());
    return starts;
  }

  runtime::Outcome<ItemResult> run_item(const ItemOperation& operation, std::size_t index,
                                        const runtime::StopToken& stop) {
    try {
      return runtime::Outcome<ItemResult>(
          operation(items_[index], progress_.callback_for(index), stop));
    } catch (...) {
      return runtime::Outcome<ItemResult>(
          runtime::JoinError{runtime::detail::current_exception_message()});
    }
  }

  // Books `outcome` and takes the lane's next item, if the batch goes on: the next of its run,
  // else the first of the next run.
  std::optional<std::size_t> book_and_take(runtime::Outcome<ItemResult> outcome, Run& run,
                                           const runtime::StopToken& stop) {
    // A success that keeps no record and that no Debug line tells of has nothing to book but
    // itself: counted here, it takes no lock.
    if (!debug_ && !book_.keeps_records() && outcome.ok() && outcome.value().ok()) {
      succeeded_.fetch_add(1, std::memory_order_relaxed);
      return take(run, stop);
    }
    std::lock_guard lock(mutex_);
    if (book_.failed()) return std::nullopt;
    if (next_.load(std::memory_order_relaxed) >= run_count_)
      LOG_DEBUG(kTaskRunnerLogTarget, "Spawned all tasks, now waiting for completion");
    book_.book(std::move(outcome), job_.stop_requested());
    if (book_.failed()) {
      failed_.store(true, std::memory_order_relaxed);
      return std::nullopt;
    }
    return take(run, stop);
  }

  std::optional<std::size_t> take(Run& run, const runtime::StopToken& stop) {
    if (run.next == run.end) {
      auto next = take_run(stop);
      if (!next) return std::nullopt;
      run = *next;
    }
    return run.next++;
  }

  // The next run in batch order, unless none is left, the batch has failed or `stop` (the
  // lane's, or the job's) is requested. With Debug lines on (runs of one item), called under
  // mutex_ only, so that the lines come in the order of the items.
  std::optional<Run> take_run(const runtime::StopToken& stop) {
    if (failed_.load(std::memory_order_relaxed) || stop.stop_requested()) return std::nullopt;
    const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index >= run_count_) return std::nullopt;
    if (run_starts_.empty()) {
      LOG_DEBUG(kTaskRunnerLogTarget, "Spawning new task for item {}", index);
      return Run{index, index + 1};
    }
    return Run{run_starts_[index], run_starts_[index + 1]};
  }

  std::span<const GameFile> items_;
  ProgressMap& progress_;
  const ItemOperation* operation_;       // the one of every lane, or
  const LaneOperation* make_operation_;  // what makes each lane's own
  const runtime::StopToken job_;
  const bool debug_;                     // whether Debug lines are written, fixed for the batch
  std::vector<std::size_t> run_starts_;  // empty: every item a run of its own
  std::size_t run_count_ = 0;
  std::atomic<std::size_t> next_{0};  // the next run to take
  std::atomic<bool> failed_{false};   // book_.failed(), readable without the mutex
  std::atomic<std::size_t> succeeded_{0};
  std::mutex mutex_;
  OutcomeBook book_;  // guarded by mutex_
};

// Writes the batch's weighted progress at once, then every kReportPeriod, and a last time when
// the batch has ended, from a task of its own so that slow items do not delay the lines.
class TaskRunner::ProgressReporter {
 public:
  ProgressReporter(ProgressMap& map, RunnerType type)
      : task_(runtime::spawn([&map, type](runtime::StopToken finished) {
          SpeedWindow window;
          auto next_tick = std::chrono::steady_clock::now();
          while (true) {
            report(map, type, window, false);
            next_tick += kReportPeriod;
            if (!runtime::cancellable_sleep(next_tick - std::chrono::steady_clock::now(), finished))
              break;
          }
          report(map, type, window, true);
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
  static void report(ProgressMap& map, RunnerType type, SpeedWindow& window, bool last) {
    if (!platform::log::enabled(Level::Info)) return;
    // The record is written under the lock too (see record_mutex), which no task but one that
    // falls back ever waits for: a slow standard output still never blocks a transfer.
    std::lock_guard lock(map.record_mutex());
    const ProgressSummary summary = map.summary();
    // Bytes that a resumed transfer kept are done but did not come now: the speed, and the time
    // left that follows from it, are the network's.
    window.add(SpeedWindow::Clock::now(), summary.bytes_received);
    const bool json = platform::log::format() == platform::log::Format::Json;
    // The records say the percent their bytes give; the text line keeps its weighted one.
    const std::optional<double> percent = json ? record_percent(summary) : std::nullopt;
    const std::string shown = platform::text::fixed2(percent.value_or(summary.percent));
    // The last line always follows: a tick that already shows 100.00% would say it twice.
    if (!last && shown == "100.00") return;
    const std::string line = fmt::format("{} progress: {}%", runner_type_name(type), shown);
    const std::string fields = progress_fields(type, summary, window.bytes_per_second());
    platform::log::write_event(Level::Info, kTaskRunnerLogTarget, line, "progress", fields);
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

std::optional<double> record_percent(const ProgressSummary& summary) {
  if (summary.files_total == 0) return std::nullopt;
  const bool complete = summary.files_done == summary.files_total;
  if (complete) return 100.0;
  // A batch whose records declare no sizes counts its files instead.
  const double percent = summary.bytes_total > 0
                             ? static_cast<double>(summary.bytes_done) /
                                   static_cast<double>(summary.bytes_total) * 100.0
                             : static_cast<double>(summary.files_done) /
                                   static_cast<double>(summary.files_total) * 100.0;
  // Only the finished batch is at 100%: bytes of unsized files still to come do not show.
  return std::min(std::floor(percent * 100.0) / 100.0, 99.99);
}

std::string progress_fields(RunnerType type, const ProgressSummary& summary,
                            std::optional<double> bytes_per_second) {
  // Two decimals like the line; an empty batch has no number at all.
  const std::optional<double> value = record_percent(summary);
  const std::string percent = value ? fmt::format("{}", *value) : "null";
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
      R"("kind": "{}", "phase": "{}", "percent": {}, "bytesDone": {}, "bytesTotal": {}, )"
      R"("bytesPerSecond": {}, "etaSeconds": {}, "filesDone": {}, "filesTotal": {})",
      runner_type_name(type), type == RunnerType::Prepare ? "check" : "transfer", percent,
      summary.bytes_done, summary.bytes_total, speed, eta, summary.files_done, summary.files_total);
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
    : TaskRunner(std::move(items), {}, runner_type) {}

TaskRunner::TaskRunner(std::vector<GameFile> owned, std::span<const GameFile> items,
                       RunnerType runner_type)
    : owned_(std::move(owned)),
      items_(owned_.empty() ? items : std::span<const GameFile>(owned_)),
      progress_map_(std::make_unique<ProgressMap>(items_, runner_type)),
      runner_type_(runner_type) {}

TaskRunner TaskRunner::borrowing(const std::vector<GameFile>& items, RunnerType runner_type) {
  return TaskRunner({}, items, runner_type);
}

// A moved vector keeps its buffer, so items_ and the map's view of it stay valid.
TaskRunner::TaskRunner(TaskRunner&&) noexcept = default;
TaskRunner& TaskRunner::operator=(TaskRunner&&) noexcept = default;
TaskRunner::~TaskRunner() = default;

BatchResult TaskRunner::run(std::size_t limit, ItemOperation operation, runtime::StopToken job) {
  auto booked = run_batch(limit, &operation, nullptr, {}, true, std::move(job));
  if (!booked) return std::move(booked).error();
  return std::move(booked->records);
}

Result<std::size_t> TaskRunner::run_each(std::size_t limit, ItemOperation operation,
                                         runtime::StopToken job) {
  auto booked = run_batch(limit, &operation, nullptr, {}, false, std::move(job));
  if (!booked) return std::move(booked).error();
  return booked->succeeded;
}

Result<std::size_t> TaskRunner::run_lanes(std::size_t limit, const LaneOperation& make_operation,
                                          LaneRuns runs, runtime::StopToken job) {
  auto booked = run_batch(limit, nullptr, &make_operation, runs, false, std::move(job));
  if (!booked) return std::move(booked).error();
  return booked->succeeded;
}

Result<TaskRunner::Booked> TaskRunner::run_batch(std::size_t limit, const ItemOperation* operation,
                                                 const LaneOperation* make_operation, LaneRuns runs,
                                                 bool keep, runtime::StopToken job) {
  if (items_.empty()) return Booked{};
  limit = std::max<std::size_t>(limit, 1);

  ProgressReporter reporter(*progress_map_, runner_type_);
  Lanes lanes(items_, *progress_map_, operation, make_operation, runs, keep, job);
  // Declared after everything its lanes point to, so that even an exception leaving this
  // function aborts and waits for them before those go.
  runtime::TaskSet<bool> task_set;
  for (const Lanes::Run first : lanes.take_first(limit))
    task_set.spawn([&lanes, &job, first](runtime::StopToken stop) {
      // The lane and its items stop when the batch aborts it or the whole job is asked to stop.
      return with_either_stop(stop, job, [&lanes, first](runtime::StopToken either) {
        lanes.run(first, std::move(either));
        return true;
      });
    });
  // A lane returns early only when the batch has failed or the job stops; after a failure the
  // others are stopped.
  while (task_set.size() > 0 && !lanes.failed()) (void)task_set.join_next();
  LOG_DEBUG(kTaskRunnerLogTarget, "All tasks completed");
  reporter.finish();
  if (lanes.failed()) {
    LOG_DEBUG(kTaskRunnerLogTarget, "Some task failed. Cancelling all remaining tasks");
    task_set.abort_all();
  }
  auto booked = std::move(lanes).take();
  // A stop that came after every item had succeeded leaves a finished batch; before that,
  // whatever the stopped items said is only the stop reaching them.
  if (job.stop_requested() && (!booked || booked->succeeded < items_.size()))
    return stopped_before_finishing();
  return booked;
}

std::uint64_t TaskRunner::bytes_done() const { return progress_map_->summary().bytes_done; }

}  // namespace fileherd
