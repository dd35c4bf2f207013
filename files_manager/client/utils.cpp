// The escalating retry and the small path and size helpers.
#include "utils.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "events.hpp"
#include "platform/http.hpp"

namespace fileherd {

std::string_view wait_reason_name(WaitReason reason) {
  switch (reason) {
    case WaitReason::Backoff:
      return "backoff";
    case WaitReason::RetryAfter:
      return "retryAfter";
  }
  return "backoff";
}

void report_retry(const RetrySubject& subject, int attempt, std::chrono::nanoseconds wait,
                  const ErrorWithCode& failure, std::optional<WaitReason> reason) {
  using platform::log::Level;
  if (!platform::log::enabled(Level::Info)) return;
  const double seconds = std::chrono::duration<double>(wait).count();
  events::Fields fields;
  fields.text("subject", subject.what.empty() ? "operation" : subject.what);
  if (!subject.url.empty()) fields.text("url", subject.url);
  if (!subject.path.empty()) fields.text("path", subject.path);
  if (!subject.destination.empty()) fields.text("destination", subject.destination);
  fields.number("attempt", static_cast<std::uint64_t>(attempt))
      .real("waitSeconds", seconds)
      .text("reason", failure.error.message());
  if (reason) fields.text("waitReason", wait_reason_name(*reason));
  fields.raw("error", "{" + failure.json_fields() + "}");
  platform::log::write_json_event(
      Level::Info, kUtilsLogTarget,
      fmt::format("Retry {} in {}: {}", attempt, platform::text::duration(wait),
                  failure.error.message()),
      "retry", fields.str());
}

Error asking_retry_after(Error error, long status, std::string_view retry_after) {
  if (status != 429 && status != 503) return error;
  auto delay = platform::http::retry_after_delay(retry_after, std::chrono::system_clock::now());
  if (!delay) return error;
  return std::move(error).detail(std::string(kRetryAfterDetail),
                                 static_cast<std::uint64_t>(delay->count()));
}

std::optional<std::chrono::seconds> retry_after_of(const ErrorWithCode& failure) {
  for (const Error::Detail& detail : failure.error.details())
    if (detail.key == kRetryAfterDetail && detail.number)
      return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*detail.number));
  return std::nullopt;
}

std::chrono::nanoseconds backoff_wait(const RetryRule& rule, int attempt, double uniform) {
  // base × 2^attempt, without overflow: past the cap it is the cap.
  std::chrono::nanoseconds bound = rule.base_delay;
  for (int i = 0; i < attempt && bound < rule.cap; ++i) bound *= 2;
  bound = std::min(bound, rule.cap);
  const auto step = std::max<std::chrono::nanoseconds::rep>(1, rule.base_delay.count() / 1000);
  const auto steps = bound.count() / step;
  auto drawn = static_cast<std::chrono::nanoseconds::rep>(std::clamp(uniform, 0.0, 1.0) *
                                                          static_cast<double>(steps + 1));
  return std::chrono::nanoseconds(std::min(drawn, steps) * step);
}

std::optional<RetryStep> next_retry(const RetryRule& rule, int attempt,
                                    std::chrono::nanoseconds elapsed,
                                    std::optional<std::chrono::seconds> retry_after,
                                    double uniform_backoff, double uniform_spread) {
  if (!rule.window || elapsed >= *rule.window) return std::nullopt;
  const std::chrono::nanoseconds left = *rule.window - elapsed;
  RetryStep step{backoff_wait(rule, attempt, uniform_backoff), WaitReason::Backoff};
  // The server's word, where it leaves time for the retry: spread by up to one base delay, since
  // a whole fleet told the same date would otherwise come back in the same instant.
  if (retry_after && *retry_after <= left) {
    const auto spread = std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(
        std::clamp(uniform_spread, 0.0, 1.0) * static_cast<double>(rule.base_delay.count())));
    step = RetryStep{*retry_after + spread, WaitReason::RetryAfter};
  }
  step.wait = std::min(step.wait, left);
  return step;
}

namespace {

class RealRetryClock final : public RetryClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep(std::chrono::nanoseconds d, platform::runtime::StopToken stop) override {
    return platform::runtime::cancellable_sleep(d, std::move(stop));
  }
  double uniform() override {
    std::lock_guard lock(mutex_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_{seed()};  // guarded by mutex_

  // The system's entropy, with the process id and the time mixed in should it be weak.
  static std::uint64_t seed() {
    std::random_device device;
    std::uint64_t value = (std::uint64_t{device()} << 32) ^ device();
    value ^= static_cast<std::uint64_t>(::getpid()) << 17;
    value ^=
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return value;
  }
};

}  // namespace

RetryClock& RetryClock::real() {
  static RealRetryClock clock;
  return clock;
}

std::string trim_abs_path(std::string_view text) {
  std::size_t first = text.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first));
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t end = path.find('/');
    const std::string_view part = path.substr(0, end);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return parts;
}

}  // namespace fileherd
