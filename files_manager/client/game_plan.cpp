// The planners: which files of the target manifest are missing or damaged, and which of those
// can come as patches against the installed version.
#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <unordered_set>

#include "crc.hpp"
#include "game.hpp"
#include "platform/log.hpp"
#include "platform/parallel.hpp"
#include "platform/runtime.hpp"
#include "task_runner.hpp"
#include "utils.hpp"

namespace fileherd {
namespace {

// What one record's installed file needs: nothing, its mode alone (its bytes are right), or
// to be (re)installed.
enum class Need : std::uint8_t { Nothing, Mode, Install };

// How many files a lane of the verification pass takes at once: enough that the lanes hardly
// ever meet over the next item, few enough (and a mebibyte at most, a bigger file alone) that
// the last runs still spread over the lanes.
constexpr LaneRuns kCheckRuns{.files = 32, .bytes = std::uint64_t{1} << 20};

// What one record needs. Never fails. The CRCs of installed files found outdated go into
// `memo`, when given. `folders` are the lane's.
Need need_of(const GameFile& file, const Config& config, CrcMemo* memo, QuickCheck* quick,
             InstalledFolders& folders) {
  if (file.os && *file.os != "OSX") return Need::Nothing;
  // A record the manifest says to delete is never downloaded; the cleanup removes its file.
  if (file.action == Action::Delete) return Need::Nothing;
  // A record that would reach outside the install directory is never read; installing it
  // fails with a clear error instead.
  if (!has_safe_paths(file)) return Need::Install;
  if (file.uncompressed_crc32) {
    const InstalledFile found = check_installed(file, config.install_directory,
                                                *file.uncompressed_crc32, memo, quick, folders);
    if (!found.intact) return Need::Install;
    // The release gives the file its execute bits too: a program that gains them in a new
    // build with the same bytes is still to be made executable.
    return found.mode && mode_differs(file, *found.mode) ? Need::Mode : Need::Nothing;
  }
  if (file.compressed_crc32)
    return is_archive_available(file, config.install_directory, config.temp_directory,
                                *file.compressed_crc32, quick)
               ? Need::Nothing
               : Need::Install;
  return Need::Install;
}

// The old file that a patch would apply to, when it provably is the installed version's. The
// CRC that this run's verification pass computed for the same file serves when there is one.
bool old_file_matches(const GameFile& previous, const Config& config, const CrcMemo& memo,
                      QuickCheck* quick) {
  if (!previous.uncompressed_crc32) return false;
  const auto places = places_of(previous, config.install_directory, config.temp_directory);
  if (!places) return false;
  const std::filesystem::path& destination = places->destination;
  if (quick && quick->trusted(destination, *previous.uncompressed_crc32)) return true;
  if (auto crc = memo.find(destination)) return *crc == *previous.uncompressed_crc32;
  return verify_crc(destination, *previous.uncompressed_crc32);
}

// old_file_matches for every record of `previous`, at most `limit` at once; the answers in the
// same order.
std::vector<char> old_files_match(const std::vector<const GameFile*>& previous,
                                  const Config& config, const CrcMemo& memo, QuickCheck* quick,
                                  std::size_t limit) {
  std::vector<char> matches(previous.size(), 0);
  // The check never fails: a file that cannot be read or does not match is no match.
  (void)platform::parallel::for_each_index<Error>(
      previous.size(), limit,
      [&](std::size_t i) -> Status<Error> {
        matches[i] = old_file_matches(*previous[i], config, memo, quick);
        return Ok{};
      },
      {}, [](std::string message) { return Error(std::move(message)); },
      [] { return Error("Stopped"); });
  return matches;
}

std::string_view without_leading_slashes(std::string_view path) {
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
  return path;
}

// A patch and the previous version's record whose installed file it applies to.
struct Pair {
  const GameFile* patch = nullptr;
  const GameFile* previous = nullptr;
};

// Which patch of the installed version's set, and which previous record, a needed file pairs
// with. By path first: a patch below patches/<version>/ that names a file's path (with or
// without its last extension) is that file's patch, and the previous record at the file's
// destination proves the installed file. Only a file that no patch names pairs by name, as
// before (the flat patch folders of earlier endpoints), and never with a patch that names
// another file of the version: applied to this one, it could only fail its check after its
// download. Indexes are built once and keep the first record of each key, as a scan from the
// start would.
class Pairing {
 public:
  Pairing(const std::vector<const GameFile*>& patches, const std::vector<GameFile>& files,
          const std::vector<GameFile>* previous) {
    if (!previous || previous->empty()) return;
    for (const GameFile* patch : patches) {
      const std::string_view path = records::patch_pairing_path(patch->path);
      if (!path.empty()) patch_by_path_.emplace(path, patch);
    }
    std::unordered_set<const GameFile*> claimed;
    if (!patch_by_path_.empty()) {
      for (const GameFile& file : files)
        for (std::string_view path :
             {without_leading_slashes(file.path), records::pairing_path(file.path)}) {
          auto found = patch_by_path_.find(path);
          if (found != patch_by_path_.end()) claimed.insert(found->second);
        }
      for (const GameFile& record : *previous)
        if (record.action != Action::Delete)
          previous_by_destination_.emplace(without_leading_slashes(record.destination), &record);
    }
    patch_by_name_.reserve(patches.size());
    for (const GameFile* patch : patches)
      if (!claimed.count(patch))
        patch_by_name_.emplace(get_file_name_without_extension(patch->path, 2), patch);
    previous_by_name_.reserve(previous->size());
    for (const GameFile& record : *previous)
      previous_by_name_.emplace(get_file_name_without_extension(record.path, 1), &record);
  }

  // No patch when the file pairs with none, or with one but no previous record.
  Pair of(const GameFile& file) const {
    auto by_path = patch_by_path_.find(without_leading_slashes(file.path));
    if (by_path == patch_by_path_.end())
      by_path = patch_by_path_.find(records::pairing_path(file.path));
    if (by_path != patch_by_path_.end()) {
      auto previous = previous_by_destination_.find(without_leading_slashes(file.destination));
      if (previous == previous_by_destination_.end()) return {};
      return Pair{by_path->second, previous->second};
    }
    const std::string name = get_file_name_without_extension(file.path, 1);
    if (name.empty()) return {};
    auto patch = patch_by_name_.find(name);
    auto previous = previous_by_name_.find(name);
    if (patch == patch_by_name_.end() || previous == previous_by_name_.end()) return {};
    return Pair{patch->second, previous->second};
  }

 private:
  std::unordered_map<std::string_view, const GameFile*> patch_by_path_;
  std::unordered_map<std::string_view, const GameFile*> previous_by_destination_;
  std::unordered_map<std::string, const GameFile*> patch_by_name_;
  std::unordered_map<std::string, const GameFile*> previous_by_name_;
};

}  // namespace

Result<std::vector<GameFile>> GetFilesToProcess::get_files_to_install(std::size_t limit) const {
  return needed_files(limit, nullptr);
}

Result<std::vector<GameFile>> GetFilesToProcess::needed_files(std::size_t limit,
                                                              CrcMemo* memo) const {
  const std::vector<GameFile>& records = remote_manifest.files;
  // The needed records by index, in the order their checks end; copied once at the end, so the
  // pass holds no record of its own while it runs.
  std::vector<std::uint32_t> needed_order(records.size());
  std::atomic<std::size_t> needed_count{0};
  // By record index: needed for its mode alone.
  std::vector<char> mode_only(records.size(), 0);
  auto check = [&](const GameFile& file, const ProgressCallback& progress,
                   InstalledFolders& folders) -> Result<std::optional<GameFile>> {
    const Need need = need_of(file, config, memo, quick, folders);
    const bool needed = need != Need::Nothing;
    if (need == Need::Mode) mode_only[&file - records.data()] = 1;
    // A file found intact was read whole by its check.
    const auto verified = needed ? 0 : static_cast<std::uint64_t>(assembled_size(file));
    progress.bytes(file.destination, verified, verified);
    progress(file.destination, 1.0);
    if (!needed) return std::optional<GameFile>();
    needed_order[needed_count.fetch_add(1, std::memory_order_relaxed)] =
        static_cast<std::uint32_t>(&file - records.data());
    // The record itself only shows in the Debug line of the result; it is not kept.
    if (!platform::log::enabled(platform::log::Level::Debug)) return std::optional<GameFile>();
    GameFile shown = file;
    shown.mode_only = need == Need::Mode;
    return std::optional<GameFile>(std::move(shown));
  };
  // The runner (and its progress entries) is gone before the needed records are copied. Each
  // lane looks its files up from the folder of the one before, which it keeps open.
  auto checked =
      TaskRunner::borrowing(records, RunnerType::Prepare)
          .run_lanes(
              limit,
              [&]() -> ItemOperation {
                auto folders = std::make_shared<InstalledFolders>(config.install_directory);
                return [&check, folders](const GameFile& file, const ProgressCallback& progress,
                                         platform::runtime::StopToken) {
                  return check(file, progress, *folders);
                };
              },
              kCheckRuns, stop);
  if (!checked) return std::move(checked).error();
  if (quick)
    LOG_DEBUG(kGameLogTarget, "Quick check: {} files trusted by their unchanged identity",
              quick->trusted_count());
  std::vector<GameFile> files;
  files.reserve(needed_count.load());
  for (std::size_t i = 0; i < needed_count.load(); ++i) {
    files.push_back(records[needed_order[i]]);
    files.back().mode_only = mode_only[needed_order[i]] != 0;
  }
  return files;
}

Result<std::vector<GameFile>> GetFilesToProcess::get_files_to_update(std::size_t limit) const {
  std::string installed =
      local_manifest.get_version_without_commit_hash(config.game_client_variant).value_or("");

  // The first patch set for the installed version; later ones with the same version are ignored.
  std::vector<const GameFile*> patch_files;
  for (const auto& patch : remote_manifest.patches) {
    if (patch.version != installed) continue;
    for (const auto& file : patch.files)
      if (file.action == Action::Patch) patch_files.push_back(&file);
    break;
  }

  // Filled by the verification pass, read by the pairing: the pass has just read the old files
  // that are outdated now, and nothing writes between the two.
  CrcMemo memo;
  auto needed = needed_files(limit, &memo);
  if (!needed) return std::move(needed).error();

  LOG_DEBUG(kGameLogTarget, "Looking for files to update");
  const Pairing pairing(patch_files, remote_manifest.files,
                        previous_manifest ? &previous_manifest->files : nullptr);

  // Which patch and which previous record each needed file pairs with; then the old files of
  // the pairs are checked, in parallel, and the records produced in the needed files' order.
  std::vector<Pair> pairs(needed->size());
  std::vector<const GameFile*> old_records;
  for (std::size_t i = 0; i < needed->size(); ++i) {
    // A file whose bytes are right needs no patch: its mode is set where it is.
    if ((*needed)[i].mode_only) continue;
    pairs[i] = pairing.of((*needed)[i]);
    if (pairs[i].patch) old_records.push_back(pairs[i].previous);
  }
  const std::vector<char> matches = old_files_match(old_records, config, memo, quick, limit);

  std::vector<GameFile> produced;
  produced.reserve(needed->size());
  std::size_t checked = 0;
  for (std::size_t i = 0; i < needed->size(); ++i) {
    GameFile& file = (*needed)[i];
    if (!pairs[i].patch || !matches[checked++]) {
      produced.push_back(std::move(file));
      continue;
    }
    GameFile patch_record = *pairs[i].patch;
    patch_record.target = std::make_shared<const GameFile>(std::move(file));
    produced.push_back(std::move(patch_record));
  }
  LOG_DEBUG(kGameLogTarget, "Looking for files to update - done");
  return produced;
}

}  // namespace fileherd
