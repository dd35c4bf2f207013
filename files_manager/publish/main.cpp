// fileherd-publish: turns a build folder into the endpoint folder that fileherd installs from,
// or checks a version published there.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "check.hpp"
#include "failure.hpp"
#include "options.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/signals.hpp"
#include "release.hpp"
#include "signing.hpp"

namespace {

using namespace fileherd::publish;
namespace log = fileherd::platform::log;
namespace signals = fileherd::platform::signals;

Failure interrupted(int signal_number) {
  return fail(Code::Interrupted, fileherd::platform::Error("Stopped by signal " +
                                                           signals::signal_name(signal_number)));
}

std::string report_of(const Failure& failure, log::Format format, int signal_number = 0) {
  return format == log::Format::Json ? failure.json(signal_number) + "\n" : failure.text();
}

// Writes the one report and ends the process with its status. Once a stop signal has come,
// whatever failed afterwards is its consequence: the report is the signal's.
[[noreturn]] void finish(const Failure& failure, log::Format format) {
  if (int signal_number = signals::stop_signal()) {
    (void)fileherd::platform::fs::write_all(
        STDERR_FILENO, report_of(interrupted(signal_number), format, signal_number));
    std::fflush(stdout);
    ::_exit(exit_status(Code::Interrupted, signal_number));
  }
  (void)fileherd::platform::fs::write_all(STDERR_FILENO, report_of(failure, format));
  std::fflush(stdout);
  ::_exit(exit_status(failure.code));
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv, argv + argc);
  auto line = parse_command_line(arguments);
  if (!line) finish(line.error(), requested_format(arguments));
  const log::Format format = line->log_format;
  log::install(line->log_level, format);

  fileherd::platform::runtime::StopSource job;
  signals::install_stop_handlers(job, [format](int signal_number) {
    return report_of(interrupted(signal_number), format, signal_number);
  });

  if (!line->check.empty()) {
    auto checked =
        check_release(line->check, line->patch_bin_path, job.get_token(), line->trusted_key);
    if (!checked) finish(checked.error(), format);
  } else if (!line->sign.empty()) {
    auto signed_release = sign_release(line->sign, line->release.signing_key,
                                       line->release.signing_key_password, job.get_token());
    if (!signed_release) finish(signed_release.error(), format);
  } else {
    auto published = publish_release(line->release, job.get_token());
    if (!published) finish(published.error(), format);
  }
  if (signals::stop_signal()) finish(interrupted(signals::stop_signal()), format);
  std::fflush(stdout);
  ::_exit(0);
}
