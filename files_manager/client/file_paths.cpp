// Where a game file is downloaded and installed, and whether it (or the archive it came from)
// is still intact on disk.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crc.hpp"
#include "file.hpp"
#include "platform/fs.hpp"
#include "utils.hpp"
#include "zip.hpp"

namespace fileherd {
using records::extension;
using records::file_name;
using records::last_component;
using records::stem;
namespace {

bool stays_inside(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  for (auto part : path_components(text))
    if (part == "..") return false;
  return true;
}

// get_file_path's text ("directory/name", "name" or nothing), built without a path object or a
// list of components: the manifest reader and the planners need it for every record.
std::string file_path_text(std::string_view path) {
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
  const std::string_view name = file_name(path);
  if (name.empty()) return {};
  // The component before the name, as the components of the path would give it.
  const std::string_view directory =
      last_component(path.substr(0, static_cast<std::size_t>(name.data() - path.data())));
  std::string text;
  text.reserve(directory.size() + 1 + name.size());
  if (!directory.empty()) text.append(directory).push_back('/');
  text.append(name);
  return text;
}

// Relative download path: the last directory level of `path` joined with its file name.
std::filesystem::path get_file_path(const GameFile& file) {
  return std::filesystem::path(file_path_text(file.path));
}

// Where below the temporary directory a record's download lands.
std::filesystem::path download_relative(const GameFile& file) {
  if (file.shared_download_path) return std::filesystem::path(trim_abs_path(file.path));
  return get_file_path(file);
}

// Where the file ends up (see Places::destination).
std::filesystem::path get_destination_file_path(const GameFile& file,
                                                const std::filesystem::path& install_directory,
                                                const std::filesystem::path& temp_directory) {
  if (file.target) {
    // A patch waits in the temporary directory, under its download name less ".zip".
    std::filesystem::path relative = download_relative(file);
    if (relative.has_filename() && extension(relative.filename().native()) == "zip")
      relative.replace_filename(std::string(stem(relative.filename().native())));
    return temp_directory / relative;
  }
  // One location per installed file: the one that verification, cleanup and the progress key
  // use too. Deriving it from `path` would only agree for records at most one level deep.
  return install_directory / trim_abs_path(file.destination);
}

}  // namespace

void mark_shared_download_paths(std::vector<GameFile*> files) {
  auto fold = [](std::string key) {
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
  };
  // A record's places in the temporary directory: its download and, for a patch archive, the
  // patch it unpacks beside it.
  auto for_each_key = [&](const GameFile& file, auto&& visit) {
    const std::string text = file_path_text(file.path);
    const std::string download = fold(text);
    visit(std::string_view(download));
    // Where get_destination_file_path unpacks a patch archive: the download path less ".zip"
    // (the extension compared as written). Derived from the text, it does not depend on the
    // flag this function sets.
    if (file.target && extension(file_name(text)) == "zip")
      visit(std::string_view(download).substr(0, download.size() - 4));
  };
  // Manifests hold up to millions of records and their keys hardly ever meet: the keys' hashes
  // are sorted first (8 bytes a key, dropped once the recurring ones are known), and only the
  // keys whose hash recurs are compared as text.
  using Hash = std::size_t;
  const std::hash<std::string_view> hasher;
  std::vector<Hash> recurring;
  {
    std::vector<Hash> hashes;
    hashes.reserve(files.size());
    for (const GameFile* file : files)
      for_each_key(*file, [&](std::string_view key) { hashes.push_back(hasher(key)); });
    std::sort(hashes.begin(), hashes.end());
    for (std::size_t i = 1; i < hashes.size(); ++i)
      if (hashes[i] == hashes[i - 1] && (recurring.empty() || recurring.back() != hashes[i]))
        recurring.push_back(hashes[i]);
  }
  auto hash_recurs = [&](Hash hash) {
    return std::binary_search(recurring.begin(), recurring.end(), hash);
  };
  std::unordered_map<std::string, std::size_t> users;
  std::vector<GameFile*> candidates;
  for (GameFile* file : files) {
    bool recurs = false;
    for_each_key(*file, [&](std::string_view key) {
      if (!hash_recurs(hasher(key))) return;
      ++users[std::string(key)];
      recurs = true;
    });
    if (recurs) candidates.push_back(file);
  }
  for (GameFile* file : candidates)
    for_each_key(*file, [&](std::string_view key) {
      auto it = users.find(std::string(key));
      if (it != users.end() && it->second > 1) file->shared_download_path = true;
    });
}

std::optional<Places> places_of(const GameFile& file,
                                const std::filesystem::path& install_directory,
                                const std::filesystem::path& temp_directory) {
  if (!has_safe_paths(file)) return std::nullopt;
  Places places;
  places.download = temp_directory / download_relative(file);
  places.destination = get_destination_file_path(file, install_directory, temp_directory);
  places.extraction_directory = places.destination.parent_path();
  if (file.target) {
    places.patch_output = std::filesystem::path(places.destination).replace_extension();
    places.patch_target =
        get_destination_file_path(*file.target, install_directory, temp_directory);
  }
  return places;
}

std::optional<Places> places_of(const GameFile& file,
                                const std::filesystem::path& install_directory) {
  return places_of(file, install_directory, install_directory / "temp");
}

bool is_file_available(const GameFile& file, const std::filesystem::path& base,
                       std::int64_t expected_crc, CrcMemo* memo, QuickCheck* quick) {
  // A full record's installed file does not depend on the temporary directory.
  const auto places = places_of(file, base);
  if (!places) return false;
  const std::filesystem::path& candidate = places->destination;
  if (quick && quick->trusted(candidate, expected_crc)) return true;
  if (!memo) return verify_crc_kept(candidate, expected_crc, quick);
  // No CRC-32 equals a value outside the unsigned 32-bit range, so there is nothing to read.
  if (!is_crc32(expected_crc)) return false;
  const std::optional<CrcAndIdentity> read = crc_and_identity_of(candidate);
  if (read && crc_matches(read->crc, expected_crc)) {
    if (quick && read->identity) quick->keep(*read->identity, read->crc);
    return true;
  }
  if (read) memo->keep(candidate, read->crc);
  return false;
}

InstalledFile check_installed(const GameFile& file, const std::filesystem::path& base,
                              std::int64_t expected_crc, CrcMemo* memo, QuickCheck* quick,
                              InstalledFolders& folders) {
  // The record's text is followed by a NUL, and so is every suffix of it.
  const std::string_view destination = file.destination.view();
  const std::size_t first = destination.find_first_not_of('/');
  std::optional<InstalledFolders::Place> place;
  if (!file.target && first != std::string_view::npos && has_safe_paths(file))
    place = folders.place(destination.substr(first));
  if (!place) {
    InstalledFile found;
    found.intact = is_file_available(file, base, expected_crc, memo, quick);
    if (found.intact)
      if (const auto places = places_of(file, base))
        if (const auto st = platform::fs::lstat(places->destination); st && S_ISREG(st->st_mode))
          found.mode = st->st_mode;
    return found;
  }
  InstalledFile found = check_installed_at(*place, expected_crc, quick);
  if (!found.intact && found.crc && memo)
    memo->keep(base / std::filesystem::path(destination.substr(first)), *found.crc);
  return found;
}

bool is_archive_available(const GameFile& file, const std::filesystem::path& extraction_directory,
                          const std::filesystem::path& archive_directory, std::int64_t expected_crc,
                          QuickCheck* quick) {
  // The kept archive is checked where install left it: at its download path, with its entries in
  // the directory it was extracted into (the parent of the record's destination).
  const auto places = places_of(file, extraction_directory, archive_directory);
  if (!places) return false;
  const std::filesystem::path& archive = places->download;
  const std::filesystem::path& extracted_into = places->extraction_directory;
  if (!(quick && quick->trusted(archive, expected_crc)) &&
      !verify_crc_kept(archive, expected_crc, quick))
    return false;
  auto verified = verify_zip_crc(archive, extracted_into, quick);
  return verified.ok() && verified.value();
}

void keep_installed(const GameFile& file, const std::filesystem::path& install_directory,
                    const std::filesystem::path& temp_directory, QuickCheck& quick) {
  const auto places = places_of(file, install_directory, temp_directory);
  if (!places) return;
  // What the verification pass would read for this record, and only that.
  if (file.uncompressed_crc32) {
    quick.keep_written(places->destination, *file.uncompressed_crc32);
  } else if (file.compressed_crc32 && file.uncompress) {
    quick.keep_written(places->download, *file.compressed_crc32);
    keep_extracted(places->download, places->extraction_directory, quick);
  }
}

bool has_safe_paths(const GameFile& file) {
  if (!stays_inside(file.path) || !stays_inside(file.destination)) return false;
  return !file.target || has_safe_paths(*file.target);
}

}  // namespace fileherd
