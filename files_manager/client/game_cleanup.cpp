// Removal of game data files below "PackFiles" that the wanted version no longer names.
//
// The walk works on directory descriptors: each subdirectory is opened relative to its parent
// with O_NOFOLLOW and each file is removed with unlinkat relative to its directory. A directory
// swapped for a symbolic link during the walk therefore cannot lead a deletion outside the tree.

#include <set>
#include <unordered_set>
#include <vector>

#include "game.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "utils.hpp"
#include "zip.hpp"

namespace fileherd {
namespace {

constexpr std::string_view kPackFiles = "PackFiles";

// The text by which two paths are the same file for the cleanup: repeated separators and "."
// components dropped, ".." kept as it is (resolving it lexically could name a different file
// when a component is a symbolic link), letters compared exactly.
std::string lexical_key(std::string_view path) {
  std::string key;
  if (!path.empty() && path.front() == '/') key.push_back('/');
  bool first = true;
  for (std::string_view part : path_components(path)) {
    if (!first) key.push_back('/');
    key.append(part);
    first = false;
  }
  return key;
}

// An open directory of the walk and the path text its entries are reported under.
struct OpenDir {
  platform::fs::Directory dir;
  std::string path;
};

// Depth first, entries in the order the file system lists them, a directory's contents right
// after the directory. No symbolic link is followed, the root's own included: it is inside the
// install directory, and a link there would lead the deletions into whatever it points to.
// Directories that cannot be opened or read are skipped silently. `on_file(dir_fd, name, path)`
// is called for every regular file.
template <class OnFile>
void walk_regular_files(const std::string& root, OnFile&& on_file) {
  using platform::fs::Directory;
  using platform::fs::Kind;
  auto root_dir = Directory::open_at(platform::fs::kCurrentDirectory, root, false);
  if (!root_dir) return;
  std::vector<OpenDir> stack;
  stack.push_back({std::move(*root_dir), root});
  while (!stack.empty()) {
    auto entry = stack.back().dir.next();
    if (!entry) {  // the end, or a read error: either way this directory is done
      stack.pop_back();
      continue;
    }
    const int dir_fd = stack.back().dir.fd();
    std::string path = stack.back().path + "/" + entry->name;
    switch (entry->kind) {
      case Kind::Directory: {
        auto sub = Directory::open_at(dir_fd, entry->name, false);
        if (sub) stack.push_back({std::move(*sub), std::move(path)});
        break;
      }
      case Kind::Regular:
        on_file(dir_fd, entry->name, path);
        break;
      default:
        break;
    }
  }
}

// The files that archive records extracted are the manifest's files too, wherever the archive
// put them: their names come from the kept archive in the temporary directory (an archive that
// install removed was checked against its destination, which is allowed already).
void allow_extracted_files(const std::vector<GameFile>& files, const Config& config,
                           std::unordered_set<std::string>& allowed) {
  for (const GameFile& file : files) {
    if (file.action == Action::Delete || !file.uncompress || file.target) continue;
    const auto places = places_of(file, config.install_directory, config.temp_directory);
    if (!places) continue;
    // No archive kept there (or none readable): nothing of it to allow.
    auto names = extracted_names(places->download);
    if (!names) continue;
    for (const auto& name : *names)
      allowed.insert(lexical_key((places->extraction_directory / name).native()));
  }
}

}  // namespace

void Game::cleanup_orphaned_files() const {
  LOG_DEBUG(kGameLogTarget, "Cleaning up orphaned files started");

  std::unordered_set<std::string> allowed;
  allowed.reserve(remote_manifest.files.size());
  // Sorted, so the log line is the same on every run; only made for that Debug line, as it
  // would hold every name of the manifest once more.
  const bool show = platform::log::enabled(platform::log::Level::Debug);
  std::set<std::string> shown;
  for (const GameFile& file : remote_manifest.files) {
    // A record marked for deletion names a file that must go, not one to keep.
    if (file.action == Action::Delete) continue;
    std::string trimmed = trim_abs_path(file.destination);
    if (!trimmed.starts_with(kPackFiles)) continue;
    // Only a record whose places are safe keeps a file; the log line still lists every name the
    // manifest gives, as it gives it.
    if (const auto places = places_of(file, config.install_directory, config.temp_directory))
      allowed.insert(lexical_key(places->destination.native()));
    if (show) shown.insert((config.install_directory / trimmed).string());
  }
  allow_extracted_files(remote_manifest.files, config, allowed);
  if (show) {
    std::string set_text = "{";
    for (const auto& path : shown) {
      if (set_text.size() > 1) set_text += ", ";
      set_text += platform::text::debug(std::string_view(path));
    }
    set_text += "}";
    LOG_DEBUG(kGameLogTarget, "Allowed files from manifest {}", set_text);
  }

  const std::string root = (config.install_directory / kPackFiles).string();
  walk_regular_files(root, [&](int dir_fd, const std::string& name, const std::string& path) {
    const std::string shown_path = platform::text::debug(std::string_view(path));
    LOG_DEBUG(kGameLogTarget, "Installed file: {}", shown_path);
    if (allowed.contains(lexical_key(path))) return;
    LOG_INFO(kGameLogTarget, "Deleting orphaned file not in manifest: {}", shown_path);
    if (auto removed = platform::fs::unlink_at(dir_fd, name); !removed) {
      LOG_WARN(kGameLogTarget, "Failed to delete {}: {}", shown_path,
               platform::text::os_error_debug(removed.error().os_error()));
    }
  });

  LOG_DEBUG(kGameLogTarget, "Cleaning up orphaned files done");
}

}  // namespace fileherd
