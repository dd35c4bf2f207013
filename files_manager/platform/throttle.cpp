// The token bucket that holds a job's transfers to one download rate.
#include "platform/throttle.hpp"

#include <algorithm>

namespace fileherd::platform::throttle {
namespace {

constexpr double kMinimumCapacity = 16 * 1024;

}  // namespace

Throttle::Throttle(std::uint64_t bytes_per_second)
    : rate_(std::max<std::uint64_t>(bytes_per_second, 1)),
      capacity_(std::max(static_cast<double>(rate_) / 10.0, kMinimumCapacity)),
      tokens_(capacity_),
      refilled_(Clock::now()) {}

std::chrono::nanoseconds Throttle::take(std::uint64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (now > refilled_) {
    const double elapsed = std::chrono::duration<double>(now - refilled_).count();
    tokens_ = std::min(capacity_, tokens_ + elapsed * static_cast<double>(rate_));
    refilled_ = now;
  }
  tokens_ -= static_cast<double>(bytes);
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_)));
}

bool Throttle::draw(std::uint64_t bytes, runtime::StopToken stop) {
  const std::chrono::nanoseconds wait = take(bytes, Clock::now());
  if (wait <= std::chrono::nanoseconds(0)) return !stop.stop_requested();
  return runtime::cancellable_sleep(wait, stop);
}

}  // namespace fileherd::platform::throttle
