// The client's failure codes, their names and exit statuses, and its reports.
#include "error.hpp"

#include <fmt/format.h>

namespace fileherd {

// Turns an error code and its error chain into what a run reports: a name, an exit status, and a
// text, JSON or debug form. The text and JSON forms all go through coded(), which pairs the error
// with its name and the status from exit_status, so the number in a report follows the same rule
// as the process's own status. The debug form formats name and error directly and carries no
// status. The switch lists the enumerators without a default, so a new code needs its case here or
// it is named "Unknown".
std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::ParsingArguments:
      return "ParsingArguments";
    case ErrorCode::LocalManifestReadCheckIfFileExists:
      return "LocalManifestReadCheckIfFileExists";
    case ErrorCode::LocalManifestRead:
      return "LocalManifestRead";
    case ErrorCode::LocalManifestWriteToJSON:
      return "LocalManifestWriteToJSON";
    case ErrorCode::LocalManifestWrite:
      return "LocalManifestWrite";
    case ErrorCode::RemoteManifestFetch:
      return "RemoteManifestFetch";
    case ErrorCode::RemoteManifestParseToJSON:
      return "RemoteManifestParseToJSON";
    case ErrorCode::ManifestSignature:
      return "ManifestSignature";
    case ErrorCode::DiskNotEnoughSpace:
      return "DiskNotEnoughSpace";
    case ErrorCode::FileInstallDownload:
      return "FileInstallDownload";
    case ErrorCode::FileInstallUnzip:
      return "FileInstallUnzip";
    case ErrorCode::FileInstallMove:
      return "FileInstallMove";
    case ErrorCode::FileInstallCrc:
      return "FileInstallCrc";
    case ErrorCode::FilePatchExists:
      return "FilePatchExists";
    case ErrorCode::FilePatchExecute:
      return "FilePatchExecute";
    case ErrorCode::FilePatchCrc:
      return "FilePatchCrc";
    case ErrorCode::FilePatchCrcMissing:
      return "FilePatchCrcMissing";
    case ErrorCode::FilePatchMove:
      return "FilePatchMove";
    case ErrorCode::FilePatch:
      return "FilePatch";
    case ErrorCode::VerifyFoundFilesToDownload:
      return "VerifyFoundFilesToDownload";
    case ErrorCode::TaskRunner:
      return "TaskRunner";
    case ErrorCode::GameDirectoryBusy:
      return "GameDirectoryBusy";
    case ErrorCode::Interrupted:
      return "Interrupted";
  }
  return "Unknown";
}

int exit_status(ErrorCode code, int signal_number) {
  switch (code) {
    // The enumerator's own value, 101, does not become the status.
    case ErrorCode::GameDirectoryBusy:
      return 60;
    case ErrorCode::Interrupted:
      // Signal 15 gives 143; with the default signal number 0 the result is 128, the enumerator's
      // own value.
      return 128 + signal_number;
    default:
      // Every other code is its own status, e.g. FileInstallDownload gives 50.
      return static_cast<int>(code);
  }
}

// The name is copied into a string, so the result does not depend on the view.
platform::report::Coded ErrorWithCode::coded(int signal_number) const {
  return platform::report::Coded{exit_status(code, signal_number),
                                 std::string(error_code_name(code)), error};
}

std::string ErrorWithCode::text() const { return platform::report::text(coded()); }

std::string ErrorWithCode::json_fields(int signal_number) const {
  return platform::report::json_fields(coded(signal_number));
}

std::string ErrorWithCode::json(int signal_number) const {
  return platform::report::json(coded(signal_number));
}

std::string ErrorWithCode::debug() const {
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format("ErrorWithCode {{ code: {}, error: {} }}", error_code_name(code),
                     error.long_form());
}

}  // namespace fileherd
