#include "utils.hpp"

namespace fileherd {

std::string trim_abs_path(std::string_view text) {
  std::size_t first = text.find_first_not_of('/');
  // Empty text, or slashes alone, gives an empty string.
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first));
}

}  // namespace fileherd
