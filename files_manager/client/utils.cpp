#include "utils.hpp"

namespace fileherd {

std::string trim_abs_path(std::string_view text) {
  std::size_t first = text.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first));
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t end = path.find('/');
    const std::string_view part = path.substr(0, end);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return parts;
}

}  // namespace fileherd
