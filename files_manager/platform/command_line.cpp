// Level and format names, the format pre-scan and the option tip of both command lines.
#include "platform/command_line.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text.hpp"

namespace fileherd::platform::command_line {

log::Level level_from_name(std::string_view name) {
  using log::Level;
  const std::string lower = text::ascii_lower(name);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return Level::Info;
}

log::Format format_from_name(std::string_view name) {
  return text::ascii_lower(name) == "json" ? log::Format::Json : log::Format::Text;
}

log::Format requested_log_format(const std::vector<std::string>& arguments) {
  constexpr std::string_view kInline = "--logFormat=";
  auto format = log::Format::Text;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::optional<std::string> value;
    if (arguments[i] == "--logFormat" && i + 1 < arguments.size())
      value = arguments[++i];
    else if (arguments[i].rfind(kInline, 0) == 0)
      value = arguments[i].substr(kInline.size());
    if (!value) continue;
    const std::string lower = text::ascii_lower(*value);
    if (lower == "json" || lower == "text") format = format_from_name(lower);
  }
  return format;
}

std::optional<std::string> similar_option(std::string_view name,
                                          const std::vector<KnownOption>& known) {
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (const KnownOption& option : known) {
    const std::size_t distance = text::caseless_edit_distance(name, option.name);
    const std::size_t allowed = std::max<std::size_t>(2, option.name.size() / 3);
    if (distance <= allowed && (!best || distance < best_distance)) {
      best = option.name;
      best_distance = distance;
    }
  }
  if (best) return best;
  // A shortened name: the one option it begins, when only one does.
  std::optional<std::string> prefixed;
  const std::string lower = text::ascii_lower(name);
  if (lower.size() < 5) return std::nullopt;  // "--" and at least three letters
  for (const KnownOption& option : known) {
    if (text::ascii_lower(option.name).rfind(lower, 0) != 0) continue;
    if (prefixed) return std::nullopt;  // ambiguous
    prefixed = option.name;
  }
  return prefixed;
}

std::string unknown_option_text(std::string_view name, const std::vector<KnownOption>& known) {
  std::string text = fmt::format("unexpected argument '{}' found", name);
  if (auto similar = similar_option(name, known))
    text += fmt::format("\n  tip: a similar argument exists: '{}'", *similar);
  return text;
}

}  // namespace fileherd::platform::command_line
