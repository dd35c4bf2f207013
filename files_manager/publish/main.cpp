// fileherd-publish: turns a build folder into the endpoint folder that fileherd installs from,
// or checks a version published there.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "check.hpp"
#include "failure.hpp"
#include "options.hpp"
#include "platform/log.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"
#include "platform/signals.hpp"
#include "release.hpp"
#include "signing.hpp"

namespace {

using namespace fileherd::publish;
namespace log = fileherd::platform::log;
namespace report = fileherd::platform::report;
namespace signals = fileherd::platform::signals;

// Writes the one report and ends the process with its status (platform/report).
[[noreturn]] void finish(const Failure& failure, log::Format format) {
  fileherd::platform::report::finish(failure.coded(), format);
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
    return report::report_of(report::interrupted(signal_number), format);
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
    const auto started = std::chrono::steady_clock::now();
    auto done = [&](const ReleaseSummary& summary, int status) {
      write_done({line->release.game_version, summary, status,
                  std::chrono::steady_clock::now() - started});
    };
    auto published = publish_release(line->release, job.get_token());
    if (!published) {
      const int signal_number = signals::stop_signal();
      done({}, signal_number ? exit_status(Code::Interrupted, signal_number)
                             : exit_status(published.error().code));
      finish(published.error(), format);
    }
    done(*published,
         signals::stop_signal() ? exit_status(Code::Interrupted, signals::stop_signal()) : 0);
  }
  if (int signal_number = signals::stop_signal())
    report::finish(report::interrupted(signal_number), format);
  std::fflush(stdout);
  ::_exit(0);
}
