// Threads live here and nowhere else: the reusable worker pool, task sets with completion-order
// joins and abort, single joinable tasks, and the cancellable sleep.
//
// A task is a function that receives a StopToken and runs to its end on a worker thread of
// one process-wide pool. Nothing preempts a task: "abort" means a stop request that the task
// observes at its next suspension point (a cancellable sleep, an HTTP progress callback, a poll
// on a child process), after which the aborter waits for it to return.
//
// The pool starts the threads a caller reserves (reserve_workers) and adds one whenever a task is
// queued while no worker is idle, up to kMaxWorkers; past that, tasks wait in the queue. Workers
// are reused, so a pass over 100,000 small tasks creates no more threads than its peak concurrency
// needs. The pool is never torn down: its threads sleep on its queue until the process ends (the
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
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace fileherd::platform::runtime {

inline constexpr std::size_t kMaxWorkers = 256;

// Stop requests: a StopSource asks, every StopToken of it sees the request, and a StopCallback
// registered through a token runs once when it comes. They follow the standard library's stop
// source, token and callback, which libc++ 16 lacks and Apple's libc++ gates behind an
// experimental switch: the program ships where that library is the system's.
//
// Thread-safety: every operation may be called from any thread at any time. request_stop runs
// the registered callbacks on the requesting thread, one after another, outside any lock a
// caller could hold; a callback must not throw.

class StopToken;
class StopSource;

namespace detail {
class StopCallbackBase;

// What a source, its tokens and their callbacks share.
struct StopState {
  std::atomic<bool> requested{false};
  std::atomic<std::size_t> sources{0};  // StopSource objects that refer to this state

  std::mutex mutex;
  std::condition_variable callback_done;      // signalled after each callback returns
  StopCallbackBase* callbacks = nullptr;      // guarded by mutex; waiting to run, newest first
  const StopCallbackBase* running = nullptr;  // guarded by mutex; the one request_stop runs now
  std::thread::id requester;                  // guarded by mutex; the thread running callbacks

  bool request_stop();
  // Registers `callback`, or runs it at once on this thread when stop was already requested.
  void add(StopCallbackBase* callback);
  // Unregisters `callback`; if it runs on another thread just now, waits until it returned.
  void remove(StopCallbackBase* callback);
};

class StopCallbackBase {
 public:
  StopCallbackBase(const StopCallbackBase&) = delete;
  StopCallbackBase& operator=(const StopCallbackBase&) = delete;

 protected:
  using Invoke = void (*)(StopCallbackBase*) noexcept;
  explicit StopCallbackBase(Invoke invoke) : invoke_(invoke) {}
  ~StopCallbackBase() = default;

  void register_with(const std::shared_ptr<StopState>& state);
  void unregister();

 private:
  friend struct StopState;
  Invoke invoke_;
  std::shared_ptr<StopState> state_;  // null when never registered
  // Links in the state's list, guarded by its mutex.
  StopCallbackBase* prev_ = nullptr;
  StopCallbackBase* next_ = nullptr;
  bool linked_ = false;
  // Set while the callback runs: lets it destroy itself from inside its own call.
  bool* destroyed_ = nullptr;
};
}  // namespace detail

// A view of a source's stop state. A default-constructed token has none: it is never stopped.
class StopToken {
 public:
  StopToken() noexcept = default;

  // Whether the source has been asked to stop.
  bool stop_requested() const noexcept {
    return state_ && state_->requested.load(std::memory_order_acquire);
  }
  // Whether a stop can still come: false for a default token, and once every source of an
  // unstopped state is gone.
  bool stop_possible() const noexcept {
    return state_ && (state_->requested.load(std::memory_order_acquire) ||
                      state_->sources.load(std::memory_order_acquire) != 0);
  }

  friend bool operator==(const StopToken& a, const StopToken& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  friend class StopSource;
  friend class detail::StopCallbackBase;
  template <class F>
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

// Owns a stop state; copies share it.
class StopSource {
 public:
  StopSource() : state_(std::make_shared<detail::StopState>()) { state_->sources = 1; }
  StopSource(const StopSource& other) noexcept : state_(other.state_) { attach(); }
  StopSource(StopSource&& other) noexcept : state_(std::move(other.state_)) {}
  StopSource& operator=(const StopSource& other) noexcept {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  StopSource& operator=(StopSource&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~StopSource() { detach(); }

  StopToken get_token() const noexcept { return StopToken(state_); }
  // Requests stop and runs the registered callbacks on this thread before it returns. True
  // for the call that made the request, false when it had been made before (or there is no
  // state, after a move).
  bool request_stop() { return state_ && state_->request_stop(); }
  bool stop_requested() const noexcept {
    return state_ && state_->requested.load(std::memory_order_acquire);
  }
  bool stop_possible() const noexcept { return state_ != nullptr; }

 private:
  void attach() noexcept {
    if (state_) state_->sources.fetch_add(1, std::memory_order_relaxed);
  }
  void detach() noexcept {
    if (state_) state_->sources.fetch_sub(1, std::memory_order_acq_rel);
    state_.reset();
  }
  std::shared_ptr<detail::StopState> state_;
};

// Runs `callback` once when stop is requested on `token`'s source: on the requesting thread,
// or at once on this one when the request came before. Nothing runs when the token cannot be
// stopped. The destructor unregisters; if the callback is running on another thread just then,
// it waits until it has returned, so whatever the callback uses may be destroyed afterwards.
// A callback may destroy its own StopCallback.
template <class F>
class StopCallback : private detail::StopCallbackBase {
 public:
  template <class C>
  requires std::is_constructible_v<F, C> StopCallback(const StopToken& token, C&& callback)
      : StopCallbackBase(&StopCallback::invoke), callback_(std::forward<C>(callback)) {
    if (token.stop_possible()) register_with(token.state_);
  }
  ~StopCallback() { unregister(); }

 private:
  static void invoke(StopCallbackBase* self) noexcept {
    std::forward<F>(static_cast<StopCallback*>(self)->callback_)();
  }
  F callback_;
};

template <class F>
StopCallback(StopToken, F) -> StopCallback<F>;

// Sleeps for `d` unless `stop` is requested first. Returns false when stopped.
bool cancellable_sleep(std::chrono::nanoseconds d, StopToken stop);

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

// Starts worker threads until the pool has at least `count` of them (kMaxWorkers at most). The
// pool grows on demand anyway; a caller that knows how many of its tasks will run at once (and
// wait for each other) reserves them ahead, so none of them waits for a thread to start.
// Thread-safe.
void reserve_workers(std::size_t count);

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
  using Task = std::function<T(StopToken)>;

  TaskSet() : state_(std::make_shared<State>()) {}
  ~TaskSet() { abort_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` on the pool. Its stop token is requested by abort_all.
  void spawn(Task task) {
    // Tasks share one stop source per generation: abort_all stops the running generation and
    // the next spawn starts a fresh one, so a task never sees a stop meant for its forerunners.
    if (stop_.stop_requested()) stop_ = StopSource();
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
    Node(std::shared_ptr<State> state, StopToken token, Task task)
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
      token_ = StopToken();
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
    StopToken token_;
    Task task_;
    std::optional<Outcome<T>> outcome_;
  };

  std::shared_ptr<State> state_;
  StopSource stop_;       // the current generation's; only the owner touches it
  std::size_t held_ = 0;  // spawned and not yet joined; only the owner touches it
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
  friend JoinHandle spawn(std::function<void(StopToken)> task);
  struct State;
  std::shared_ptr<State> state_;
};

// Starts `task` on the pool and returns the handle that stops and joins it.
JoinHandle spawn(std::function<void(StopToken)> task);

}  // namespace fileherd::platform::runtime
