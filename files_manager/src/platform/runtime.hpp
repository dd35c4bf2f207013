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
#include <unordered_map>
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
    std::uint64_t id;
    std::stop_token token;
    {
      std::lock_guard lock(state_->mutex);
      id = state_->next_id++;
      token = state_->running.try_emplace(id).first->second.get_token();
    }
    submit([state = state_, id, token, task = std::move(task)]() mutable {
      std::optional<Outcome<T>> outcome;
      try {
        outcome.emplace(task(token));
      } catch (...) {
        outcome.emplace(JoinError{detail::current_exception_message()});
      }
      // Whatever the task captured goes before its outcome is published, so a caller that
      // has joined every task knows none of them still holds anything.
      task = nullptr;
      std::lock_guard lock(state->mutex);
      state->running.erase(id);
      state->finished.push_back(std::move(*outcome));
      state->changed.notify_all();
    });
  }

  // Waits for the next task to finish and hands over its outcome; nullopt when the set is
  // empty (at once).
  std::optional<Outcome<T>> join_next() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->finished.empty() || state_->running.empty(); });
    if (state_->finished.empty()) return std::nullopt;
    Outcome<T> outcome = std::move(state_->finished.front());
    state_->finished.pop_front();
    return outcome;
  }

  // Tasks spawned and not yet handed out by join_next (running or finished).
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size() + state_->finished.size();
  }

  // Requests stop on every task still running, waits until each has returned, and discards
  // all outcomes not yet joined. The set is empty afterwards.
  void abort_all() {
    std::unique_lock lock(state_->mutex);
    for (auto& [id, source] : state_->running) source.request_stop();
    state_->changed.wait(lock, [&] { return state_->running.empty(); });
    state_->finished.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t next_id = 0;                                 // guarded by mutex
    std::unordered_map<std::uint64_t, std::stop_source> running;  // guarded by mutex
    std::deque<Outcome<T>> finished;                           // guarded by mutex
  };
  // Shared with the queued jobs: a job still releases the lock after abort_all or join_next
  // has seen its outcome, so the state must outlive the set by that moment.
  std::shared_ptr<State> state_;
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
