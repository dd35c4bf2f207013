// Small helpers shared by the modules: the escalating retry, leading-slash trimming, the path
// splitter and the saturating sum of sizes.
#pragma once

#include <chrono>
#include <cstdint>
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

// The JSON-only record of one failed attempt that will be retried: the subject, the attempt
// number (1 for the first retry), the wait before it and the failure.
void report_retry(const RetrySubject& subject, int attempt, std::chrono::nanoseconds wait,
                  const ErrorWithCode& failure);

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

}  // namespace fileherd
