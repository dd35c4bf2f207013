#include "platform/runtime.hpp"

#include <condition_variable>
#include <mutex>

namespace fileherd::platform::runtime {

bool cancellable_sleep(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace fileherd::platform::runtime
