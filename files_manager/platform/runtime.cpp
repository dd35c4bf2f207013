// The worker pool, the stop source and token, and the cancellable sleep.
#include "platform/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/text.hpp"

namespace fileherd::platform::runtime {
namespace detail {

bool StopState::request_stop() {
  std::unique_lock lock(mutex);
  if (requested.load(std::memory_order_relaxed)) return false;
  requested.store(true, std::memory_order_release);
  requester = std::this_thread::get_id();
  while (StopCallbackBase* callback = callbacks) {
    callbacks = callback->next_;
    if (callbacks) callbacks->prev_ = nullptr;
    callback->linked_ = false;
    running = callback;
    bool destroyed = false;
    callback->destroyed_ = &destroyed;
    // Unlocked, so the callback may register or unregister others, or wait for a lock that a
    // thread now unregistering holds.
    lock.unlock();
    callback->invoke_(callback);
    lock.lock();
    if (!destroyed) callback->destroyed_ = nullptr;
    running = nullptr;
    // Wakes a destructor on another thread that waits for this callback to return.
    callback_done.notify_all();
  }
  return true;
}

void StopState::add(StopCallbackBase* callback) {
  {
    std::lock_guard lock(mutex);
    if (!requested.load(std::memory_order_relaxed)) {
      callback->next_ = callbacks;
      if (callbacks) callbacks->prev_ = callback;
      callbacks = callback;
      callback->linked_ = true;
      return;
    }
  }
  callback->invoke_(callback);
}

void StopState::remove(StopCallbackBase* callback) {
  std::unique_lock lock(mutex);
  if (callback->linked_) {
    if (callback->prev_) {
      callback->prev_->next_ = callback->next_;
    } else {
      callbacks = callback->next_;
    }
    if (callback->next_) callback->next_->prev_ = callback->prev_;
    callback->linked_ = false;
    return;
  }
  if (running != callback) return;  // never registered, or already ran
  if (requester == std::this_thread::get_id()) {
    // Destroyed from inside its own call: request_stop must not touch it once the call returns.
    if (callback->destroyed_) *callback->destroyed_ = true;
    return;
  }
  callback_done.wait(lock, [&] { return running != callback; });
}

void StopCallbackBase::register_with(const std::shared_ptr<StopState>& state) {
  state_ = state;
  state_->add(this);
}

void StopCallbackBase::unregister() {
  if (state_) state_->remove(this);
}

namespace {

// Long enough to cover the gap between one short task and the next (a few microseconds),
// short enough that an idle worker gives its core back almost at once.
constexpr auto kSpinBudget = std::chrono::microseconds(50);
// Spinning workers past this many would only take turns at the queue's lock.
constexpr std::size_t kMaxSpinners = 4;

const bool kCanSpin = std::thread::hardware_concurrency() > 1;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

using Clock = std::chrono::steady_clock;

// Spins until `ready()` or `deadline`; returns ready()'s last answer.
template <class Ready>
bool spin_until(Ready ready, Clock::time_point deadline) {
  if (!kCanSpin) return ready();
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    cpu_relax();
    if (i % 64 == 0 && Clock::now() >= deadline) return ready();
  }
}

}  // namespace

bool spin_briefly(const std::atomic<bool>& ready) {
  return spin_until([&] { return ready.load(std::memory_order_relaxed); },
                    Clock::now() + kSpinBudget);
}

// Workers that run out of jobs spin briefly before they sleep (at most kMaxSpinners at a time),
// and a submit wakes a sleeper only when the spinners cannot take every queued job: in a steady
// stream of short tasks a job passes from submitter to worker without any futex call.
class Pool {
 public:
  void submit(Job* job) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      if (tail_) {
        tail_->next_ = job;
      } else {
        head_ = job;
      }
      tail_ = job;
      ++queued_;
      has_jobs_.store(true, std::memory_order_relaxed);
      // A worker that is idle will take it; otherwise grow, so that tasks which wait for each
      // other (a batch and its reporter) never starve for a thread.
      if (idle_.load(std::memory_order_relaxed) < queued_ && threads_.size() < kMaxWorkers)
        start_worker();
      // A spinning worker takes the job (and wakes another for any left over); every worker
      // not asleep looks at the queue before it sleeps.
      wake = sleeping_ > 0 && spinning_ == 0;
    }
    if (wake) ready_.notify_one();
  }

  std::size_t worker_count() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

  void reserve(std::size_t count) {
    std::lock_guard lock(mutex_);
    while (threads_.size() < std::min(count, kMaxWorkers)) start_worker();
  }

 private:
  void start_worker() {  // mutex_ held
    threads_.emplace_back([this] { work(); });
    // The thread counts as idle until it takes its first job.
    idle_.fetch_add(1, std::memory_order_relaxed);
  }

  Job* pop() {  // mutex_ held
    Job* job = head_;
    if (!job) return nullptr;
    head_ = job->next_;
    if (!head_) tail_ = nullptr;
    --queued_;
    has_jobs_.store(queued_ != 0, std::memory_order_relaxed);
    return job;
  }

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      Job* job = pop();
      if (!job) job = wait_for_job(lock);
      // Wake-ups chain: a worker that takes a job while more wait and nobody spins wakes the
      // next sleeper, so a burst of jobs costs at most one wake-up per job, and usually none.
      const bool wake = head_ != nullptr && spinning_ == 0 && sleeping_ > 0;
      idle_.fetch_sub(1, std::memory_order_relaxed);
      lock.unlock();
      if (wake) ready_.notify_one();
      job->run();
      // Idle again before the job's result shows: an owner that sees it and at once submits
      // more must find this worker available rather than start another thread.
      idle_.fetch_add(1, std::memory_order_relaxed);
      job->finish();
      delete job;
      lock.lock();
    }
  }

  // Spins for a job if few others do, then sleeps until one is queued. mutex_ held.
  Job* wait_for_job(std::unique_lock<std::mutex>& lock) {
    if (kCanSpin && spinning_ < kMaxSpinners) {
      ++spinning_;
      const auto deadline = Clock::now() + kSpinBudget;
      bool seen;
      do {
        lock.unlock();
        seen = spin_until([&] { return has_jobs_.load(std::memory_order_relaxed); }, deadline);
        lock.lock();
        if (Job* job = pop()) {
          --spinning_;
          return job;
        }
        // Another worker was first to the job: keep spinning for what is left of the budget.
      } while (seen && Clock::now() < deadline);
      --spinning_;
    }
    ++sleeping_;
    ready_.wait(lock, [&] { return head_ != nullptr; });
    --sleeping_;
    return pop();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  Job* head_ = nullptr;     // guarded by mutex_; the queue, oldest first
  Job* tail_ = nullptr;     // guarded by mutex_
  std::size_t queued_ = 0;  // guarded by mutex_
  // Workers not running a job. Lowered only under mutex_ (by the worker taking a job); raised
  // without it, by a worker that will look at the queue next.
  std::atomic<std::size_t> idle_{0};
  std::size_t spinning_ = 0;           // guarded by mutex_
  std::size_t sleeping_ = 0;           // guarded by mutex_
  std::atomic<bool> has_jobs_{false};  // queued_ != 0, for spinning without the mutex
  std::vector<std::thread> threads_;   // guarded by mutex_; never joined
};

namespace {

// Never destroyed: workers may still sleep on the queue while the process ends, and a static
// destructor must not wait for them.
Pool& pool() {
  static Pool* instance = new Pool;
  return *instance;
}

class FunctionJob final : public Job {
 public:
  explicit FunctionJob(std::function<void()> f) : f_(std::move(f)) {}
  void run() noexcept override { f_(); }

 private:
  std::function<void()> f_;
};

}  // namespace

void submit_job(Job* job) { pool().submit(job); }

}  // namespace detail

bool cancellable_sleep(std::chrono::nanoseconds d, StopToken stop) {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;  // guarded by mutex
  StopCallback wake(stop, [&] {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    cv.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, d, [&] { return stopped; });
  }
  return !stop.stop_requested();
}

void submit(std::function<void()> job) {
  detail::submit_job(new detail::FunctionJob(std::move(job)));
}

std::size_t worker_count() { return detail::pool().worker_count(); }

void reserve_workers(std::size_t count) { detail::pool().reserve(count); }

std::string JoinError::debug() const {
  return "JoinError::Panic(" + text::debug(std::string_view(message)) + ")";
}

namespace detail {
std::string current_exception_message() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "task ended by an exception of unknown type";
  }
}
}  // namespace detail

struct JoinHandle::State {
  std::mutex mutex;
  std::condition_variable done_changed;
  StopSource stop;
  bool done = false;                 // guarded by mutex
  std::optional<JoinError> failure;  // guarded by mutex
};

JoinHandle spawn(std::function<void(StopToken)> task) {
  JoinHandle handle;
  handle.state_ = std::make_shared<JoinHandle::State>();
  submit([state = handle.state_, task = std::move(task)]() mutable {
    std::optional<JoinError> failure;
    try {
      task(state->stop.get_token());
    } catch (...) {
      failure = JoinError{detail::current_exception_message()};
    }
    task = nullptr;
    {
      std::lock_guard lock(state->mutex);
      state->failure = std::move(failure);
      state->done = true;
    }
    state->done_changed.notify_all();
  });
  return handle;
}

void JoinHandle::request_stop() {
  if (state_) state_->stop.request_stop();
}

std::optional<JoinError> JoinHandle::join() {
  if (!state_) return std::nullopt;
  std::optional<JoinError> failure;
  {
    std::unique_lock lock(state_->mutex);
    state_->done_changed.wait(lock, [&] { return state_->done; });
    failure = std::move(state_->failure);
  }
  state_.reset();
  return failure;
}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    request_stop();
    (void)join();
    state_ = std::move(other.state_);
  }
  return *this;
}

JoinHandle::~JoinHandle() {
  request_stop();
  (void)join();
}

}  // namespace fileherd::platform::runtime
