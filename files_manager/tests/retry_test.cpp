// The retry rule: the escalating schedule as it always was, and the retry window's jittered
// backoff, Retry-After and end, on a clock of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "utils.hpp"

namespace fileherd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace log = platform::log;

// Time passes only when the retry sleeps (or the test says); draws come from a list.
class TestClock : public RetryClock {
 public:
  // Draws are handed out in list order and start again at the front when used up, so a list of one
  // value gives that value every time.
  explicit TestClock(std::vector<double> draws) : draws_(std::move(draws)) {}
  std::chrono::steady_clock::time_point now() override { return start_ + elapsed_; }
  // The wait is recorded and the time moved on even when a stop is already requested; only the
  // return value tells the retry to end. WindowEndsAtAStopRequestWithTheFailureInHand counts on
  // this to see one wait.
  bool sleep(std::chrono::nanoseconds d, platform::runtime::StopToken stop) override {
    waits.push_back(d);
    elapsed_ += d;
    return !stop.stop_requested();
  }
  // The empty check comes first because the remainder by a size of zero is undefined.
  double uniform() override { return draws_.empty() ? 0.5 : draws_[next_++ % draws_.size()]; }
  void pass(std::chrono::nanoseconds d) { elapsed_ += d; }
  std::chrono::nanoseconds elapsed() const { return elapsed_; }

  std::vector<std::chrono::nanoseconds> waits;

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::nanoseconds elapsed_{};
  std::vector<double> draws_;
  std::size_t next_ = 0;
};

// Builds the error the retried calls return. The server's delay, in seconds, travels as a detail
// and not in the message, so the logged text is the same with or without it.
ErrorWithCode failure(std::optional<std::uint64_t> retry_after = std::nullopt) {
  Error error("Failed to fetch manifest. Status: 503");
  if (retry_after) error = std::move(error).detail(std::string(kRetryAfterDetail), *retry_after);
  return with_code(ErrorCode::RemoteManifestFetch, std::move(error));
}

RetryRule windowed(std::chrono::nanoseconds window) {
  return RetryRule{.base_delay = 1s, .cap = 30s, .window = window};
}

// The ceiling is 2^attempt seconds, at most 30 s, and the draw picks a point under it: attempt 2
// with 0.25 gives a quarter of 4 s, which is 1 s. Attempt 1000 checks that the cap holds where the
// power itself would overflow an integer count.
TEST(RetryBackoff, FullJitterUnderTwoToTheAttemptSecondsCappedAtThirty) {
  struct Case {
    int attempt;
    double uniform;
    std::chrono::nanoseconds expected;
  };
  const RetryRule rule = windowed(300s);
  // The results fit a draw among whole milliseconds with the ceiling included, not plain rounding.
  // For attempt 1 there are 2001 values from 0 to 2000: 0.1234 * 2001 is 246.9 and gives 246 ms,
  // while 0.9999999 * 2001 is just under 2001 and still reaches 2000 ms.
  for (const Case& c :
       {Case{1, 0.0, 0s}, Case{1, 0.5, 1s}, Case{1, 0.9999999, 2s}, Case{2, 0.25, 1s},
        Case{3, 0.5, 4s}, Case{4, 0.9999999, 16s}, Case{5, 0.9999999, 30s},  // 32 s, capped
        Case{40, 0.5, 15s}, Case{1000, 0.9999999, 30s},
        Case{1, 0.1234, 246ms}})  // in steps of a millisecond
    EXPECT_EQ(backoff_wait(rule, c.attempt, c.uniform), c.expected)
        << "attempt " << c.attempt << ", draw " << c.uniform;
}

// A Retry-After is taken only if it fits in what is left of the window. At 10 s of 60 s, 20 s
// fits; at 50 s only 10 s are left, so the backoff is used instead.
TEST(RetryBackoff, NextRetryWithinTheWindow) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds elapsed;
    std::optional<std::chrono::seconds> retry_after;
    std::optional<std::chrono::nanoseconds> wait;  // none: give up
    WaitReason reason;
  };
  const RetryRule rule = windowed(60s);
  const Case cases[] = {
      {"backoff", 10s, std::nullopt, 1s, WaitReason::Backoff},
      {"retry-after that fits, spread by half a second", 10s, 20s, 20500ms, WaitReason::RetryAfter},
      {"retry-after that does not fit: backoff", 50s, 20s, 1s, WaitReason::Backoff},
      {"retry-after of nothing", 10s, 0s, 500ms, WaitReason::RetryAfter},
      {"last wait cut to the window's end", 59500ms, std::nullopt, 500ms, WaitReason::Backoff},
      {"window used up", 60s, std::nullopt, std::nullopt, WaitReason::Backoff},
      {"window long past", 90s, 1s, std::nullopt, WaitReason::Backoff},
  };
  for (const Case& c : cases) {
    // Both draws are 0.5. The backoff of attempt 1 is then half of 2 s, and the spread added to a
    // Retry-After is half a second, so 20 s becomes 20.5 s and 0 s becomes 500 ms.
    auto step = next_retry(rule, 1, c.elapsed, c.retry_after, 0.5, 0.5);
    ASSERT_EQ(step.has_value(), c.wait.has_value()) << c.name;
    // When the step is to give up there is no reason to compare, so the reason in those rows is
    // only a filler.
    if (!step) continue;
    EXPECT_EQ(step->wait, *c.wait) << c.name;
    EXPECT_EQ(step->reason, c.reason) << c.name;
  }
  EXPECT_EQ(next_retry(RetryRule{}, 1, 0s, std::nullopt, 0.5, 0.5), std::nullopt)
      << "no window, no windowed step";
}

// Without a window the wait grows by one base delay per failure, 1 ms to 5 ms here, and the sixth
// failure is returned. These short sleeps really happen, since this path does not use the test's
// clock to wait.
TEST(Retry, WithoutAWindowTheEscalatingScheduleStaysExactly) {
  log::Capture capture(log::Level::Debug);
  TestClock clock({0.9});
  int attempts = 0;
  auto result = retry(
      [&]() -> Result<int> {
        ++attempts;
        return failure(20);  // a Retry-After changes nothing without a window
      },
      RetryRule{.base_delay = 1ms, .cap = 30s, .window = std::nullopt}, {}, {}, clock);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(attempts, 6);
  EXPECT_TRUE(clock.waits.empty()) << "the schedule sleeps on the runtime's timer";
  std::vector<std::string> expected;
  for (int i = 1; i <= 5; ++i)
    expected.push_back("Failed with error: Failed to fetch manifest. Status: 503. Iteration: " +
                       std::to_string(i) + ". Retrying in " + std::to_string(i) + "ms...");
  EXPECT_EQ(capture.messages(kUtilsLogTarget), expected);
  // Other records may be captured too, so only retry events are examined. The waitReason field
  // belongs to the windowed path and must not appear here.
  for (const log::Record& record : capture.records()) {
    if (record.event != "retry") continue;
    EXPECT_THAT(record.fields, ::testing::Not(HasSubstr("waitReason"))) << record.fields;
  }
}

// With a window the number of attempts is not limited to six; only the time used ends the retries.
TEST(Retry, WindowRetriesPastFiveUntilItIsUsedUpWithTheRealWaitsInTheDebugLine) {
  log::Capture capture(log::Level::Debug);
  // Draws near the top of each range: 2, 4, 8, 16 s, then 30 s (the cap) until the window's end.
  TestClock clock({0.9999999});
  // Attempts outnumber waits by one, since the last failure is returned without another sleep.
  int attempts = 0;
  auto result = retry(
      [&]() -> Result<int> {
        ++attempts;
        clock.pass(100ms);  // each attempt takes a little time, which counts against the window
        return failure();
      },
      windowed(100s), {}, RetrySubject{.what = "manifest", .url = "http://cdn/v/M.json"}, clock);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().error.message(), "Failed to fetch manifest. Status: 503");
  // First failure at 0.1 s; waits 2+4+8+16+30 = 60 s, then the rest of the window, cut short.
  ASSERT_EQ(clock.waits.size(), 7u);
  EXPECT_THAT(std::vector(clock.waits.begin(), clock.waits.begin() + 6),
              ElementsAre(2s, 4s, 8s, 16s, 30s, 30s));
  // The window is counted from the first failure, not from the first call. By the seventh failure
  // the six earlier waits have taken 90 s and the six attempts after the first 0.6 s, which leaves
  // 9.4 s of the 100 s.
  EXPECT_EQ(clock.waits[6], 100s - (90s + 600ms)) << "the last wait ends with the window";
  // The eighth attempt starts just as the window ends and fails 0.1 s past it, so no further wait
  // is offered.
  EXPECT_EQ(attempts, 8);
  const auto lines = capture.messages(kUtilsLogTarget);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            "Failed with error: Failed to fetch manifest. Status: 503. Iteration: 1. Retrying in "
            "2s...");
  EXPECT_EQ(lines[6],
            "Failed with error: Failed to fetch manifest. Status: 503. Iteration: 7. Retrying in "
            "9.4s...");
  std::vector<std::string> records;
  for (const log::Record& record : capture.records())
    if (record.event == "retry") records.push_back(record.fields);
  ASSERT_EQ(records.size(), 7u);
  // The record carries the wait really taken, after jitter and cutting, in seconds with six
  // decimals.
  EXPECT_THAT(records[0], HasSubstr(R"("attempt": 1, "waitSeconds": 2.000000)"));
  EXPECT_THAT(records[6], HasSubstr(R"("attempt": 7, "waitSeconds": 9.400000)"));
  EXPECT_THAT(records[6], HasSubstr(R"("waitReason": "backoff")"));
}

TEST(Retry, WindowHonoursRetryAfterThatFitsAndSucceedsWhenTheServerIsBack) {
  log::Capture capture(log::Level::Debug);
  // With a draw of zero a backoff lasts no time and a Retry-After gets no spread, so a wait of
  // exactly 20 s can only come from the server's value.
  TestClock clock({0.0});  // backoff draws of nothing, spreads of nothing
  int attempts = 0;
  auto result = retry(
      [&]() -> Result<int> {
        ++attempts;
        if (attempts == 1) return failure(20);   // fits in the window
        if (attempts == 2) return failure(500);  // does not: the backoff instead
        if (attempts == 3) return failure();
        return 7;
      },
      windowed(300s), {}, {}, clock);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 7);
  // The first failure asks for 20 s, which fits in 300 s. The second asks for 500 s, which does
  // not, and the third asks for nothing; both fall back to a backoff of 0 s.
  EXPECT_THAT(clock.waits, ElementsAre(20s, 0s, 0s));
  std::vector<std::string> reasons;
  for (const log::Record& record : capture.records())
    if (record.event == "retry")
      reasons.push_back(record.fields.find(R"("waitReason": "retryAfter")") != std::string::npos
                            ? "retryAfter"
                            : "backoff");
  EXPECT_THAT(reasons, ElementsAre("retryAfter", "backoff", "backoff"));
}

// A stop requested beforehand does not prevent the first attempt. It is noticed in the sleep after
// the failure, hence one attempt and one recorded wait.
TEST(Retry, WindowEndsAtAStopRequestWithTheFailureInHand) {
  TestClock clock({0.5});
  platform::runtime::StopSource source;
  source.request_stop();
  int attempts = 0;
  auto result = retry(
      [&]() -> Result<int> {
        ++attempts;
        return failure();
      },
      windowed(300s), source.get_token(), {}, clock);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(clock.waits.size(), 1u);
}

TEST(Retry, TheProcessDrawsWaitsThatDiffer) {
  // One source for the process: draws in [0, 1) that are not all the same, so lanes of one
  // process do not wait alike either.
  std::vector<double> draws;
  for (int i = 0; i < 64; ++i) draws.push_back(RetryClock::real().uniform());
  for (double d : draws) {
    EXPECT_GE(d, 0.0);
    EXPECT_LT(d, 1.0);
  }
  // std::unique removes only neighbouring repeats, so the draws must be sorted first. The bound
  // leaves room for up to three repeats among the 64 draws.
  std::sort(draws.begin(), draws.end());
  EXPECT_GT(std::unique(draws.begin(), draws.end()) - draws.begin(), 60);
}

}  // namespace
}  // namespace fileherd
