#include "platform/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/fs.hpp"

namespace fileherd::platform::log {
namespace {

std::atomic<int> g_max{0};  // 0: not installed
std::atomic<bool> g_colour{false};
std::atomic<Capture*> g_capture{nullptr};

// Each sequence stays in force until the reset that format_line appends after the level word.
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

// The order of the tests is the precedence: CLICOLOR_FORCE beats NO_COLOR, which beats CLICOLOR,
// and only then does the terminal decide. An empty NO_COLOR counts as unset, whereas an empty
// CLICOLOR_FORCE does force colour.
bool colour_wanted(const char* clicolor_force, const char* no_color, const char* clicolor,
                   bool stdout_is_terminal) {
  if (clicolor_force != nullptr && std::strcmp(clicolor_force, "0") != 0) return true;
  if (no_color != nullptr && no_color[0] != '\0') return false;
  if (clicolor != nullptr && std::strcmp(clicolor, "0") == 0) return false;
  return stdout_is_terminal;
}

void install(Level max) {
  int expected = 0;
  if (!g_max.compare_exchange_strong(expected, static_cast<int>(max))) {
    std::fputs("fatal: the logger is already installed\n", stderr);
    std::abort();
  }
  g_colour = colour_wanted(std::getenv("CLICOLOR_FORCE"), std::getenv("NO_COLOR"),
                           std::getenv("CLICOLOR"), ::isatty(STDOUT_FILENO) == 1);
}

bool enabled(Level level) {
  int max = g_max.load(std::memory_order_relaxed);
  return max != 0 && static_cast<int>(level) <= max;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when, bool colour) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<milliseconds>(when.time_since_epoch());  // truncates
  std::time_t secs = static_cast<std::time_t>(duration_cast<seconds>(since_epoch).count());
  if (since_epoch.count() < 0 && since_epoch % seconds(1) != milliseconds(0)) --secs;
  auto millis = static_cast<int>(((since_epoch.count() % 1000) + 1000) % 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string word = fmt::format("{:<5}", level_word(level));
  if (colour) word = fmt::format("{}{}\x1b[0m", colour_of(level), word);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {} [{}] {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, word,
                     target, message);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (Capture* capture = g_capture.load()) {
    capture->append(Record{level, std::string(target), std::string(message)});
    return;
  }
  // EPIPE and friends: the line is lost, the run goes on.
  (void)fs::write_all(
      STDOUT_FILENO,
      format_line(level, target, message, std::chrono::system_clock::now(), g_colour.load()));
}

Capture::Capture(Level max) {
  // Registered before the level is raised, so that records enabled by it already find the capture.
  g_capture.store(this);
  g_max.store(static_cast<int>(max));
}

Capture::~Capture() {
  g_capture.store(nullptr);
  // Goes back to "not installed", whatever level was set before, so install may be called again.
  g_max.store(0);
}

void Capture::append(Record record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// appending.
std::vector<Record> Capture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> Capture::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

std::vector<std::string> Capture::messages(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (r.target == target) out.push_back(r.message);
  return out;
}

}  // namespace fileherd::platform::log
