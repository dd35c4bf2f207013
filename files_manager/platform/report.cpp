// The failure report of both programs and the report-once-then-exit driver.
#include "platform/report.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <span>

#include "platform/fs.hpp"
#include "platform/signals.hpp"

namespace fileherd::platform::report {

std::string text(const Coded& failure) {
  return fmt::format("ErrorCode: {}. Error: {}\n", failure.name, failure.error.long_form());
}

std::string json_fields(const Coded& failure) {
  const auto& chain = failure.error.chain();
  const std::string causes =
      log::json_string_list(std::span(chain).subspan(std::min<std::size_t>(1, chain.size())));
  std::string fields = fmt::format(R"("code": {}, "name": {}, "causes": [{}])", failure.status,
                                   log::json_string(failure.name), causes);
  for (const Error::Detail& detail : failure.error.details())
    fields += fmt::format(
        ", {}: {}", log::json_string(detail.key),
        detail.number ? fmt::format("{}", *detail.number) : log::json_string(detail.text));
  return fields;
}

std::string json(const Coded& failure) {
  return fmt::format(R"({{"event": "error", "schemaVersion": {}, "message": {}, {}}})",
                     log::kSchemaVersion, log::json_string(failure.error.message()),
                     json_fields(failure));
}

std::string report_of(const Coded& failure, log::Format format) {
  return format == log::Format::Json ? json(failure) + "\n" : text(failure);
}

Coded interrupted(int signal_number) {
  return Coded{128 + signal_number, "Interrupted",
               Error("Stopped by signal " + signals::signal_name(signal_number))};
}

void finish(const Coded& failure, log::Format format,
            const std::function<void(const Coded& reported)>& before) {
  const int signal_number = signals::stop_signal();
  const Coded reported = signal_number ? interrupted(signal_number) : failure;
  if (before) before(reported);
  // A closed standard error loses the report; the status still tells.
  (void)fs::write_all(STDERR_FILENO, report_of(reported, format));
  std::fflush(stdout);
  ::_exit(reported.status);
}

}  // namespace fileherd::platform::report
