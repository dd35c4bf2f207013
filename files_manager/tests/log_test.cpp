// The logger's text and JSON lines (platform/log).
#include "platform/log.hpp"

#include <gtest/gtest.h>

namespace fileherd::platform::log {
namespace {

// Pins the logger's output byte for byte, together with the colour decision and the records a
// Capture collects. The layout tests hand a fixed time point to the two formatters, so their
// results depend on no clock. The later tests send records through the macros and write functions
// while a Capture is alive, then read them back from it.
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
  // The level is padded to five characters inside the colour codes, so the reset follows the
  // padding blank. Unlike the JSON form, the text form keeps a line break in the message as it is.
  EXPECT_EQ(format_line(Level::Warn, "t", "multi\nline", when, true),
            "2026-03-01T09:15:02.481Z \x1b[33mWARN \x1b[0m [t] multi\nline\n");
  // The timestamp takes 24 characters and a blank follows, so the level starts at offset 25: five
  // bytes of colour code, then the five letters of DEBUG.
  EXPECT_EQ(format_line(Level::Debug, "t", "m", when, true).substr(25, 5 + 5), "\x1b[35mDEBUG");
}

TEST(LogTest, ColourDecisionTable) {
  struct Case {
    const char *force, *no_color, *clicolor;
    bool tty, expected;
  };
  // A force value other than "0" beats both no_color and a missing terminal. Force "0" counts as
  // unset, and so does an empty no_color. A clicolor of "0" turns colour off on a terminal, but
  // "1" does not turn it on without one.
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
  // The counter shows whether the argument was evaluated at all: Debug lies outside the capture's
  // Info level, so rendered must still be 0 after this line.
  LOG_DEBUG("t", "{}", count());
  LOG_INFO("t", "{}", count());
  EXPECT_EQ(rendered, 1);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"1"});
}

TEST(LogTest, JsonLineLayout) {
  using namespace std::chrono;
  sys_days day = year(2026) / March / 1;
  auto when =
      system_clock::time_point(day) + hours(9) + minutes(15) + seconds(2) + microseconds(481999);
  struct Case {
    Level level;
    std::string_view target, message, event, fields, expected;
  };
  // Extra fields are pasted in after schemaVersion behind a comma, and empty fields leave no comma
  // behind. The "b" after the truncated sequence stands in its own literal because the hex escape
  // would otherwise take it as another digit.
  const Case cases[] = {
      {Level::Info, "fileherd", "Installation type: Update", "log", "",
       R"({"time": "2026-03-01T09:15:02.481Z", "level": "INFO", "target": "fileherd", )"
       R"("message": "Installation type: Update", "event": "log", "schemaVersion": 1})"
       "\n"},
      // A message with line breaks stays on one line; quotes and controls are escaped.
      {Level::Error, "fileherd::task_runner", "Task error: a\n\nCaused by:\n    \"b\"\t\x01", "log",
       "",
       R"({"time": "2026-03-01T09:15:02.481Z", "level": "ERROR", )"
       R"("target": "fileherd::task_runner", )"
       R"("message": "Task error: a\n\nCaused by:\n    \"b\"\t\u0001", "event": "log", )"
       R"("schemaVersion": 1})"
       "\n"},
      // UTF-8 passes; bytes that are not UTF-8 become U+FFFD, so the line stays valid JSON.
      {Level::Warn, "t", "\xC2\xB5s \xFF\xC3", "log", "",
       R"({"time": "2026-03-01T09:15:02.481Z", "level": "WARN", "target": "t", )"
       "\"message\": \"\xC2\xB5s \xEF\xBF\xBD\xEF\xBF\xBD\", "
       R"("event": "log", "schemaVersion": 1})"
       "\n"},
      // A truncated sequence is one ill-formed sequence, and one U+FFFD, as text::to_valid_utf8
      // repairs it everywhere else.
      {Level::Warn, "t",
       "a\xE2\x82"
       "b",
       "log", "",
       R"({"time": "2026-03-01T09:15:02.481Z", "level": "WARN", "target": "t", )"
       "\"message\": \"a\xEF\xBF\xBD"
       "b\", "
       R"("event": "log", "schemaVersion": 1})"
       "\n"},
      {Level::Info, "fileherd::task_runner", "Install progress: 42.50%", "progress",
       R"("percent": 42.5)",
       R"({"time": "2026-03-01T09:15:02.481Z", "level": "INFO", )"
       R"("target": "fileherd::task_runner", "message": "Install progress: 42.50%", )"
       R"("event": "progress", "schemaVersion": 1, "percent": 42.5})"
       "\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_json_line(c.level, c.target, c.message, c.event, c.fields, when), c.expected)
        << c.message;
}

TEST(LogTest, RecordFieldsReachTheCaptureAndNotTheTextLine) {
  Capture capture(Level::Info);
  // The three write functions differ in what they leave in the record: an event with fields, an
  // event marked json_only, and the defaults "log" and no fields.
  write_event(Level::Info, "t", "m", "done", R"("result": "success")");
  write_json_event(Level::Info, "t", "n", "plan", "");
  write(Level::Info, "t", "o");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "m");
  EXPECT_EQ(records[0].event, "done");
  EXPECT_EQ(records[0].fields, R"("result": "success")");
  EXPECT_FALSE(records[0].json_only);
  EXPECT_EQ(records[1].event, "plan");
  EXPECT_TRUE(records[1].json_only);
  EXPECT_EQ(records[2].event, "log");
  EXPECT_EQ(records[2].fields, "");
}

}  // namespace
}  // namespace fileherd::platform::log
