// The paths built from a client variant's name: its install directory, its lock, the folder of its
// partial downloads and its quick-check side file, all directly inside the game directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fileherd {

// Whether `variant` names one entry of the game directory and nothing else: not empty, "." or
// "..", no "/" or "\", no NUL or other control character, at most 255 bytes; and no place that
// the game directory keeps for itself or for another variant: no name ending in ".lock",
// ".partial" or ".identities" (another variant's lock, partial folder or quick-check file; the
// partial folder's removal after a successful run would take this variant's install with it),
// and not "manifest.json" or its lock or temporary files. Letters are compared without case, as a
// case-insensitive disk would.
bool is_variant_name(std::string_view variant);

// "Invalid gameClientVariant: <variant>", the words of the command line's own check.
std::string invalid_variant_message(std::string_view variant);

// game_directory / (variant + suffix); none when `variant` is not a variant name, so that no path
// built from it can leave the game directory. A name that would pass the system's 255-byte limit
// with its suffix is shortened to a hash of the variant plus the suffix.
std::optional<std::filesystem::path> variant_path(const std::filesystem::path& game_directory,
                                                  std::string_view variant,
                                                  std::string_view suffix = {});

// The folder of the variant's partial downloads: beside its lock, outside its install directory,
// so that no record's place can be one of them.
inline constexpr std::string_view kPartialFolderSuffix = ".partial";
inline constexpr std::string_view kLockSuffix = ".lock";

// The five places of one variant in the game directory, all made by variant_places: the install
// directory, the temporary directory inside it, and beside it the lock file, the partial folder
// and the quick check's side file.
struct VariantPlaces {
  std::filesystem::path install;     // game_directory / variant
  std::filesystem::path temp;        // install / "temp"
  std::filesystem::path lock;        // game_directory / "<variant>.lock"
  std::filesystem::path partial;     // game_directory / "<variant>.partial"
  std::filesystem::path identities;  // game_directory / "<variant>.identities"
};

// The places of `variant` in `game_directory`; none when `variant` is not a variant name.
std::optional<VariantPlaces> variant_places(const std::filesystem::path& game_directory,
                                            std::string_view variant);

// A short, stable name for `text`: 16 lowercase hexadecimal digits of its 64-bit FNV-1a hash.
std::string short_name_of(std::string_view text);

}  // namespace fileherd
