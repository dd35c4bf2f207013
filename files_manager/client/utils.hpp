// Small helpers shared by the modules: the escalating retry, leading-slash trimming, the path
// splitter and the saturating sum of sizes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"

namespace fileherd {

inline constexpr std::string_view kUtilsLogTarget = "fileherd::utils";

using platform::saturating_add;

// `text` without its leading "/" characters; anything else unchanged.
std::string trim_abs_path(std::string_view text);

// The components of a "/"-separated path as a path walk sees them: empty and "." components
// dropped, ".." kept as it is (resolving it lexically could name another file where a component
// is a symbolic link). The views point into `path`.
std::vector<std::string_view> path_components(std::string_view path);

// What a retried operation works on, for the retry records of the JSON lines: "manifest" with
// the document's address, or "file" with the record's path and destination. Empty: nothing is
// said beyond the failure.
struct RetrySubject {
  std::string_view what = {};
  std::string_view url = {};
  std::string_view path = {};
  std::string_view destination = {};
};

// Why a retry of a retry window waits as long as it does: the jittered backoff, or the server's
// Retry-After.
enum class WaitReason { Backoff, RetryAfter };
std::string_view wait_reason_name(WaitReason reason);  // "backoff", "retryAfter"

// The JSON-only record of one failed attempt that will be retried: the subject, the attempt
// number (1 for the first retry), the wait before it, the failure, and under a retry window why
// the wait is that long (the escalating schedule's records have no such key).
void report_retry(const RetrySubject& subject, int attempt, std::chrono::nanoseconds wait,
                  const ErrorWithCode& failure, std::optional<WaitReason> reason = std::nullopt);

// The detail under which a failure carries the wait its server asked for (Retry-After).
inline constexpr std::string_view kRetryAfterDetail = "retryAfterSeconds";

// `error` with the wait that a 429 or 503 answer's Retry-After value asks for, as the detail
// kRetryAfterDetail (whole seconds); unchanged for other statuses and values.
Error asking_retry_after(Error error, long status, std::string_view retry_after);

// The Retry-After wait a failure carries, if any.
std::optional<std::chrono::seconds> retry_after_of(const ErrorWithCode& failure);

// Runs `factory()` (returning Result<T>) until it succeeds or `retries` retries after the first
// attempt have failed, waiting base_delay × n before retry n. Returns the first success or the
// last failure unchanged. A stop request ends a wait at once and returns the failure in hand.
template <class Factory>
auto escalating_retry(Factory&& factory, int retries, std::chrono::nanoseconds base_delay,
                      platform::runtime::StopToken stop = {}, const RetrySubject& subject = {})
    -> decltype(factory()) {
  int attempt = 0;
  while (true) {
    auto result = factory();
    if (result.ok() || attempt >= retries) return result;
    ++attempt;
    auto delay = base_delay * attempt;
    LOG_DEBUG(kUtilsLogTarget, "Failed with error: {}. Iteration: {}. Retrying in {}...",
              result.error().error.message(), attempt, platform::text::duration(delay));
    report_retry(subject, attempt, delay, result.error());
    if (!platform::runtime::cancellable_sleep(delay, stop)) return result;
  }
}

// How a job retries its failed attempts (the manifest fetch and each file alike). Without a
// window: the escalating schedule, 5 retries after waits of 1..5 × base_delay. With one
// ("--retryWindow"): every failure is retried until `window` has passed since the first one,
// each wait drawn at random from [0, min(cap, base_delay × 2^n)] before retry n (full jitter, so
// a fleet that failed together does not come back together), or, when the server answered 429
// or 503 with a Retry-After that fits in what is left of the window, that wait plus up to one
// base delay of spread. The last wait is cut to the window's end.
struct RetryRule {
  std::chrono::nanoseconds base_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds cap = std::chrono::seconds(30);
  std::optional<std::chrono::nanoseconds> window;
};

// The wait before retry `attempt` (1 for the first) of a windowed rule, drawn with `uniform`
// (in [0, 1)): [0, min(cap, base × 2^attempt)] in steps of a thousandth of the base delay.
std::chrono::nanoseconds backoff_wait(const RetryRule& rule, int attempt, double uniform);

struct RetryStep {
  std::chrono::nanoseconds wait;
  WaitReason reason;
};

// Whether a windowed rule retries after a failure `elapsed` after the first one, and how long it
// waits: nothing once the window is used up.
std::optional<RetryStep> next_retry(const RetryRule& rule, int attempt,
                                    std::chrono::nanoseconds elapsed,
                                    std::optional<std::chrono::seconds> retry_after,
                                    double uniform_backoff, double uniform_spread);

// Time and chance for windowed retries; tests give their own. Thread-safe.
class RetryClock {
 public:
  virtual ~RetryClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // False when `stop` ended the sleep.
  virtual bool sleep(std::chrono::nanoseconds d, platform::runtime::StopToken stop) = 0;
  // A number in [0, 1) from a source seeded once per process, so that the processes of a fleet
  // draw different waits.
  virtual double uniform() = 0;

  // The steady clock, the cancellable sleep and the process's random source.
  static RetryClock& real();
};

// `factory()` retried by `rule`: escalating_retry without a window (its count, waits and Debug
// line exactly), else until the window since the first failure is used up. The Debug line is
// the same with the wait taken; the retry record says why it is that long.
template <class Factory>
auto retry(Factory&& factory, const RetryRule& rule, platform::runtime::StopToken stop = {},
           const RetrySubject& subject = {}, RetryClock& clock = RetryClock::real())
    -> decltype(factory()) {
  if (!rule.window) return escalating_retry(factory, 5, rule.base_delay, std::move(stop), subject);
  std::optional<std::chrono::steady_clock::time_point> first_failure;
  int attempt = 0;
  while (true) {
    auto result = factory();
    if (result.ok()) return result;
    const auto now = clock.now();
    if (!first_failure) first_failure = now;
    const double backoff = clock.uniform();
    const double spread = clock.uniform();
    auto step = next_retry(rule, attempt + 1, now - *first_failure, retry_after_of(result.error()),
                           backoff, spread);
    if (!step) return result;
    ++attempt;
    LOG_DEBUG(kUtilsLogTarget, "Failed with error: {}. Iteration: {}. Retrying in {}...",
              result.error().error.message(), attempt, platform::text::duration(step->wait));
    report_retry(subject, attempt, step->wait, result.error(), step->reason);
    if (!clock.sleep(step->wait, stop)) return result;
  }
}

}  // namespace fileherd
