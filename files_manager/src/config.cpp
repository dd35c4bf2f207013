#include "config.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>

#include "platform/text.hpp"
#include "platform/url.hpp"

namespace fileherd {
namespace {

constexpr const char* kLevelNames[] = {"trace", "debug", "info", "warn", "error"};

std::string ascii_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

platform::log::Level level_from_name(const std::string& name) {
  using platform::log::Level;
  std::string lower = ascii_lower(name);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return Level::Info;
}

ErrorWithCode parse_failure(std::string cause) {
  return with_code(
      ErrorCode::ParsingArguments,
      Error::with_context("Failed to parse command line arguments", Error(std::move(cause))));
}

ErrorWithCode validation_failure(std::string_view option, std::string_view value) {
  return with_code(ErrorCode::ParsingArguments,
                   Error::with_context(fmt::format("Failed to validate {}", option),
                                       Error(fmt::format("Invalid {}: {}", option, value))));
}

}  // namespace

Result<Config> Config::build(const std::vector<std::string>& arguments) {
  CLI::App app("Manage Quillmere files", "Quillmere Files Manager");
  app.set_version_flag("--version", "Quillmere Files Manager 1.0", "Print the version and exit");
  app.set_help_flag("--help", "Print this help message and exit");
  app.footer(
      "Installs, updates, repairs or verifies the game files of one client variant.\n"
      "  --gameFilesEndpoint  absolute URL; a version's files are under <endpoint>/<gameVersion>/\n"
      "  --gameVersion        the wanted version; may end in a commit suffix such as _a1b2c3d\n"
      "  --gameDirectory      absolute path; holds manifest.json, the record of installed "
      "versions\n"
      "  --gameClientVariant  files are installed in <gameDirectory>/<gameClientVariant>\n"
      "  --patchBinPath       absolute path of an HDiffPatch patch applier (run as: old patch out "
      "-f)\n"
      "  --verify             only check the files: exit 0 when complete, 70 when files are "
      "missing\n"
      "Exit status: 0 on success, otherwise the error code (10 bad command line, 20-23 local\n"
      "manifest, 30-31 remote manifest, 40 disk space, 50-53 installing a file, 70 verify found\n"
      "files to download, 100 internal task failure).");

  std::string endpoint, version, directory, variant, patch_bin, level = "info";
  bool verify = false;
  app.add_option("--gameFilesEndpoint", endpoint, "The endpoint for game files")->required();
  app.add_option("--gameVersion", version, "The game version")->required();
  app.add_option("--gameDirectory", directory, "The game directory")->required();
  app.add_option("--gameClientVariant", variant, "Game client variant")->required();
  app.add_option("--patchBinPath", patch_bin, "Path to the patch binary")->required();
  app.add_flag("--verify", verify,
               "Whether execute in files verify mode - will perform only files consistency check");
  app.add_option("--logLevel", level, "Sets the log level (trace, debug, info, warn, error)")
      ->check(CLI::IsMember(
          {kLevelNames[0], kLevelNames[1], kLevelNames[2], kLevelNames[3], kLevelNames[4]},
          CLI::ignore_case))
      ->default_str("info");

  std::vector<std::string> args;
  if (arguments.size() > 1) args.assign(arguments.rbegin(), arguments.rend() - 1);
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    return parse_failure(app.help());
  } catch (const CLI::CallForAllHelp&) {
    return parse_failure(app.help("", CLI::AppFormatMode::All));
  } catch (const CLI::CallForVersion& e) {
    return parse_failure(e.what());
  } catch (const CLI::ParseError& e) {
    return parse_failure(e.what());
  } catch (const std::exception& e) {
    return parse_failure(e.what());
  }

  Config config;
  config.log_level = level_from_name(level);
  config.game_files_endpoint = endpoint;
  config.game_version = version;
  config.game_directory = directory;
  config.game_client_variant = variant;
  config.install_directory = std::filesystem::path(directory) / variant;
  config.temp_directory = config.install_directory / "temp";
  config.patch_bin_path = patch_bin;
  config.verify = verify;

  if (!platform::url::is_absolute_url(endpoint))
    return validation_failure("gameFilesEndpoint", endpoint);
  if (platform::text::trim_unicode_whitespace(version).empty())
    return validation_failure("gameVersion", version);
  if (directory.empty() || directory.front() != '/')
    return validation_failure("gameDirectory", directory);
  if (patch_bin.empty() || patch_bin.front() != '/')
    return validation_failure("patchBinPath", patch_bin);
  return config;
}

}  // namespace fileherd
