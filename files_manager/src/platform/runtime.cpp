#include "platform/runtime.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/text.hpp"

namespace fileherd::platform::runtime {
namespace {

class Pool {
 public:
  void submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    // A worker that is idle will take it; otherwise grow, so that tasks which wait for each
    // other (a batch and its reporter) never starve for a thread.
    if (idle_ < queue_.size() && threads_.size() < kMaxWorkers) start_worker();
    ready_.notify_one();
  }

  std::size_t worker_count() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

  void ensure_minimum() {
    std::lock_guard lock(mutex_);
    while (threads_.size() < kMinWorkers) start_worker();
  }

 private:
  void start_worker() {  // mutex_ held
    threads_.emplace_back([this] { work(); });
    // The thread counts as idle until it takes its first job.
    ++idle_;
  }

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [&] { return !queue_.empty(); });
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::vector<std::thread> threads_;         // guarded by mutex_; never joined
  std::size_t idle_ = 0;                     // guarded by mutex_
};

// Never destroyed: workers may still sleep on the queue while the process ends, and a static
// destructor must not wait for them.
Pool& pool() {
  static Pool* instance = [] {
    auto* p = new Pool;
    p->ensure_minimum();
    return p;
  }();
  return *instance;
}

}  // namespace

bool cancellable_sleep(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void submit(std::function<void()> job) { pool().submit(std::move(job)); }

std::size_t worker_count() { return pool().worker_count(); }

std::string JoinError::debug() const { return "JoinError::Panic(" + text::debug(std::string_view(message)) + ")"; }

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
  std::stop_source stop;
  bool done = false;                 // guarded by mutex
  std::optional<JoinError> failure;  // guarded by mutex
};

JoinHandle spawn(std::function<void(std::stop_token)> task) {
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
    std::lock_guard lock(state->mutex);
    state->failure = std::move(failure);
    state->done = true;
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
