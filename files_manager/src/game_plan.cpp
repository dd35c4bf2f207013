// The planners: which files of the target manifest are missing or damaged, and which of those
// can come as patches against the installed version.
#include <unordered_map>

#include "crc.hpp"
#include "game.hpp"
#include "platform/log.hpp"
#include "task_runner.hpp"
#include "utils.hpp"

namespace fileherd {
namespace {

// Whether one record has to be (re)installed. Never fails.
bool is_needed(const GameFile& file, const Config& config) {
  if (file.os && *file.os != "OSX") return false;
  // A record the manifest says to delete is never downloaded; the cleanup removes its file.
  if (file.action == Action::Delete) return false;
  // A record that would reach outside the install directory is never read; installing it
  // fails with a clear error instead.
  if (!places_of(file, config.install_directory, config.temp_directory)) return true;
  if (file.uncompressed_crc32)
    return !is_file_available(file, config.install_directory, *file.uncompressed_crc32);
  if (file.compressed_crc32)
    return !is_archive_available(file, config.install_directory, config.temp_directory,
                                 *file.compressed_crc32);
  return true;
}

// The old file that a patch would apply to, when it provably is the installed version's.
bool old_file_matches(const GameFile& previous, const Config& config) {
  if (!previous.uncompressed_crc32) return false;
  const auto places = places_of(previous, config.install_directory, config.temp_directory);
  if (!places) return false;
  return verify_crc(places->destination, *previous.uncompressed_crc32);
}

}  // namespace

Result<std::vector<GameFile>> GetFilesToProcess::get_files_to_install(std::size_t limit) const {
  TaskRunner runner(remote_manifest.files, RunnerType::Prepare);
  auto outcomes = runner.run(
      limit, config,
      [](const GameFile& file, const Config& config, const ProgressCallback& progress,
         platform::runtime::StopToken) -> Result<std::optional<GameFile>> {
        bool needed = is_needed(file, config);
        // A file found intact was read whole by its check.
        const auto verified = needed ? 0 : static_cast<std::uint64_t>(assembled_size(file));
        progress.bytes(file.destination, verified, verified);
        progress(file.destination, 1.0);
        if (!needed) return std::optional<GameFile>();
        return std::optional<GameFile>(file);
      },
      stop);
  if (!outcomes) return std::move(outcomes).error();
  std::vector<GameFile> files;
  for (auto& outcome : outcomes.value())
    if (outcome) files.push_back(std::move(*outcome));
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

  auto needed = get_files_to_install(limit);
  if (!needed) return std::move(needed).error();

  LOG_DEBUG(kGameLogTarget, "Looking for files to update");
  // Name indexes built once keep the first match of each name, as a scan from the start would,
  // without a scan per needed file.
  std::unordered_map<std::string, const GameFile*> patch_by_name;
  for (const GameFile* file : patch_files)
    patch_by_name.emplace(get_file_name_without_extension(file->path, 2), file);
  std::unordered_map<std::string, const GameFile*> previous_by_name;
  if (previous_manifest)
    for (const auto& file : previous_manifest->files)
      previous_by_name.emplace(get_file_name_without_extension(file.path, 1), &file);

  std::vector<GameFile> produced;
  produced.reserve(needed->size());
  for (auto& file : needed.value()) {
    std::string name = get_file_name_without_extension(file.path, 1);
    auto patch = name.empty() ? patch_by_name.end() : patch_by_name.find(name);
    auto previous = name.empty() ? previous_by_name.end() : previous_by_name.find(name);
    if (patch == patch_by_name.end() || previous == previous_by_name.end() ||
        !old_file_matches(*previous->second, config)) {
      produced.push_back(std::move(file));
      continue;
    }
    GameFile patch_record = *patch->second;
    patch_record.target = std::make_shared<const GameFile>(std::move(file));
    produced.push_back(std::move(patch_record));
  }
  LOG_DEBUG(kGameLogTarget, "Looking for files to update - done");
  return produced;
}

}  // namespace fileherd
