// The run's central record: what is installed, what is published, and which kind of job this
// run is; the planners that choose the files to process; disk, concurrency and cleanup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "events.hpp"
#include "file.hpp"
#include "manifest.hpp"
#include "platform/fs.hpp"
#include "platform/runtime.hpp"
#include "quick_check.hpp"
#include "task_runner.hpp"

namespace fileherd {

inline constexpr std::string_view kGameLogTarget = "fileherd::game";

enum class InstallationType : std::uint8_t { Install = 0, Update = 1, Ready = 2 };
std::string_view installation_type_name(InstallationType type);

// A mounted file system as the disk choice sees it.
struct Disk {
  std::string mount_point;  // empty when not valid UTF-8
  std::uint64_t available_space = 0;
  std::string debug() const;
};

// The largest number of files a batch works on at once.
inline constexpr std::size_t kMaxConcurrency = 10;

// One task per full 150 MiB of free memory, between 1 and kMaxConcurrency.
std::size_t concurrency_for_free_memory(std::uint64_t free_bytes);

// The available space of the disk with the longest mount point that holds `install_directory`
// (component-wise prefix; first of equal length wins; empty mount points never qualify).
std::optional<std::uint64_t> available_space_for(const std::vector<Disk>& disks,
                                                 const std::filesystem::path& install_directory);

// The kind of job from the versions alone: Install when the variant has no installed version
// (`installed` absent), Ready when its installed version without the commit suffix equals the
// target manifest's own `version` byte for byte, Update otherwise.
InstallationType installation_type_for(const std::optional<std::string>& installed,
                                       std::string_view published);

// What Game::assemble does for a kind of job, in verify mode or not.
struct AssembleMode {
  bool plan_update = false;  // pair files with patches (get_files_to_update), not only check
  bool verify_only = false;  // judge the plan (failure 70 when not empty) instead of installing
  RunnerType batch_kind = RunnerType::Install;  // names the install batch in the progress lines
  friend bool operator==(const AssembleMode&, const AssembleMode&) = default;
};
AssembleMode assemble_mode(InstallationType type, bool verify);

// The kind of job a launcher is told: before the check (`files_needed` absent) and after it.
events::JobKind job_kind_for(InstallationType type, bool verify,
                             std::optional<bool> files_needed = std::nullopt);

// The exclusive lock of one variant's install directory: one job at a time installs, updates or
// verifies a variant. The lock file, "<variant>.lock", lives in the game directory (beside the
// local manifest, outside the install tree the cleanup walks); it stays there after the job, and
// the lock goes with the process, however the process ends.
class VariantLock {
 public:
  // Takes the lock without waiting. Another job holding it: GameDirectoryBusy, "Another job is
  // running for this game variant" over the lock file's path, and nothing touched. A game
  // directory that does not exist yet is created first, except in verify mode (nothing is
  // installed, so there is nothing to guard). Anything but a regular file at the lock's place (a
  // symbolic link, a directory, a FIFO) is GameDirectoryBusy too, "The lock file of this game
  // variant is not a regular file" over the path and what is there. A lock file that cannot be
  // made at all (a read-only game directory) leaves the job unguarded, as before locks existed.
  // The lock file is the variant's `lock` place (variant_places); a variant that is no name of its
  // own is refused with ParsingArguments, as the command line refuses it.
  static Result<VariantLock> acquire(const std::filesystem::path& game_directory,
                                     std::string_view variant, bool verify);

  bool held() const { return file_.valid(); }

 private:
  platform::fs::Fd file_;
};

class Game {
 public:
  Config config;
  LocalManifest local_manifest;
  RemoteManifest remote_manifest;
  std::optional<RemoteManifest> previous_manifest;
  InstallationType installation_type = InstallationType::Install;
  // What the install batch of assemble did, summed over its file records as they came (so also
  // when the batch failed or was stopped): the files' outcomes, the bytes that came over the
  // network for them in this run, the bytes their downloads kept from partial downloads of
  // earlier runs, and the bytes left in partial downloads for a later run.
  events::FileTally tally;
  // What a verify found to fetch (its plan's totals); none for other jobs.
  std::optional<events::PlanTotals> verify_found;
  // What the job turned out to be once planned (a Ready job that repairs is a repair).
  events::JobKind job_kind = events::JobKind::Install;
  // The job's stop request (a stop signal): fetches, batches and their retries end early.
  platform::runtime::StopToken stop;
  // With "--quickCheck": the identities of the variant's side file, and those this run keeps.
  std::shared_ptr<QuickCheck> quick_check;

  // Reads the local manifest, fetches the target (and, for an update, previous) manifest and
  // decides the installation type. Codes 20, 21, 30, 31.
  static Result<Game> create(const Config& config, platform::runtime::StopToken stop = {});

  // Plans, then verifies (verify mode) or installs. Codes 22, 23, 40, 50-53, 70, 100.
  Status<> assemble();

  static std::size_t max_concurrency();
  std::optional<std::uint64_t> disc_available_space() const;
  static Result<std::size_t> check_disk_space(const std::vector<GameFile>& files,
                                              std::optional<std::uint64_t> available,
                                              std::size_t mc);
  void cleanup_orphaned_files() const;

 private:
  // What the plan record says the check pass looked at.
  events::PlanFacts plan_facts() const;
  // Runs the planned batch, records the version and cleans up. Codes 40, 50-53, 22, 23, 100.
  Status<> install(std::vector<GameFile> files, std::size_t mc, RunnerType kind);
  // With "--quickCheck", after the local manifest holds what this run leaves: the side file of
  // the identities kept, stamped with the variant's recorded version. A failure is a warning.
  void write_identities() const;
  // Records the job's version for its variant in the local manifest. Codes 22, 60 and Interrupted.
  Status<> record_version();
};

// The planner, over the Game's fields: it reads them and changes nothing, so it holds references
// (a copy of a large manifest would cost as much memory again as the manifest), which must
// outlive it.
class GetFilesToProcess {
 public:
  const Config& config;
  const LocalManifest& local_manifest;
  const RemoteManifest& remote_manifest;
  const std::optional<RemoteManifest>& previous_manifest;
  platform::runtime::StopToken stop;
  // With "--quickCheck": trusts files by their identity, and keeps what the pass finds intact.
  QuickCheck* quick = nullptr;

  Result<std::vector<GameFile>> get_files_to_install(std::size_t limit) const;
  Result<std::vector<GameFile>> get_files_to_update(std::size_t limit) const;

 private:
  // get_files_to_install, keeping the CRCs of the outdated files it read in `memo` if given.
  Result<std::vector<GameFile>> needed_files(std::size_t limit, CrcMemo* memo) const;
};

}  // namespace fileherd
