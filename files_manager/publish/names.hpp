// Which names a release may carry, and when two names are the same file on a player's disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fileherd::publish {

// Longest file name and path that macOS (the players' system) takes: NAME_MAX and PATH_MAX there.
inline constexpr std::size_t kNameMax = 255;
inline constexpr std::size_t kPathMax = 1024;
// The longest suffix a published name gets (".diff.zip" of a patch): names leave room for it.
inline constexpr std::size_t kLongestSuffix = 9;

// Why the relative path `relative` (components separated by "/") cannot be published, or none
// when it can: an empty, "." or ".." component, a backslash, a control character (C0, DEL or
// C1), a "%" (fileherd asks for a path as it is written, and the server would decode it), text
// that is not UTF-8, a component whose published forms would be longer than kNameMax, a path
// longer than kPathMax. Every other printable character, and any other Unicode text, reaches
// fileherd through an endpoint as it was written.
std::optional<std::string> name_problem(std::string_view relative);

// The key under which a case-insensitive, normalisation-insensitive disk (APFS, HFS+) stores
// `relative`: Unicode case folding of the canonical decomposition. Two paths with one key are
// one file there.
std::string folded(std::string_view relative);

// A manifest path as it is joined to a folder: without its leading "/" characters.
std::string_view without_leading_slashes(std::string_view path);

}  // namespace fileherd::publish
