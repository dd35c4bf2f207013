// The process-wide logger: text and JSON lines, one write(2) each.
#include "platform/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace fileherd::platform::log {
namespace {

std::atomic<int> g_max{0};  // 0: not installed
std::atomic<bool> g_colour{false};
std::atomic<Capture*> g_capture{nullptr};
std::atomic<Format> g_format{Format::Text};

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[36m";
    case Level::Debug:
      return "\x1b[35m";
    case Level::Trace:
      return "\x1b[39m";
  }
  return "";
}

}  // namespace

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "";
}

bool colour_wanted(const char* clicolor_force, const char* no_color, const char* clicolor,
                   bool stdout_is_terminal) {
  if (clicolor_force != nullptr && std::strcmp(clicolor_force, "0") != 0) return true;
  if (no_color != nullptr && no_color[0] != '\0') return false;
  if (clicolor != nullptr && std::strcmp(clicolor, "0") == 0) return false;
  return stdout_is_terminal;
}

void install(Level max, Format format) {
  int expected = 0;
  if (!g_max.compare_exchange_strong(expected, static_cast<int>(max))) {
    std::fputs("fatal: the logger is already installed\n", stderr);
    std::abort();
  }
  g_format = format;
  g_colour = colour_wanted(std::getenv("CLICOLOR_FORCE"), std::getenv("NO_COLOR"),
                           std::getenv("CLICOLOR"), ::isatty(STDOUT_FILENO) == 1);
}

bool enabled(Level level) {
  int max = g_max.load(std::memory_order_relaxed);
  return max != 0 && static_cast<int>(level) <= max;
}

Format format() { return g_format.load(); }

namespace {

// "2026-03-01T09:15:02.481Z": milliseconds truncated, not rounded.
std::string timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<milliseconds>(when.time_since_epoch());  // truncates
  std::time_t secs = static_cast<std::time_t>(duration_cast<seconds>(since_epoch).count());
  if (since_epoch.count() < 0 && since_epoch % seconds(1) != milliseconds(0)) --secs;
  auto millis = static_cast<int>(((since_epoch.count() % 1000) + 1000) % 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

}  // namespace

std::string json_string_list(std::span<const std::string> items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += json_string(item);
  }
  return out;
}

std::string json_string(std::string_view text) {
  // The one repair of text that is not UTF-8: each ill-formed sequence becomes one U+FFFD.
  std::string out;
  json::append_escaped(out, text::to_valid_utf8(text));
  return out;
}

std::string format_json_line(Level level, std::string_view target, std::string_view message,
                             std::string_view event, std::string_view fields,
                             std::chrono::system_clock::time_point when) {
  std::string line =
      fmt::format(R"({{"time": "{}", "level": "{}", "target": {}, "message": {}, "event": {}, )"
                  R"("schemaVersion": {})",
                  timestamp(when), level_word(level), json_string(target), json_string(message),
                  json_string(event), kSchemaVersion);
  if (!fields.empty()) {
    line += ", ";
    line += fields;
  }
  line += "}\n";
  return line;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when, bool colour) {
  std::string word = fmt::format("{:<5}", level_word(level));
  if (colour) word = fmt::format("{}{}\x1b[0m", colour_of(level), word);
  return fmt::format("{} {} [{}] {}\n", timestamp(when), word, target, message);
}

namespace {

void emit(Level level, std::string_view target, std::string_view message, std::string_view event,
          std::string_view fields, bool json_only) {
  if (Capture* capture = g_capture.load()) {
    capture->append(Record{level, std::string(target), std::string(message), std::string(fields),
                           std::string(event), json_only});
    return;
  }
  const bool json = g_format.load() == Format::Json;
  if (json_only && !json) return;
  const auto now = std::chrono::system_clock::now();
  // EPIPE and friends: the line is lost, the run goes on.
  (void)fs::write_all(STDOUT_FILENO,
                      json ? format_json_line(level, target, message, event, fields, now)
                           : format_line(level, target, message, now, g_colour.load()));
}

}  // namespace

void write_event(Level level, std::string_view target, std::string_view message,
                 std::string_view event, std::string_view fields) {
  emit(level, target, message, event, fields, false);
}

void write_json_event(Level level, std::string_view target, std::string_view message,
                      std::string_view event, std::string_view fields) {
  emit(level, target, message, event, fields, true);
}

void write(Level level, std::string_view target, std::string_view message) {
  emit(level, target, message, "log", {}, false);
}

Capture::Capture(Level max, Format format) {
  g_capture.store(this);
  g_max.store(static_cast<int>(max));
  g_format.store(format);
}

Capture::~Capture() {
  g_capture.store(nullptr);
  g_max.store(0);
  g_format.store(Format::Text);
}

void Capture::append(Record record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> Capture::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (!r.json_only) out.push_back(r.message);
  return out;
}

std::vector<std::string> Capture::messages(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (r.target == target && !r.json_only) out.push_back(r.message);
  return out;
}

}  // namespace fileherd::platform::log
