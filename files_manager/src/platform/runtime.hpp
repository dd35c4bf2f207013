// Threads live here and nowhere else: the reusable worker pool, task sets with completion-order
// joins and abort, single joinable tasks, and the cancellable sleep.
//
// A task is a function that receives a std::stop_token and runs to its end on a worker thread of
// one process-wide pool. Nothing preempts a task: "abort" means a stop request that the task
// observes at its next suspension point (a cancellable sleep, an HTTP progress callback, a poll
// on a child process), after which the aborter waits for it to return.
//
// The pool starts kMinWorkers threads on first use and adds one whenever a task is queued while
// no worker is idle, up to kMaxWorkers; past that, tasks wait in the queue. Workers are reused,
// so a pass over 100,000 small tasks creates no more threads than its peak concurrency needs.
// The pool is never torn down: its threads sleep on its queue until the process ends (the
// program leaves with _exit semantics; see main.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

namespace fileherd::platform::runtime {

// The largest batch limit (10) plus the progress reporter.
inline constexpr std::size_t kMinWorkers = 11;
inline constexpr std::size_t kMaxWorkers = 256;

// Sleeps for `d` unless `stop` is requested first. Returns false when stopped.
bool cancellable_sleep(std::chrono::nanoseconds d, std::stop_token stop);

// Queues `job` on the process-wide pool. The job must not throw (TaskSet and spawn wrap theirs).
void submit(std::function<void()> job);

namespace detail {
// One unit of queued work, linked into the pool's queue without a separate allocation. The pool
// calls run() and then finish() once on a worker and then deletes the job. Whatever makes the
// job's end visible to others belongs in finish(): by then the worker counts as free again.
class Job {
 public:
  virtual ~Job() = default;
  virtual void run() noexcept = 0;
  virtual void finish() noexcept {}

 private:
  friend class Pool;
  Job* next_ = nullptr;
};

// Queues `job` on the process-wide pool, which takes ownership of it.
void submit_job(Job* job);

// Busy-waits for `ready` for at most a few tens of microseconds (not at all on a single core)
// and returns whether it became true. Used before a blocking wait, where a futex sleep and
// wake-up would cost far more than the short work it is waiting for.
bool spin_briefly(const std::atomic<bool>& ready);
}  // namespace detail

// How many worker threads the pool has started so far (0 before first use). Thread-safe.
std::size_t worker_count();

// A task that did not finish normally: an exception escaped it. `message` is the exception's
// what() text.
struct JoinError {
  std::string message;
  // JoinError::Panic("<message in the quoted debug form>")
  std::string debug() const;
};

// What a finished task left: its value, or the join failure.
template <class T>
class Outcome {
 public:
  explicit Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  explicit Outcome(JoinError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const JoinError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, JoinError> v_;
};

namespace detail {
// The text of the exception in flight (call only inside a catch block).
std::string current_exception_message();
}  // namespace detail

// A set of tasks whose outcomes come back in the order the tasks finish.
//
// Owned and used by one thread (spawn, join_next, size, abort_all are not for concurrent
// callers); the tasks themselves run on pool workers. Destroying a set aborts what it still
// holds and waits for it.
template <class T>
class TaskSet {
 public:
  using Task = std::function<T(std::stop_token)>;

  TaskSet() : state_(std::make_shared<State>()) {}
  ~TaskSet() { abort_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` on the pool. Its stop token is requested by abort_all.
  void spawn(Task task) {
    // Tasks share one stop source per generation: abort_all stops the running generation and
    // the next spawn starts a fresh one, so a task never sees a stop meant for its forerunners.
    if (stop_.stop_requested()) stop_ = std::stop_source();
    auto node = std::make_unique<Node>(state_, stop_.get_token(), std::move(task));
    {
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    ++held_;
    detail::submit_job(node.release());
  }

  // Waits for the next task to finish and hands over its outcome; nullopt when the set is
  // empty (at once).
  std::optional<Outcome<T>> join_next() {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    if (state.finished.empty() && state.running != 0) {
      // Tasks are often short: a brief spin usually sees the outcome without a sleep and the
      // wake-up that would follow it.
      lock.unlock();
      detail::spin_briefly(state.has_finished);
      lock.lock();
      state.owner_waiting = true;
      state.changed.wait(lock, [&] { return !state.finished.empty() || state.running == 0; });
      state.owner_waiting = false;
    }
    if (state.finished.empty()) return std::nullopt;
    Outcome<T> outcome = std::move(state.finished.front());
    state.finished.pop_front();
    state.has_finished.store(!state.finished.empty(), std::memory_order_relaxed);
    --held_;
    return outcome;
  }

  // Tasks spawned and not yet handed out by join_next (running or finished).
  std::size_t size() const { return held_; }

  // Requests stop on every task still running, waits until each has returned, and discards
  // all outcomes not yet joined. The set is empty afterwards.
  void abort_all() {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    if (state.running != 0) {
      stop_.request_stop();
      state.owner_waiting = true;
      state.changed.wait(lock, [&] { return state.running == 0; });
      state.owner_waiting = false;
    }
    state.finished.clear();
    state.has_finished.store(false, std::memory_order_relaxed);
    held_ = 0;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;                // guarded by mutex
    std::deque<Outcome<T>> finished;        // guarded by mutex
    bool owner_waiting = false;             // guarded by mutex: the owner sleeps on `changed`
    std::atomic<bool> has_finished{false};  // !finished.empty(), for spinning without the mutex
  };

  // A spawned task as the pool queues it: one allocation holds the task and what it reports to.
  class Node final : public detail::Job {
   public:
    Node(std::shared_ptr<State> state, std::stop_token token, Task task)
        : state_(std::move(state)), token_(std::move(token)), task_(std::move(task)) {}

    void run() noexcept override {
      try {
        outcome_.emplace(task_(token_));
      } catch (...) {
        outcome_.emplace(JoinError{detail::current_exception_message()});
      }
      // Whatever the task captured goes before its outcome is published, so a caller that
      // has joined every task knows none of them still holds anything.
      task_ = nullptr;
      token_ = std::stop_token();
    }

    void finish() noexcept override {
      State& state = *state_;
      bool wake;
      {
        std::lock_guard lock(state.mutex);
        --state.running;
        state.finished.push_back(std::move(*outcome_));
        state.has_finished.store(true, std::memory_order_relaxed);
        wake = state.owner_waiting;
      }
      // Outside the lock, so the woken owner does not at once block on it again; and only
      // when the owner sleeps, as a spinning owner sees the outcome by itself.
      if (wake) state.changed.notify_one();
    }

   private:
    // Shared with the set: the node still notifies after abort_all or join_next may have seen
    // its outcome, so the state must outlive the set by that moment.
    std::shared_ptr<State> state_;
    std::stop_token token_;
    Task task_;
    std::optional<Outcome<T>> outcome_;
  };

  std::shared_ptr<State> state_;
  std::stop_source stop_;  // the current generation's; only the owner touches it
  std::size_t held_ = 0;   // spawned and not yet joined; only the owner touches it
};

// One task on the pool that its owner stops and joins, such as the progress reporter.
// Destroying a handle that was not joined requests stop and joins.
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle();

  bool joinable() const { return state_ != nullptr; }
  // Asks the task to end; it sees the request through its stop token.
  void request_stop();
  // Waits for the task to end. nullopt when it returned normally, else how it failed.
  std::optional<JoinError> join();

 private:
  friend JoinHandle spawn(std::function<void(std::stop_token)> task);
  struct State;
  std::shared_ptr<State> state_;
};

// Starts `task` on the pool and returns the handle that stops and joins it.
JoinHandle spawn(std::function<void(std::stop_token)> task);

}  // namespace fileherd::platform::runtime
