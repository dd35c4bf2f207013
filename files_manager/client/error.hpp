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
  // The command line does not hold: an unknown option, a missing or invalid value, a key that
  // cannot be read; also "--help" and "--version", whose text is the report's cause.
  ParsingArguments = 10,
  // Whether manifest.json exists cannot be told (stat fails for another reason than its absence).
  LocalManifestReadCheckIfFileExists = 20,
  // manifest.json exists but cannot be read, is not UTF-8 or is not a local manifest document.
  LocalManifestRead = 21,
  // Turning the local manifest into JSON failed; the writer cannot fail, so no run ends with it.
  LocalManifestWriteToJSON = 22,
  // manifest.json cannot be written in place (its temporary file, flush or rename failed).
  LocalManifestWrite = 23,
  // A remote manifest cannot be had: no connection, a failed status after the retries, or a
  // document past the size limit.
  RemoteManifestFetch = 30,
  // A remote manifest arrived but is not a manifest document (or its body broke off mid-way).
  RemoteManifestParseToJSON = 31,
  // A job that trusts a signing key found a remote manifest whose signature, version or strong
  // hashes do not hold.
  ManifestSignature = 32,
  // The disk that holds the install directory has less room than the files to fetch take.
  DiskNotEnoughSpace = 40,
  // A file's download failed after its retries (network, status, CRC or SHA-256 of the bytes), or
  // its record's paths would leave the install directory.
  FileInstallDownload = 50,
  // A downloaded archive cannot be extracted into place.
  FileInstallUnzip = 51,
  // A downloaded file cannot be moved into place, or given its record's mode.
  FileInstallMove = 52,
  // A file in place (an extracted one) does not have its record's CRC-32.
  FileInstallCrc = 53,
  // The patch codes (60-65) say why a patch did not apply; the pipeline then installs the full
  // file instead ("Failed to patch - fallback to full install"), so none of them ends a run.
  // A patch or its target file is not where the patch record says.
  FilePatchExists = 60,
  // The patch tool cannot be started, fails or is stopped.
  FilePatchExecute = 61,
  // The patched file does not have the CRC-32 (or SHA-256) of the file it should become.
  FilePatchCrc = 62,
  // The record of the file a patch makes has no CRC-32 to check the result against.
  FilePatchCrcMissing = 63,
  // The patched file cannot be moved over the installed one.
  FilePatchMove = 64,
  // A patch record without a target, or whose paths would leave the install directory.
  FilePatch = 65,
  // Verify mode found files that a run would fetch ("Found files to download in verify mode").
  VerifyFoundFilesToDownload = 70,
  // A file task ended abnormally (an exception escaped it: "Join error").
  TaskRunner = 100,
  // Another job holds the variant's lock, its lock file is no regular file or cannot be made, or
  // another job held the local manifest's lock too long. Exit status 60.
  GameDirectoryBusy = 101,
  // A stop signal ended the job. Exit status 128 + the signal's number.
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
