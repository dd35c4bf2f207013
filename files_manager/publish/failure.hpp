// How a publishing run fails: a code that is also the exit status, and the error chain.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/report.hpp"

namespace fileherd::publish {

using platform::Error;
using platform::Result;
using platform::Status;

// The exit statuses of fileherd-publish (documented in the README).
enum class Code : int {
  ParsingArguments = 10,  // bad command line; also --help and --version
  ConfigFile = 11,        // the --config file cannot be read or is not the expected document
  SigningKey = 12,        // the --signingKey cannot be opened (unreadable, not a key, password)
  BuildDirectory = 20,    // the build folder cannot be published as it is
  PreviousVersion = 21,   // a --previousVersion is not published in the output folder
  VersionExists = 30,     // the version is already published (and --replace was not given)
  Write = 40,             // writing the release failed (disk full, permissions, ...)
  CheckFailed = 50,       // --check: the published version has faults
  CheckUnreadable = 51,   // --check: the version's documents cannot be read
  Interrupted = 128,      // a stop signal: the status is 128 + its number
};

std::string_view code_name(Code code);
int exit_status(Code code, int signal_number = 0);

struct Failure {
  Code code;
  platform::Error error;

  // The failure as the report shows it (platform/report.hpp): exit status, name and error.
  platform::report::Coded coded(int signal_number = 0) const;
  // "ErrorCode: <name>. Error: <long form>\n"
  std::string text() const;
  // The report's JSON form, as fileherd's: {"event": "error", "schemaVersion": 1, "message":
  // "...", "code": 20, "name": "BuildDirectory", "causes": [...]}, then the error's details as
  // further keys (no line break).
  std::string json(int signal_number = 0) const;
};

template <class T>
using Step = platform::Result<T, Failure>;

inline Failure fail(Code code, platform::Error error) { return Failure{code, std::move(error)}; }

// A write below `path` that failed (Write): "Failed to write <path>", then `error`.
Failure write_failure(const std::filesystem::path& path, Error error);

}  // namespace fileherd::publish
