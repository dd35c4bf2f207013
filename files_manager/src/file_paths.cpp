#include <string>
#include <string_view>
#include <vector>

#include "file.hpp"
#include "utils.hpp"

namespace fileherd {
namespace {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t need;
    unsigned char low = 0x80, high = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + need >= s.size()) return false;  // truncated sequence
    for (std::size_t k = 1; k <= need; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (c < lo || c > hi) return false;
    }
    i += need + 1;
  }
  return true;
}

// The components of a relative path as a path walker sees them: empty ones (doubled slashes)
// and "." in the middle or at the end vanish; a leading "." stays.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// A component that names a file or directory (not "." or ".."), valid UTF-8; else empty.
std::string_view usable(std::string_view part) {
  if (part == "." || part == ".." || !is_valid_utf8(part)) return {};
  return part;
}

}  // namespace

std::filesystem::path get_file_path(const GameFile& file) {
  std::string trimmed = trim_abs_path(file.path);
  auto parts = components(trimmed);
  std::string_view name, directory;
  if (!parts.empty()) {
    name = usable(parts.back());
    // The parent is what remains after the last component; only its own last level survives.
    if (parts.size() >= 2) directory = usable(parts[parts.size() - 2]);
  }
  return std::filesystem::path(std::string(directory)) / std::string(name);
}

std::filesystem::path get_destination_file_path(const GameFile& file,
                                                const std::filesystem::path& install_directory,
                                                const std::filesystem::path& temp_directory) {
  if (!file.target) {
    // Installed where `destination` says, the place verification and cleanup look at too;
    // the last-directory form of the download path would differ for deeper records.
    return install_directory / trim_abs_path(file.destination);
  }
  std::filesystem::path relative = get_file_path(file);
  // Exactly "zip", lower case: the patch is unpacked next to its archive.
  if (relative.has_filename() && relative.extension() == ".zip") relative.replace_extension();
  return temp_directory / relative;
}

}  // namespace fileherd
