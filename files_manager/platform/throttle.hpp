// A download rate limit shared by every transfer of a job: a token bucket that the transfers
// draw their received bytes from. The limit holds for the sum of all transfers, however many
// run at once, not for each one.
//
// The bucket holds at most a tenth of a second of bytes (at least 16 KiB, one read of the HTTP
// client), so a job starts at the limit rather than with a long burst. A draw larger than what
// the bucket holds leaves it in debt; the drawing transfer waits until the debt is repaid, and
// later draws queue behind it, so the bytes of all transfers together never run ahead of the
// rate by more than the bucket. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/runtime.hpp"

namespace fileherd::platform::throttle {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  // `bytes_per_second` must not be 0 (no limit means no Throttle at all).
  explicit Throttle(std::uint64_t bytes_per_second);

  std::uint64_t bytes_per_second() const { return rate_; }

  // Takes `bytes` that a transfer has received and waits, if need be, until the rate allows
  // them. Returns false when `stop` was requested during the wait.
  bool draw(std::uint64_t bytes, runtime::StopToken stop);

  // How long a draw of `bytes` at `now` has to wait, with the bucket's state updated as if it
  // was drawn. The pure core of `draw`, for tests.
  std::chrono::nanoseconds take(std::uint64_t bytes, Clock::time_point now);

 private:
  const std::uint64_t rate_;
  const double capacity_;
  std::mutex mutex_;
  double tokens_;               // guarded by mutex_; negative while in debt
  Clock::time_point refilled_;  // guarded by mutex_
};

}  // namespace fileherd::platform::throttle
