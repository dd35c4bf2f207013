// The run's phases: decide the kind of job, plan, then verify or install, record and clean up.
#include "game.hpp"

#include <mutex>

#include "file_chunks.hpp"
#include "partial_download.hpp"
#include "patch.hpp"
#include "platform/log.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"
#include "task_runner.hpp"

namespace fileherd {

using platform::saturating_add;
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

events::JobKind job_kind_for(InstallationType type, bool verify, std::optional<bool> files_needed) {
  using events::JobKind;
  if (verify) return JobKind::Verify;
  switch (type) {
    case InstallationType::Install:
      return JobKind::Install;
    case InstallationType::Update:
      return JobKind::Update;
    case InstallationType::Ready:
      return files_needed.value_or(false) ? JobKind::Repair : JobKind::Ready;
  }
  return JobKind::Install;
}

namespace {

// What a fetched document must prove when the job trusts a signing key: nothing without one.
// The version it is checked for is the folder it is fetched from (see records::signed_version_of).
std::optional<ManifestTrust> manifest_trust_for(const Config& config) {
  if (!config.trusted_public_key) return std::nullopt;
  return ManifestTrust{*config.trusted_public_key};
}

// Tells once, before the batch, that the patch tool cannot run and what that costs: each patch
// record's own failure would say it only inside that record's long message.
void tell_unrunnable_patch_tool(const std::vector<GameFile>& files, const std::string& tool) {
  std::size_t patches = 0;
  std::uint64_t full_bytes = 0;
  for (const GameFile& file : files)
    if (file.target) {
      ++patches;
      full_bytes =
          saturating_add(full_bytes, static_cast<std::uint64_t>(download_size(*file.target)));
    }
  if (patches == 0) return;
  if (auto problem = patch_tool_problem(tool))
    events::patch_tool_unavailable(tool, problem->missing, problem->reason, patches, full_bytes);
}

}  // namespace

Result<Game> Game::create(const Config& config, platform::runtime::StopToken stop) {
  auto local = LocalManifest::read(config.game_directory);
  const FetchSettings settings = fetch_settings(config.tuning);
  if (!local) return std::move(local).error();

  std::optional<std::string> current = local->get_version(config.game_client_variant);
  LOG_DEBUG(kGameLogTarget, "Target version: {}", debug(config.game_version));
  LOG_DEBUG(kGameLogTarget, "Current version: {}", debug(current.value_or("")));

  auto remote = remote_manifest::get(config.game_files_endpoint, config.game_version, true,
                                     settings, stop, manifest_trust_for(config));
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
  game.job_kind = job_kind_for(game.installation_type, config.verify);
  if (game.installation_type == InstallationType::Install) return game;
  if (game.installation_type == InstallationType::Ready) {
    LOG_INFO(kGameLogTarget, "Game is up to date.");
    return game;
  }
  LOG_INFO(kGameLogTarget, "Game needs to be updated.");

  // Without a previous manifest the update still runs, with full files only. But a document that
  // is there and fails its signature ends the job: the planner would take its word on which
  // installed files are the old version's. It is checked for the installed version as
  // manifest.json records it, commit suffix included: the folder it came from.
  const std::optional<ManifestTrust> previous_trust = manifest_trust_for(config);
  auto previous = remote_manifest::get(config.game_files_endpoint, *current, true, settings, stop,
                                       previous_trust);
  if (!previous && previous.error().code != ErrorCode::ManifestSignature)
    previous = remote_manifest::get(config.game_files_endpoint, *current, false, settings, stop,
                                    previous_trust);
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
  // The side file speaks only for the version the local manifest records for the variant.
  if (config.quick_check && !quick_check && !config.identities_file.empty())
    quick_check = QuickCheck::load(config.identities_file,
                                   local_manifest.get_version(config.game_client_variant));
  const GetFilesToProcess planner{config, local_manifest,   remote_manifest, previous_manifest,
                                  stop,   quick_check.get()};
  auto files =
      mode.plan_update ? planner.get_files_to_update(mc) : planner.get_files_to_install(mc);
  if (!files) return std::move(files).error();

  // The macro checks the level first, so below Debug the JSON text is never built.
  LOG_DEBUG(kGameLogTarget, "Files to process: {}", debug(game_files_to_json(files.value())));
  job_kind = job_kind_for(installation_type, config.verify, !files->empty());
  events::plan(plan_facts(), files.value());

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
    verify_found = events::plan_totals(files.value());
    if (!files->empty())
      return with_code(ErrorCode::VerifyFoundFilesToDownload,
                       Error("Found files to download in verify mode"));
    return Ok{};
  }
  return install(std::move(files).value(), mc, mode.batch_kind);
}

events::PlanFacts Game::plan_facts() const {
  events::PlanFacts facts{.kind = job_kind};
  for (const GameFile& file : remote_manifest.files) {
    ++facts.checked;
    facts.checked_bytes =
        saturating_add(facts.checked_bytes, static_cast<std::uint64_t>(assembled_size(file)));
  }
  return facts;
}

Status<> Game::record_version() {
  return local_manifest.write_variant(config.game_client_variant, config.game_version,
                                      config.tuning.lock_wait_limit, stop);
}

Status<> Game::install(std::vector<GameFile> files, std::size_t mc, RunnerType kind) {
  if (files.empty()) {
    // Every file was just verified to be the wanted version's. An install that records nothing
    // here would stay an install on every later run (and updates would never use patches), so
    // the version is recorded. So is an update's: its files are the new version's already when
    // an earlier run was stopped after its batch and before its record, and without the record
    // every later run would be that update again, pairing patches with files they do not fit.
    // A Ready run leaves the file as it is.
    if (installation_type != InstallationType::Ready)
      if (auto written = record_version(); !written) return std::move(written).error();
    write_identities();
    return Ok{};
  }

  if (!config.partial_directory.empty()) {
    remove_staging_leftovers(config.partial_directory);
    remove_chunk_leftovers(config.partial_directory);
  }
  auto limit = check_disk_space(files, disc_available_space(), mc);
  if (!limit) {
    ErrorWithCode failure = std::move(limit).error();
    failure.error = std::move(failure.error).detail("path", config.install_directory.string());
    return failure;
  }

  if (platform::log::format() == platform::log::Format::Json)
    tell_unrunnable_patch_tool(files, config.patch_bin_path);

  {
    // The batch and its records are gone before the cleanup builds its own list of names.
    // Read by every task at once, changed by none once the batch starts.
    PipelineContext context = pipeline_context(config);
    // The installed version's files are described by the previous manifest of an update, by the
    // target itself in a repair.
    const bool repair = installation_type == InstallationType::Ready;
    const RemoteManifest* installed = repair              ? &remote_manifest
                                      : previous_manifest ? &*previous_manifest
                                                          : nullptr;
    context.chunks =
        chunk_store_for(config, remote_manifest, installed,
                        local_manifest.get_version(config.game_client_variant).value_or(""),
                        context.transfer, files);
    TaskRunner runner(std::move(files), kind);
    std::mutex tally_mutex;
    QuickCheck* quick = quick_check.get();
    auto outcome = runner.run_each(
        limit.value(),
        [this, &context, &tally_mutex, quick](
            GameFile file, ProgressCallback progress,
            platform::runtime::StopToken stop) -> Result<std::optional<GameFile>> {
          auto processed = process_reported(file, context, progress, stop);
          {
            std::lock_guard lock(tally_mutex);
            tally.add(processed.report);
          }
          // A file that the batch's end stopped did not fail on its own: its record says it
          // stopped, with what came for it, and no error.
          if (!processed.result) {
            const bool stopped = processed.report.outcome == FileOutcome::Stopped;
            events::file(file, processed.report, stopped ? nullptr : &processed.result.error());
            return std::move(processed.result).error();
          }
          events::file(file, processed.report, nullptr);
          // A patch record installs its target, by patch or by fallback.
          if (quick)
            keep_installed(file.target ? *file.target : file, context.install_directory,
                           context.temp_directory, *quick);
          return std::optional<GameFile>(std::move(processed.result).value());
        },
        stop);
    if (!outcome) return std::move(outcome).error();
  }

  if (auto written = record_version(); !written) return std::move(written).error();
  write_identities();

  if (!config.partial_directory.empty()) remove_partial_downloads(config.partial_directory);
  // A stop that came after the batch finished still leaves the files as they were.
  if (stop.stop_requested())
    return with_code(ErrorCode::Interrupted, Error("Stopped before the cleanup"));
  cleanup_orphaned_files();
  return Ok{};
}

void Game::write_identities() const {
  if (!quick_check) return;
  const std::filesystem::path& side = config.identities_file;
  const std::optional<std::string> version = local_manifest.get_version(config.game_client_variant);
  if (side.empty() || !version) return;
  if (auto written = quick_check->write(side, *version); !written)
    LOG_WARN(kGameLogTarget, "Failed to write the quick check record: {}. Error {}", debug(side),
             written.error().message());
}

}  // namespace fileherd
