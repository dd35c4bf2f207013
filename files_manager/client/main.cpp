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
#include "events.hpp"
#include "game.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/report.hpp"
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

// Ends the process at once with the failure's code, after its one report (platform/report).
// With the logger installed, the JSON lines end with the error and done records first.
[[noreturn]] void fail(const fileherd::ErrorWithCode& error, fileherd::platform::log::Format format,
                       const fileherd::events::Done* facts = nullptr) {
  using namespace fileherd;
  platform::report::finish(error.coded(), format, [&](const platform::report::Coded& reported) {
    if (facts && format == platform::log::Format::Json) events::failed(reported, *facts);
  });
}

// What the done record says of a job that got as far as `game` (none: not that far).
fileherd::events::Done done_facts(const fileherd::Game* game,
                                  std::chrono::steady_clock::time_point start) {
  fileherd::events::Done facts{.elapsed = std::chrono::steady_clock::now() - start};
  if (game) {
    facts.kind = game->job_kind;
    facts.files = game->tally;
    facts.verify_found = game->verify_found;
  }
  return facts;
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
    return platform::report::report_of(platform::report::interrupted(signal_number), format);
  });

  // From before the local manifest is read until the process ends.
  auto variant_lock =
      VariantLock::acquire(config->game_directory, config->game_client_variant, config->verify);
  if (!variant_lock) {
    const auto facts = done_facts(nullptr, start);
    fail(variant_lock.error(), format, &facts);
  }

  auto game = Game::create(*config, job.get_token());
  if (!game || job.stop_requested()) {
    const auto facts = done_facts(nullptr, start);
    if (!game) fail(game.error(), format, &facts);
    fail(interrupted(platform::signals::stop_signal()), format, &facts);
  }

  events::start(events::Start{
      .kind = game->job_kind,
      .installation_type = installation_type_name(game->installation_type),
      .installed_version = game->local_manifest.get_version(config->game_client_variant),
      .manifest_version = game->remote_manifest.version,
      .requested_version = config->game_version,
      .variant = config->game_client_variant,
      .endpoint = config->game_files_endpoint,
      .install_directory = config->install_directory,
  });
  auto outcome = game->assemble();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  LOG_INFO(kLogTarget, "Time elapsed: {}", platform::text::duration(elapsed));
  const auto facts = done_facts(&game.value(), start);
  if (!outcome) fail(outcome.error(), format, &facts);
  if (job.stop_requested()) fail(interrupted(platform::signals::stop_signal()), format, &facts);
  // A program reading the JSON lines learns from one record that the job is done and what it
  // took, at every log level; the text format has no such line.
  if (format == platform::log::Format::Json) events::done(facts);
  std::fflush(stdout);
  ::_exit(0);
}
