// The publisher's failure codes, their names and exit statuses, and its reports.
#include "failure.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace fileherd::publish {

Failure write_failure(const std::filesystem::path& path, Error error) {
  return fail(Code::Write, std::move(error).context(
                               fmt::format("Failed to write {}", platform::text::debug(path))));
}

std::string_view code_name(Code code) {
  switch (code) {
    case Code::ParsingArguments:
      return "ParsingArguments";
    case Code::ConfigFile:
      return "ConfigFile";
    case Code::SigningKey:
      return "SigningKey";
    case Code::BuildDirectory:
      return "BuildDirectory";
    case Code::PreviousVersion:
      return "PreviousVersion";
    case Code::VersionExists:
      return "VersionExists";
    case Code::Write:
      return "Write";
    case Code::CheckFailed:
      return "CheckFailed";
    case Code::CheckUnreadable:
      return "CheckUnreadable";
    case Code::Interrupted:
      return "Interrupted";
  }
  return "Unknown";
}

int exit_status(Code code, int signal_number) {
  return code == Code::Interrupted ? 128 + signal_number : static_cast<int>(code);
}

platform::report::Coded Failure::coded(int signal_number) const {
  return platform::report::Coded{exit_status(code, signal_number), std::string(code_name(code)),
                                 error};
}

std::string Failure::text() const { return platform::report::text(coded()); }

std::string Failure::json(int signal_number) const {
  return platform::report::json(coded(signal_number));
}

}  // namespace fileherd::publish
