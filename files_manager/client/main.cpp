// The entry: builds the configuration and the logger, runs the two game phases, reports.
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "game.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/signals.hpp"
#include "platform/text.hpp"

namespace {

constexpr std::string_view kLogTarget = "fileherd";

// The report of a job that a stop signal ended.
fileherd::ErrorWithCode interrupted(int signal_number) {
  using namespace fileherd;
  return with_code(ErrorCode::Interrupted,
                   Error("Stopped by signal " + platform::signals::signal_name(signal_number)));
}

// The report of `error` in the form the run's reader expects, line break included.
std::string report_of(const fileherd::ErrorWithCode& error, fileherd::platform::log::Format format,
                      int signal_number = 0) {
  return format == fileherd::platform::log::Format::Json ? error.json(signal_number) + "\n"
                                                         : error.text();
}

// Writes the report to standard error in one write.
void print(const fileherd::ErrorWithCode& error, fileherd::platform::log::Format format,
           int signal_number = 0) {
  // A closed standard error loses the report; the status still tells.
  (void)fileherd::platform::fs::write_all(STDERR_FILENO, report_of(error, format, signal_number));
}

// Ends the process at once with the failure's code, after its one report. Worker threads may
// still exist; _exit keeps them from running into static destructors. Once a stop signal has
// come, whatever failed afterwards is its consequence: the report is the signal's.
[[noreturn]] void fail(const fileherd::ErrorWithCode& error,
                       fileherd::platform::log::Format format) {
  using namespace fileherd;
  if (int signal_number = platform::signals::stop_signal()) {
    print(interrupted(signal_number), format, signal_number);
    std::fflush(stdout);
    ::_exit(exit_status(ErrorCode::Interrupted, signal_number));
  }
  print(error, format);
  std::fflush(stdout);
  ::_exit(exit_status(error.code));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fileherd;
  const auto start = std::chrono::steady_clock::now();
  // A launcher that stops reading our output must not kill us mid-install.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts: curl's global state is not thread-safe to initialise.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fputs("Failed building the Runtime: curl_global_init failed\n", stderr);
    ::_exit(1);
  }
  // The largest batch and its progress reporter all run at once; their threads start here,
  // after curl's global set-up and before any task.
  platform::runtime::reserve_workers(kMaxConcurrency + 1);

  std::vector<std::string> arguments(argv, argv + argc);
  auto config = Config::build(arguments);
  if (!config) fail(config.error(), requested_log_format(arguments));
  const auto format = config->log_format;
  // One job, one set of connections: every fetch and download of the run reuses them.
  config->tuning.http_session = std::make_shared<platform::http::Session>();

  platform::log::install(config->log_level, format);

  // SIGINT, SIGTERM and SIGHUP stop the job as its first failure would; a second one ends the
  // process at once with the same report.
  platform::runtime::StopSource job;
  platform::signals::install_stop_handlers(job, [format](int signal_number) {
    return report_of(interrupted(signal_number), format, signal_number);
  });

  // From before the local manifest is read until the process ends.
  auto variant_lock = VariantLock::acquire(*config);
  if (!variant_lock) fail(variant_lock.error(), format);

  auto game = Game::create(*config, job.get_token());
  if (!game) fail(game.error(), format);
  if (job.stop_requested()) fail(interrupted(platform::signals::stop_signal()), format);

  LOG_INFO(kLogTarget, "Installation type: {}", installation_type_name(game->installation_type));
  auto outcome = game->assemble();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  LOG_INFO(kLogTarget, "Time elapsed: {}", platform::text::duration(elapsed));
  if (!outcome) fail(outcome.error(), format);
  if (job.stop_requested()) fail(interrupted(platform::signals::stop_signal()), format);
  // A program reading the JSON lines learns from one record that the job is done and what it
  // took; the text format has no such line.
  if (format == platform::log::Format::Json && platform::log::enabled(platform::log::Level::Info))
    platform::log::write_with_fields(
        platform::log::Level::Info, kLogTarget, "Done",
        fmt::format(R"("event": "done", "elapsedSeconds": {}, "bytesDownloaded": {}, )"
                    R"("filesInstalled": {})",
                    std::chrono::duration<double>(elapsed).count(), game->bytes_downloaded,
                    game->files_installed));
  std::fflush(stdout);
  ::_exit(0);
}
