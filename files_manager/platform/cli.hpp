// The command-line parser (CLI11) run so that nothing it throws gets out: both programs report a
// bad command line, and a request for help or the version, as one failure with a text.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

namespace fileherd::platform::cli {

// Parses `args` (in CLI11's order: the last argument first) into `app`. Nothing when the
// command line holds; else the text to report: the help or version text when asked for, the
// parser's message for anything it refused.
std::optional<std::string> parse(CLI::App& app, std::vector<std::string>& args);

}  // namespace fileherd::platform::cli
