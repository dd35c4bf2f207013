// The command line of fileherd-publish, in fileherd's style: long camel-case options, mistakes
// named (an unknown option with the closest known one), help and version as the report's cause,
// status 10 for all of them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "failure.hpp"
#include "platform/command_line.hpp"
#include "platform/log.hpp"
#include "platform/minisign.hpp"
#include "release.hpp"

namespace fileherd::publish {

struct CommandLine {
  platform::log::Level log_level = platform::log::Level::Info;
  platform::log::Format log_format = platform::log::Format::Text;
  ReleaseOptions release;                // publishing (when `check` is empty)
  std::filesystem::path config_file;     // its bundles are in release.bundles once read
  std::filesystem::path check;           // SITE/V to check instead of publishing
  std::filesystem::path sign;            // SITE/V to sign (with release.signing_key) instead
  std::filesystem::path patch_bin_path;  // for the check: the patch applier
  // For the check: the key the documents' signatures must verify with; none: not checked.
  std::optional<platform::minisign::PublicKey> trusted_key;
};

// Parses `arguments` (program name first). Fails with ParsingArguments, or ConfigFile when the
// --config document cannot be read.
Step<CommandLine> parse_command_line(const std::vector<std::string>& arguments);

// The log format that `arguments` ask for, also when they fail to parse (the rule both programs
// share).
inline platform::log::Format requested_format(const std::vector<std::string>& arguments) {
  return platform::command_line::requested_log_format(arguments);
}

// Reads the configuration document: {"bundles": ["QLMClient.app", ...]}, the folders (relative
// to the build folder) that travel as one archive each. Fails with ConfigFile.
Step<std::vector<std::string>> read_config(const std::filesystem::path& path);

}  // namespace fileherd::publish
