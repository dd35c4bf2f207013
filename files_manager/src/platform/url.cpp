// Placeholder until the full WHATWG parser lands: scheme followed by ":" and something.
#include "platform/url.hpp"

#include <cctype>

namespace fileherd::platform::url {

bool is_absolute_url(std::string_view input) { return serialize(input).has_value(); }

std::optional<std::string> serialize(std::string_view input) {
  if (input.empty() || !std::isalpha(static_cast<unsigned char>(input[0]))) return std::nullopt;
  std::size_t i = 1;
  while (i < input.size() && (std::isalnum(static_cast<unsigned char>(input[i])) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.'))
    ++i;
  if (i >= input.size() || input[i] != ':') return std::nullopt;
  return std::string(input);
}

}  // namespace fileherd::platform::url
