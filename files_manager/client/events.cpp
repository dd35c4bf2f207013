#include "events.hpp"

#include <fmt/format.h>

#include <cmath>

#include "platform/log.hpp"
#include "platform/saturating.hpp"

namespace fileherd::events {
namespace {

using platform::log::json_string;
using platform::log::Level;

constexpr std::string_view kEntryTarget = "fileherd";
constexpr std::string_view kGameTarget = "fileherd::game";
constexpr std::string_view kFileTarget = "fileherd::file";

// A number of seconds as JSON: finite, and without the exponent form for small values.
std::string seconds_json(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "0";
  return fmt::format("{:.6f}", seconds);
}

}  // namespace

std::string_view job_kind_name(JobKind kind) {
  switch (kind) {
    case JobKind::Install:
      return "install";
    case JobKind::Update:
      return "update";
    case JobKind::Verify:
      return "verify";
    case JobKind::Repair:
      return "repair";
    case JobKind::Ready:
      return "ready";
  }
  return "install";
}

Fields& Fields::key(std::string_view key) {
  if (!text_.empty()) text_ += ", ";
  text_ += json_string(key);
  text_ += ": ";
  return *this;
}

Fields& Fields::text(std::string_view name, std::string_view value) {
  key(name).text_ += json_string(value);
  return *this;
}

Fields& Fields::optional_text(std::string_view name, const std::optional<std::string>& value) {
  return value ? text(name, *value) : raw(name, "null");
}

Fields& Fields::number(std::string_view name, std::uint64_t value) {
  key(name).text_ += fmt::format("{}", value);
  return *this;
}

Fields& Fields::real(std::string_view name, double value) { return raw(name, seconds_json(value)); }

Fields& Fields::raw(std::string_view name, std::string_view json) {
  key(name).text_ += json;
  return *this;
}

void start(const Config& config, const Start& facts) {
  if (!platform::log::enabled(Level::Info)) return;
  Fields fields;
  fields.text("kind", job_kind_name(facts.kind))
      .text("installationType", facts.installation_type)
      .text("requestedVersion", config.game_version)
      .optional_text("installedVersion", facts.installed_version)
      .text("manifestVersion", facts.manifest_version)
      .text("variant", config.game_client_variant)
      .text("endpoint", config.game_files_endpoint)
      .text("installDirectory", config.install_directory.string());
  platform::log::write_event(Level::Info, kEntryTarget,
                             fmt::format("Installation type: {}", facts.installation_type), "start",
                             fields.str());
}

void plan(const PlanFacts& facts, const std::vector<GameFile>& files) {
  if (!platform::log::enabled(Level::Info)) return;
  std::uint64_t download_bytes = 0, patch_bytes = 0;
  std::size_t downloads = 0, patches = 0;
  for (const GameFile& file : files) {
    const auto size = static_cast<std::uint64_t>(download_size(file));
    if (file.target) {
      ++patches;
      patch_bytes = platform::saturating_add(patch_bytes, size);
    } else {
      ++downloads;
      download_bytes = platform::saturating_add(download_bytes, size);
    }
  }
  Fields fields;
  fields.text("kind", job_kind_name(facts.kind))
      .number("filesToDownload", downloads)
      .number("bytesToDownload", download_bytes)
      .number("filesToPatch", patches)
      .number("bytesToPatch", patch_bytes)
      .number("filesChecked", facts.checked)
      .number("bytesChecked", facts.checked_bytes);
  // What a verify found missing or damaged, with the sizes a repair would fetch and install.
  if (facts.kind == JobKind::Verify) {
    std::string list = "[";
    for (const GameFile& file : files) {
      if (list.size() > 1) list += ", ";
      Fields entry;
      entry.text("path", file.path)
          .text("destination", file.destination)
          .number("downloadBytes", static_cast<std::uint64_t>(download_size(file)))
          .number("sizeBytes", static_cast<std::uint64_t>(assembled_size(file)));
      list += "{" + entry.str() + "}";
    }
    fields.raw("files", list + "]");
  }
  platform::log::write_json_event(
      Level::Info, kGameTarget,
      fmt::format("Plan: {} file(s) to download, {} to patch", downloads, patches), "plan",
      fields.str());
}

void file(const GameFile& record, const FileReport& report, const ErrorWithCode* failure) {
  if (!platform::log::enabled(Level::Info)) return;
  Fields fields;
  fields.text("path", record.path)
      .text("destination", record.target ? record.target->destination : record.destination)
      .text("outcome", file_outcome_name(report.outcome))
      .number("bytesTransferred", report.bytes_transferred)
      .number("bytesResumed", report.bytes_resumed)
      .number("attempts", static_cast<std::uint64_t>(report.attempts));
  if (record.target) fields.text("patch", record.destination);
  if (failure) fields.raw("error", "{" + failure->json_fields() + "}");
  platform::log::write_json_event(
      failure ? Level::Error : Level::Info, kFileTarget,
      fmt::format("File {}: {}", file_outcome_name(report.outcome), record.destination.view()),
      "file", fields.str());
}

namespace {

void write_done(bool success, const Done& facts, int code) {
  Fields fields;
  fields.text("result", success ? "success" : "failure");
  if (facts.kind)
    fields.text("kind", job_kind_name(*facts.kind));
  else
    fields.raw("kind", "null");
  fields.number("code", static_cast<std::uint64_t>(code))
      .real("elapsedSeconds", std::chrono::duration<double>(facts.elapsed).count())
      .number("bytesDownloaded", facts.bytes_downloaded)
      .number("bytesResumed", facts.bytes_resumed)
      .number("filesInstalled", facts.files_installed);
  platform::log::write_json_event(success ? Level::Info : Level::Error, kEntryTarget,
                                  success ? "Done" : "Failed", "done", fields.str());
}

}  // namespace

void done(const Done& facts) { write_done(true, facts, 0); }

void failed(const ErrorWithCode& error, int signal_number, const Done& facts) {
  platform::log::write_json_event(Level::Error, kEntryTarget, error.error.message(), "error",
                                  error.json_fields(signal_number));
  write_done(false, facts, exit_status(error.code, signal_number));
}

}  // namespace fileherd::events
