#include "failure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "platform/log.hpp"

namespace fileherd::publish {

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

std::string Failure::text() const {
  return fmt::format("ErrorCode: {}. Error: {}\n", code_name(code), error.long_form());
}

std::string Failure::json(int signal_number) const {
  namespace log = platform::log;
  const auto& chain = error.chain();
  const std::string causes =
      log::json_string_list(std::span(chain).subspan(std::min<std::size_t>(1, chain.size())));
  return fmt::format(R"({{"code": {}, "name": "{}", "message": {}, "causes": [{}]}})",
                     exit_status(code, signal_number), code_name(code),
                     log::json_string(chain.front()), causes);
}

}  // namespace fileherd::publish
