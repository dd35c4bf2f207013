#include "variant_paths.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace fileherd {
namespace {

constexpr std::size_t kMaxName = 255;

}  // namespace

bool is_variant_name(std::string_view variant) {
  if (variant.empty() || variant == "." || variant == ".." || variant.size() > kMaxName)
    return false;
  for (std::size_t i = 0; i < variant.size(); ++i) {
    const auto c = static_cast<unsigned char>(variant[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    // The C1 controls, U+0080 to U+009F, in UTF-8.
    if (c == 0xC2 && i + 1 < variant.size()) {
      const auto next = static_cast<unsigned char>(variant[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

std::string invalid_variant_message(std::string_view variant) {
  return fmt::format("Invalid gameClientVariant: {}", variant);
}

std::optional<std::filesystem::path> variant_path(const std::filesystem::path& game_directory,
                                                  std::string_view variant,
                                                  std::string_view suffix) {
  if (!is_variant_name(variant)) return std::nullopt;
  std::string name(variant);
  if (name.size() + suffix.size() > kMaxName) name = short_name_of(variant);
  name += suffix;
  return game_directory / name;
}

std::string short_name_of(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

}  // namespace fileherd
