// The process-wide logger. Each record is one line on standard output, written with a single
// write(2): "<UTC time with ms> <LEVEL padded to 5> [<target>] <message>\n".
//
// Records more verbose than the installed level are discarded before their message is
// formatted: the LOG_* macros check the level first, so their arguments are never rendered.
// Thread-safe: any thread may log at any time.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fileherd::platform::log {

// Ordered from least to most verbose.
enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_word(Level level);  // "ERROR", "WARN", ...

// How records are written: the text line above, or one JSON object per line for programs that
// read standard output: {"time": "...Z", "level": "INFO", "target": "...", "message": "...",
// "event": "log", "schemaVersion": 1}, followed by the record's fields, if any. A message with
// line breaks stays on one line. The events and their fields are documented as a JSON Schema in
// docs/events.schema.json; kSchemaVersion changes only when a field changes meaning or goes.
enum class Format { Text, Json };
inline constexpr int kSchemaVersion = 1;

// Installs the logger at `max`; a second call is a fatal internal error (the process aborts).
void install(Level max, Format format = Format::Text);

// The installed format (Text before install).
Format format();

// Whether a record at `level` would be kept. False before install.
bool enabled(Level level);

// Writes one record (no level check; use the macros).
void write(Level level, std::string_view target, std::string_view message);

// Writes one record of `event` that also carries structured fields: `fields` is the text of JSON
// object members ("\"percent\": 42.5, ..."), appended to the record's object in the JSON format
// and left out of the text format, whose line stays exactly the plain record's.
void write_event(Level level, std::string_view target, std::string_view message,
                 std::string_view event, std::string_view fields);

// As write_event, for a record that only the JSON format has: the text format writes nothing.
void write_json_event(Level level, std::string_view target, std::string_view message,
                      std::string_view event, std::string_view fields);

// A JSON string literal of `text`; each ill-formed UTF-8 sequence becomes one U+FFFD, as
// text::to_valid_utf8 repairs it.
std::string json_string(std::string_view text);

// The JSON string literals of `items`, separated by ", " (the inside of an array), as the reports
// list an error's causes.
std::string json_string_list(std::span<const std::string> items);

// The JSON line for a record, line break included.
std::string format_json_line(Level level, std::string_view target, std::string_view message,
                             std::string_view event, std::string_view fields,
                             std::chrono::system_clock::time_point when);

// The full line for a record, line break included.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when, bool colour);

// The colour rule: CLICOLOR_FORCE set and not "0" forces colour; otherwise a set, non-empty
// NO_COLOR turns it off; otherwise colour is on exactly when CLICOLOR is not "0" and standard
// output is a terminal. Null pointers stand for unset variables.
bool colour_wanted(const char* clicolor_force, const char* no_color, const char* clicolor,
                   bool stdout_is_terminal);

// Tests: while a Capture lives, records at `max` or less verbose go to it instead of standard
// output (and the logger counts as installed at `max`, in `format`). One capture at a time.
struct Record {
  Level level;
  std::string target;
  std::string message;
  std::string fields;  // the structured fields' JSON members, empty for plain records
  std::string event = "log";
  bool json_only = false;  // a record the text format does not write
};

class Capture {
 public:
  explicit Capture(Level max = Level::Trace, Format format = Format::Text);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // The messages of the lines the text format writes (records only JSON has are left out), in
  // order: all of them, or those of one target.
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(std::string_view target) const;
  void append(Record record);

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;  // guarded by mutex_
};

}  // namespace fileherd::platform::log

#define FH_LOG(level, target, ...)                                                 \
  do {                                                                             \
    if (::fileherd::platform::log::enabled(level))                                 \
      ::fileherd::platform::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)

#define LOG_ERROR(target, ...) FH_LOG(::fileherd::platform::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) FH_LOG(::fileherd::platform::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) FH_LOG(::fileherd::platform::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) FH_LOG(::fileherd::platform::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) FH_LOG(::fileherd::platform::log::Level::Trace, target, __VA_ARGS__)
