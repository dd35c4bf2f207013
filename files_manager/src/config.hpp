// The validated command line and the two directories derived from it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/log.hpp"

namespace fileherd::platform::http {
class Session;
}

namespace fileherd {

// Waits and trust settings that the command line never sets. The program always runs with
// these defaults; tests shorten the waits and trust a CA made for the test.
struct Tuning {
  std::chrono::nanoseconds retry_base_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  std::string ca_bundle;  // empty: the HTTP client's default trust store
  // The job's open connections, shared by every copy of the configuration so that the
  // transfers of one job reuse them; null: each transfer opens its own.
  std::shared_ptr<platform::http::Session> http_session;
};

struct Config {
  platform::log::Level log_level = platform::log::Level::Info;
  std::string game_files_endpoint;
  std::string game_version;  // as given, not trimmed; may carry a commit suffix
  std::string game_directory;
  std::string game_client_variant;
  std::filesystem::path install_directory;  // game_directory / game_client_variant
  std::filesystem::path temp_directory;     // install_directory / "temp"
  std::string patch_bin_path;
  bool verify = false;
  Tuning tuning;

  // Parses and validates `arguments` (program name first). Every failure has the code
  // ParsingArguments; help and version requests are failures whose cause is their text.
  static Result<Config> build(const std::vector<std::string>& arguments);
};

}  // namespace fileherd
