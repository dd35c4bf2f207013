// The escalating retry and the small path and size helpers.
#include "utils.hpp"

#include "events.hpp"

namespace fileherd {

void report_retry(const RetrySubject& subject, int attempt, std::chrono::nanoseconds wait,
                  const ErrorWithCode& failure) {
  using platform::log::Level;
  if (!platform::log::enabled(Level::Info)) return;
  const double seconds = std::chrono::duration<double>(wait).count();
  events::Fields fields;
  fields.text("subject", subject.what.empty() ? "operation" : subject.what);
  if (!subject.url.empty()) fields.text("url", subject.url);
  if (!subject.path.empty()) fields.text("path", subject.path);
  if (!subject.destination.empty()) fields.text("destination", subject.destination);
  fields.number("attempt", static_cast<std::uint64_t>(attempt))
      .real("waitSeconds", seconds)
      .text("reason", failure.error.message())
      .raw("error", "{" + failure.json_fields() + "}");
  platform::log::write_json_event(
      Level::Info, kUtilsLogTarget,
      fmt::format("Retry {} in {}: {}", attempt, platform::text::duration(wait),
                  failure.error.message()),
      "retry", fields.str());
}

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
