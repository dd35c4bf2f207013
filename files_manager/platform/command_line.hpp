// The command-line front both programs share: the names of the log levels and formats, the format
// a command line asks for before it is parsed, and the tip for a mistyped option.
//
// Free of the parser itself (platform/cli.hpp holds what touches CLI11), so that these pure parts
// compile once and are tested with plain tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace fileherd::platform::command_line {

// The values "--logLevel" takes, in order of rising severity (either case).
inline constexpr const char* kLevelNames[] = {"trace", "debug", "info", "warn", "error"};

// The level that a name of kLevelNames gives, in any case; Info for any other text.
log::Level level_from_name(std::string_view name);

// Json for "json" in any case; Text for any other text.
log::Format format_from_name(std::string_view name);

// The log format that `arguments` (program name first) ask for with "--logFormat" or
// "--logFormat=", also when they fail to parse, so that the report of a bad command line takes
// the form its reader expects. The last valid value wins; Text when there is none.
log::Format requested_log_format(const std::vector<std::string>& arguments);

// An option a program knows, as the pre-scan of its arguments sees it.
struct KnownOption {
  std::string name;  // with its two hyphens
  bool takes_value = false;
};

// The known option a mistyped `name` most likely meant: the nearest by caseless edit distance
// when it is close enough (at most 2, or a third of the option's length), else the one option
// that `name` begins (a shortened name of at least three letters). None when nothing fits or the
// shortened name is ambiguous.
std::optional<std::string> similar_option(std::string_view name,
                                          const std::vector<KnownOption>& known);

// "unexpected argument '<name>' found", with "\n  tip: a similar argument exists: '<option>'"
// when similar_option finds one: the cause both programs report for an unknown option.
std::string unknown_option_text(std::string_view name, const std::vector<KnownOption>& known);

}  // namespace fileherd::platform::command_line
