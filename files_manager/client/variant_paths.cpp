// Where a client variant's install directory, lock, partial folder and side file lie in the game
// directory.
#include "variant_paths.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "quick_check.hpp"

namespace fileherd {
namespace {

constexpr std::size_t kMaxName = 255;

// ASCII letters compared without case, as a case-insensitive disk compares them.
bool same_caseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool ends_caseless(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         same_caseless(text.substr(text.size() - suffix.size()), suffix);
}

// The entries of the game directory that are not a variant's install directory: the places
// derived from every variant's name (see variant_path), and the local manifest's own.
bool is_kept_place(std::string_view variant) {
  constexpr std::string_view kManifest = "manifest.json";
  for (std::string_view suffix : {kLockSuffix, kPartialFolderSuffix, kIdentitiesSuffix})
    if (ends_caseless(variant, suffix)) return true;
  if (same_caseless(variant, kManifest)) return true;
  // ".manifest.json.<pid>.<n>.tmp": the manifest written crash-safely beside itself.
  constexpr std::string_view kTemporary = ".manifest.json.";
  return variant.size() >= kTemporary.size() &&
         same_caseless(variant.substr(0, kTemporary.size()), kTemporary);
}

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
  return !is_kept_place(variant);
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

std::optional<VariantPlaces> variant_places(const std::filesystem::path& game_directory,
                                            std::string_view variant) {
  auto install = variant_path(game_directory, variant);
  if (!install) return std::nullopt;
  VariantPlaces places;
  places.temp = *install / "temp";
  places.install = std::move(*install);
  places.lock = *variant_path(game_directory, variant, kLockSuffix);
  places.partial = *variant_path(game_directory, variant, kPartialFolderSuffix);
  places.identities = *variant_path(game_directory, variant, kIdentitiesSuffix);
  return places;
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
