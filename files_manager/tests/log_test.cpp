#include "platform/log.hpp"

#include <gtest/gtest.h>

namespace fileherd::platform::log {
namespace {

TEST(LogTest, LineLayout) {
  using namespace std::chrono;
  // 2026-03-01T09:15:02.481999Z: milliseconds are truncated, not rounded.
  sys_days day = year(2026) / March / 1;
  auto when =
      system_clock::time_point(day) + hours(9) + minutes(15) + seconds(2) + microseconds(481999);
  EXPECT_EQ(format_line(Level::Info, "fileherd", "Installation type: Update", when, false),
            "2026-03-01T09:15:02.481Z INFO  [fileherd] Installation type: Update\n");
  EXPECT_EQ(format_line(Level::Error, "fileherd::game", "x", when, false),
            "2026-03-01T09:15:02.481Z ERROR [fileherd::game] x\n");
  EXPECT_EQ(format_line(Level::Warn, "t", "multi\nline", when, true),
            "2026-03-01T09:15:02.481Z \x1b[33mWARN \x1b[0m [t] multi\nline\n");
  EXPECT_EQ(format_line(Level::Debug, "t", "m", when, true).substr(25, 5 + 5), "\x1b[35mDEBUG");
}

TEST(LogTest, ColourDecisionTable) {
  struct Case {
    const char *force, *no_color, *clicolor;
    bool tty, expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false, false}, {nullptr, nullptr, nullptr, true, true},
      {"1", nullptr, nullptr, false, true},      {"0", nullptr, nullptr, true, true},
      {"0", nullptr, nullptr, false, false},     {"1", "1", nullptr, false, true},
      {nullptr, "1", nullptr, true, false},      {nullptr, "", nullptr, true, true},
      {nullptr, nullptr, "0", true, false},      {nullptr, nullptr, "1", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(colour_wanted(c.force, c.no_color, c.clicolor, c.tty), c.expected)
        << (c.force ? c.force : "-") << " " << (c.no_color ? c.no_color : "-") << " "
        << (c.clicolor ? c.clicolor : "-") << " " << c.tty;
}

TEST(LogTest, RecordsAboveTheLevelAreNotFormatted) {
  Capture capture(Level::Info);
  int rendered = 0;
  auto count = [&rendered] {
    ++rendered;
    return 1;
  };
  LOG_DEBUG("t", "{}", count());
  LOG_INFO("t", "{}", count());
  EXPECT_EQ(rendered, 1);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace fileherd::platform::log
