// The program's failures: the codes that become the exit status, an error paired with its code,
// and the Result and Status forms the logic returns (an ErrorWithCode by default).
//
// The error chain itself lives in platform/error.hpp, so that the platform layers report errors
// without knowing the program's codes; the logic attaches a code where it decides what a failure
// means, and the run driver prints it once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/report.hpp"

namespace fileherd {

using platform::Error;
using platform::Ok;

// The values are the exit statuses the launcher receives; never renumber them. Two codes end a
// run with another status (see exit_status): GameDirectoryBusy, whose status 60 is the value of
// FilePatchExists (a patch code that never ends a run), and Interrupted, which ends it with
// 128 + the signal's number, the status a shell reports for a death by that signal.
enum class ErrorCode : std::uint8_t {
  ParsingArguments = 10,
  LocalManifestReadCheckIfFileExists = 20,
  LocalManifestRead = 21,
  LocalManifestWriteToJSON = 22,
  LocalManifestWrite = 23,
  RemoteManifestFetch = 30,
  RemoteManifestParseToJSON = 31,
  // A job that trusts a signing key found a remote manifest whose signature, version or strong
  // hashes do not hold.
  ManifestSignature = 32,
  DiskNotEnoughSpace = 40,
  FileInstallDownload = 50,
  FileInstallUnzip = 51,
  FileInstallMove = 52,
  FileInstallCrc = 53,
  FilePatchExists = 60,
  FilePatchExecute = 61,
  FilePatchCrc = 62,
  FilePatchCrcMissing = 63,
  FilePatchMove = 64,
  FilePatch = 65,
  VerifyFoundFilesToDownload = 70,
  TaskRunner = 100,
  GameDirectoryBusy = 101,
  Interrupted = 128,
};

// The exit status of a run that ends with `code`; `signal_number` is the stop signal's, for
// Interrupted.
int exit_status(ErrorCode code, int signal_number = 0);

// The enumerator's name, e.g. "FilePatchCrc".
std::string_view error_code_name(ErrorCode code);

struct ErrorWithCode {
  ErrorCode code;
  Error error;

  // The failure as the report shows it (platform/report.hpp): exit status, name and error.
  platform::report::Coded coded(int signal_number = 0) const;
  // "ErrorCode: <name>. Error: <long form>\n", the report written to standard error.
  std::string text() const;
  // The report for programs that read standard error: one JSON object, written on one line:
  // {"event": "error", "schemaVersion": 1, "message": "<outermost>", "code": 50,
  // "name": "FileInstallDownload", "causes": [...]}, then the error's details as further keys
  // ("url", "path", "neededBytes", ...). "code" is the exit status that goes with the report
  // (see exit_status; `signal_number` is the stop signal's, for Interrupted), so a reader can
  // match the two.
  std::string json(int signal_number = 0) const;
  // The members after "message" alone, for the error record among the log lines.
  std::string json_fields(int signal_number = 0) const;
  // "ErrorWithCode { code: <name>, error: <long form> }", as log lines show it.
  std::string debug() const;
};

// A value or an error; the error is an ErrorWithCode unless another type is given (the ZIP,
// download and patch layers use Error and let their caller add the code).
template <class T, class E = ErrorWithCode>
using Result = platform::Result<T, E>;

template <class E = ErrorWithCode>
using Status = platform::Result<Ok, E>;

inline ErrorWithCode with_code(ErrorCode code, Error error) {
  return ErrorWithCode{code, std::move(error)};
}

}  // namespace fileherd
