// The command-line parser (CLI11) run so that nothing it throws gets out: both programs report a
// bad command line, and a request for help or the version, as one failure with a text. The
// parts of the front that need no parser are platform/command_line.hpp.
//
// Defined here rather than in a source file of its own: every translation unit that includes
// CLI11 carries its own copy of the header's static objects (over a megabyte of data in a
// sanitized build), so the parse runs in the one unit of each program that defines its options.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_line.hpp"

namespace fileherd::platform::cli {

// The long options of `app`, each with its two hyphens and whether it takes a value: what the
// pre-scan of a command line and its tip for a mistyped option know.
inline std::vector<command_line::KnownOption> known_options(const CLI::App& app) {
  std::vector<command_line::KnownOption> known;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames())
      known.push_back({"--" + name, option->get_items_expected_min() > 0});
  }
  return known;
}

// Parses `args` (in CLI11's order: the last argument first) into `app`. Nothing when the
// command line holds; else the text to report: the help or version text when asked for, the
// parser's message for anything it refused.
inline std::optional<std::string> parse(CLI::App& app, std::vector<std::string>& args) {
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    return app.help();
  } catch (const CLI::CallForAllHelp&) {
    return app.help("", CLI::AppFormatMode::All);
  } catch (const CLI::CallForVersion& e) {
    return e.what();
  } catch (const CLI::ParseError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

}  // namespace fileherd::platform::cli
