// The run's phases: decide the kind of job, plan, then verify or install, record and clean up.
#include "game.hpp"

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "task_runner.hpp"

namespace fileherd {

using platform::text::debug;

std::string_view installation_type_name(InstallationType type) {
  switch (type) {
    case InstallationType::Install:
      return "Install";
    case InstallationType::Update:
      return "Update";
    case InstallationType::Ready:
      return "Ready";
  }
  return "";
}

InstallationType installation_type_for(const std::optional<std::string>& installed,
                                       std::string_view published) {
  if (!installed) return InstallationType::Install;
  // The installed version is compared with the version the document says it describes, not with
  // the text that chose the document.
  return *installed == published ? InstallationType::Ready : InstallationType::Update;
}

AssembleMode assemble_mode(InstallationType type, bool verify) {
  const bool update = type == InstallationType::Update;
  // A Ready game is checked like a first installation, so what is missing or damaged is
  // repaired; verify mode plans as the run would and only judges the plan.
  return AssembleMode{.plan_update = update,
                      .verify_only = verify,
                      .batch_kind = update ? RunnerType::Update : RunnerType::Install};
}

namespace {

// What the document of `version` must prove when the job trusts a signing key: nothing without
// one.
std::optional<ManifestTrust> trust_for(const Config& config, std::string_view version) {
  if (!config.trusted_public_key) return std::nullopt;
  return ManifestTrust{*config.trusted_public_key, strip_commit_suffix(version)};
}

}  // namespace

Result<Game> Game::create(const Config& config, platform::runtime::StopToken stop) {
  auto local = LocalManifest::read(config.game_directory);
  if (!local) return std::move(local).error();

  std::optional<std::string> current = local->get_version(config.game_client_variant);
  LOG_DEBUG(kGameLogTarget, "Target version: {}", debug(config.game_version));
  LOG_DEBUG(kGameLogTarget, "Current version: {}", debug(current.value_or("")));

  auto remote = remote_manifest::get(config.game_files_endpoint, config.game_version, true,
                                     config.tuning, stop, trust_for(config, config.game_version));
  if (!remote) return std::move(remote).error();

  Game game;
  game.config = config;
  game.stop = stop;
  game.local_manifest = std::move(local).value();
  game.remote_manifest = std::move(remote).value();
  std::optional<std::string> without_commit;
  if (current) {
    without_commit = game.local_manifest.get_version_without_commit_hash(config.game_client_variant)
                         .value_or("");
    LOG_DEBUG(kGameLogTarget, "Current version without commit: {}", debug(*without_commit));
  }
  game.installation_type = installation_type_for(without_commit, game.remote_manifest.version);
  if (game.installation_type == InstallationType::Install) return game;
  if (game.installation_type == InstallationType::Ready) {
    LOG_INFO(kGameLogTarget, "Game is up to date.");
    return game;
  }
  LOG_INFO(kGameLogTarget, "Game needs to be updated.");

  // Without a previous manifest the update still runs, with full files only. But a document that
  // is there and fails its signature ends the job: the planner would take its word on which
  // installed files are the old version's.
  const std::optional<ManifestTrust> previous_trust = trust_for(config, *current);
  auto previous = remote_manifest::get(config.game_files_endpoint, *current, true, config.tuning,
                                       stop, previous_trust);
  if (!previous && previous.error().code != ErrorCode::ManifestSignature)
    previous = remote_manifest::get(config.game_files_endpoint, *current, false, config.tuning,
                                    stop, previous_trust);
  if (previous) {
    game.previous_manifest = std::move(previous).value();
  } else if (previous.error().code == ErrorCode::ManifestSignature) {
    return std::move(previous).error();
  }
  return game;
}

Status<> Game::assemble() {
  const AssembleMode mode = assemble_mode(installation_type, config.verify);
  const std::size_t mc = max_concurrency();
  const GetFilesToProcess planner{config, local_manifest, remote_manifest, previous_manifest, stop};
  auto files =
      mode.plan_update ? planner.get_files_to_update(mc) : planner.get_files_to_install(mc);
  if (!files) return std::move(files).error();

  // The macro checks the level first, so below Debug the JSON text is never built.
  LOG_DEBUG(kGameLogTarget, "Files to process: {}", debug(game_files_to_json(files.value())));

  // A signed manifest vouches for what it lists only through strong hashes: a file that has none
  // is not downloaded.
  if (config.trusted_public_key && !mode.verify_only)
    for (const GameFile& file : *files)
      if (!carries_sha256(file))
        return with_code(
            ErrorCode::ManifestSignature,
            Error(fmt::format("Missing SHA-256 of a file in a signed manifest. File: {}",
                              debug(file.destination))));

  if (mode.verify_only) {
    if (!files->empty())
      return with_code(ErrorCode::VerifyFoundFilesToDownload,
                       Error("Found files to download in verify mode"));
    return Ok{};
  }
  return install(std::move(files).value(), mc, mode.batch_kind);
}

Status<> Game::install(std::vector<GameFile> files, std::size_t mc, RunnerType kind) {
  if (files.empty()) {
    // Every file was just verified to be the wanted version's. An install that records nothing
    // here would stay an install on every later run (and updates would never use patches), so
    // the version is recorded; a Ready run leaves the file as it is.
    if (installation_type != InstallationType::Install) return Ok{};
    return local_manifest.write_variant(config, stop);
  }

  auto limit = check_disk_space(files, disc_available_space(), mc);
  if (!limit) return std::move(limit).error();

  {
    // The batch and its records are gone before the cleanup builds its own list of names.
    TaskRunner runner(std::move(files), kind);
    // Read by every task at once, changed by none.
    const PipelineContext context(config);
    auto outcome = runner.run_each(
        limit.value(),
        [&context](GameFile file, ProgressCallback progress,
                   platform::runtime::StopToken stop) -> Result<std::optional<GameFile>> {
          auto installed = process(file, context, progress, stop);
          if (!installed) return std::move(installed).error();
          return std::optional<GameFile>(std::move(installed).value());
        },
        stop);
    if (!outcome) return std::move(outcome).error();
    files_installed = outcome.value();
    bytes_downloaded = runner.bytes_done();
  }

  if (auto written = local_manifest.write_variant(config, stop); !written)
    return std::move(written).error();

  remove_partial_downloads(config.temp_directory);
  // A stop that came after the batch finished still leaves the files as they were.
  if (stop.stop_requested())
    return with_code(ErrorCode::Interrupted, Error("Stopped before the cleanup"));
  cleanup_orphaned_files();
  return Ok{};
}

}  // namespace fileherd
