#include "error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "platform/log.hpp"

namespace fileherd {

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
    case ErrorCode::GameDirectoryBusy:
      return 60;
    case ErrorCode::Interrupted:
      return 128 + signal_number;
    default:
      return static_cast<int>(code);
  }
}

std::string ErrorWithCode::text() const {
  return fmt::format("ErrorCode: {}. Error: {}\n", error_code_name(code), error.long_form());
}

std::string ErrorWithCode::json_fields(int signal_number) const {
  namespace log = platform::log;
  const auto& chain = error.chain();
  const std::string causes =
      log::json_string_list(std::span(chain).subspan(std::min<std::size_t>(1, chain.size())));
  std::string fields = fmt::format(R"("code": {}, "name": "{}", "causes": [{}])",
                                   exit_status(code, signal_number), error_code_name(code), causes);
  for (const Error::Detail& detail : error.details())
    fields += fmt::format(
        ", {}: {}", log::json_string(detail.key),
        detail.number ? fmt::format("{}", *detail.number) : log::json_string(detail.text));
  return fields;
}

std::string ErrorWithCode::json(int signal_number) const {
  namespace log = platform::log;
  return fmt::format(R"({{"event": "error", "schemaVersion": {}, "message": {}, {}}})",
                     log::kSchemaVersion, log::json_string(error.message()),
                     json_fields(signal_number));
}

std::string ErrorWithCode::debug() const {
  return fmt::format("ErrorWithCode {{ code: {}, error: {} }}", error_code_name(code),
                     error.long_form());
}

}  // namespace fileherd
