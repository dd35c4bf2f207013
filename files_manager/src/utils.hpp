// Small helpers shared by the modules: the escalating retry and leading-slash trimming.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace fileherd {

inline constexpr std::string_view kUtilsLogTarget = "fileherd::utils";

// a + b for non-negative sizes; a sum that would overflow stays at the largest value.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return b > kMax - a ? kMax : a + b;
}

// `text` without its leading "/" characters; anything else unchanged.
std::string trim_abs_path(std::string_view text);

// Runs `factory()` (returning Result<T>) until it succeeds or `retries` retries after the first
// attempt have failed, waiting base_delay × n before retry n. Returns the first success or the
// last failure unchanged. A stop request ends a wait at once and returns the failure in hand.
template <class Factory>
auto escalating_retry(Factory&& factory, int retries, std::chrono::nanoseconds base_delay,
                      platform::runtime::StopToken stop = {}) -> decltype(factory()) {
  int attempt = 0;
  while (true) {
    auto result = factory();
    if (result.ok() || attempt >= retries) return result;
    ++attempt;
    auto delay = base_delay * attempt;
    LOG_DEBUG(kUtilsLogTarget, "Failed with error: {}. Iteration: {}. Retrying in {}...",
              result.error().error.message(), attempt, platform::text::duration(delay));
    if (!platform::runtime::cancellable_sleep(delay, stop)) return result;
  }
}

}  // namespace fileherd
