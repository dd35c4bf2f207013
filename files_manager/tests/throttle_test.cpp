// The shared download rate limit (platform/throttle).
#include "platform/throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "loopback_servers.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace fileherd::platform::throttle {
namespace {

using namespace std::chrono_literals;
using Clock = Throttle::Clock;

// At 1 MiB/s the bucket holds a tenth of a second: 104857.6 bytes.
TEST(ThrottleTest, DrawsWaitForTheDebtTheyLeave) {
  Throttle throttle(1024 * 1024);
  const Clock::time_point start = Clock::now();
  struct Case {
    std::chrono::nanoseconds at;  // since start
    std::uint64_t bytes;
    double expected_wait_ms;
  };
  const Case cases[] = {
      {0ns, 100'000, 0.0},            // within the full bucket
      {0ns, 100'000, 90.7349},        // 95142.4 bytes of debt at 1 MiB/s
      {0ns, 1024 * 1024, 1090.7349},  // queued behind the first debt
      // After long enough the bucket is full again, never fuller.
      {10s, 104'857, 0.0},
      {10s, 1, 0.0},
      {10s, 1024, 0.9766},
  };
  for (const Case& c : cases) {
    const double wait_ms =
        std::chrono::duration<double, std::milli>(throttle.take(c.bytes, start + c.at)).count();
    EXPECT_NEAR(wait_ms, c.expected_wait_ms, 0.01) << c.bytes << " at " << c.at.count();
  }
}

TEST(ThrottleTest, SmallRatesStillPassOneReadOfTheClient) {
  Throttle throttle(100);
  EXPECT_EQ(throttle.take(16 * 1024, Clock::now()), 0ns);
  EXPECT_GT(throttle.take(100, Clock::now()), 900ms);
}

TEST(ThrottleTest, AStopRequestEndsTheWait) {
  Throttle throttle(1024);
  runtime::StopSource source;
  ASSERT_TRUE(throttle.draw(16 * 1024, source.get_token()));
  bool drawn = true;
  auto waiter = runtime::spawn(
      [&](runtime::StopToken) { drawn = throttle.draw(10 * 1024 * 1024, source.get_token()); });
  std::this_thread::sleep_for(50ms);
  const auto asked = Clock::now();
  source.request_stop();
  EXPECT_FALSE(waiter.join().has_value());
  EXPECT_FALSE(drawn);
  EXPECT_LT(Clock::now() - asked, 2s);
}

// One limit for all transfers together: three parallel 256 KiB bodies at 1 MiB/s take at least
// the 0.75 s that 768 KiB need, minus the bucket's tenth of a second.
TEST(ThrottleTest, ParallelTransfersShareOneLimit) {
  fileherd::testing::HttpServer server;
  const std::string body(256 * 1024, 'b');
  server->Get("/body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.start();
  http::Options options;
  options.throttle = std::make_shared<Throttle>(1024 * 1024);

  const auto start = Clock::now();
  runtime::TaskSet<std::size_t> transfers;
  for (int i = 0; i < 3; ++i)
    transfers.spawn([&](runtime::StopToken stop) -> std::size_t {
      auto response = http::get_body(server.base() + "/body", options, stop);
      return response.ok() ? response->body.size() : 0;
    });
  while (transfers.size() > 0) {
    auto outcome = transfers.join_next();
    ASSERT_TRUE(outcome && outcome->ok());
    EXPECT_EQ(outcome->value(), body.size());
  }
  EXPECT_GE(Clock::now() - start, 600ms);
}

}  // namespace
}  // namespace fileherd::platform::throttle
