// The typed JSON records of a job: start, plan, file, error and done.
#include "events.hpp"

#include <fmt/format.h>

#include <cmath>

#include "platform/log.hpp"
#include "platform/saturating.hpp"

namespace fileherd::events {
namespace {

using platform::log::json_string;
using platform::log::Level;

// Builds the log records that tell a launcher how a job goes. Each writer collects its members in
// a Fields object and passes the joined text to platform::log with a level, a target, a message
// and the record's name. The writers up to the patch tool's return early when their level is off,
// while the two that end a job write without asking. FileTally sums the per-file reports into the
// counts of the closing record, and plan_numbers gives the plan and a verify's closing record the
// same keys.
constexpr std::string_view kEntryTarget = "fileherd";
constexpr std::string_view kGameTarget = "fileherd::game";
constexpr std::string_view kFileTarget = "fileherd::file";

// A number of seconds as JSON: finite, and without the exponent form for small values.
std::string seconds_json(double seconds) {
  // JSON has no form for NaN or infinity, so these become 0, as does a negative duration.
  if (!std::isfinite(seconds) || seconds < 0) return "0";
  // Fixed notation with six decimals: 0.00001 is written 0.000010, not 1e-05, and anything under
  // half a microsecond becomes 0.000000.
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
  // Reached only by a value outside the enumerators; the switch covers each of them.
  return "install";
}

// The separator goes before every key but the first, told by the text still being empty. The
// result is therefore a bare member list without braces: a caller that nests it adds them. Keys
// are not checked for duplicates.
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
  // An absent value is written as null, so the key is there either way.
  return value ? text(name, *value) : raw(name, "null");
}

Fields& Fields::number(std::string_view name, std::uint64_t value) {
  key(name).text_ += fmt::format("{}", value);
  return *this;
}

// Formats by the rule for seconds, so a negative value comes out as 0; it does not suit numbers
// that may be below zero.
Fields& Fields::real(std::string_view name, double value) { return raw(name, seconds_json(value)); }

// The value is appended as it stands, without quoting or escaping, so it must already be one
// complete JSON value such as null, an object or an array.
Fields& Fields::raw(std::string_view name, std::string_view json) {
  key(name).text_ += json;
  return *this;
}

void start(const Start& facts) {
  if (!platform::log::enabled(Level::Info)) return;
  Fields fields;
  fields.text("kind", job_kind_name(facts.kind))
      .text("installationType", facts.installation_type)
      .text("requestedVersion", facts.requested_version)
      .optional_text("installedVersion", facts.installed_version)
      .text("manifestVersion", facts.manifest_version)
      .text("variant", facts.variant)
      .text("endpoint", facts.endpoint)
      .text("installDirectory", facts.install_directory.string());
  platform::log::write_event(Level::Info, kEntryTarget,
                             fmt::format("Installation type: {}", facts.installation_type), "start",
                             fields.str());
}

PlanTotals plan_totals(const std::vector<GameFile>& files) {
  PlanTotals totals;
  for (const GameFile& file : files) {
    const auto size = static_cast<std::uint64_t>(download_size(file));
    // A target marks a patch record. Two full files of 100 and 50 bytes and a patch of 7 give
    // downloads 2 with 150 bytes and patches 1 with 7 bytes.
    if (file.target) {
      ++totals.patches;
      // A sum too large for 64 bits stays at the maximum instead of wrapping round to a small
      // number.
      totals.patch_bytes = platform::saturating_add(totals.patch_bytes, size);
    } else {
      ++totals.downloads;
      totals.download_bytes = platform::saturating_add(totals.download_bytes, size);
    }
  }
  return totals;
}

namespace {

// Returns the same object, so the caller can go on chaining members.
Fields& plan_numbers(Fields& fields, const PlanTotals& totals) {
  return fields.number("filesToDownload", totals.downloads)
      .number("bytesToDownload", totals.download_bytes)
      .number("filesToPatch", totals.patches)
      .number("bytesToPatch", totals.patch_bytes);
}

}  // namespace

void plan(const PlanFacts& facts, const std::vector<GameFile>& files) {
  if (!platform::log::enabled(Level::Info)) return;
  const PlanTotals totals = plan_totals(files);
  const std::size_t downloads = totals.downloads, patches = totals.patches;
  Fields fields;
  fields.text("kind", job_kind_name(facts.kind));
  plan_numbers(fields, totals)
      .number("filesChecked", facts.checked)
      .number("bytesChecked", facts.checked_bytes);
  // What a verify found missing or damaged, with the sizes a repair would fetch and install.
  if (facts.kind == JobKind::Verify) {
    // The list starts as its opening bracket alone, so a length above 1 means an entry is already
    // in it and a comma is due. With no files the result is an empty array.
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
  // For a patch record, "destination" names the file the patch is to produce, and the patch's own
  // destination goes under "patch" below. A launcher can so match the record to the game file
  // whether it was patched or fetched whole.
  fields.text("path", record.path)
      .text("destination", record.target ? record.target->destination : record.destination)
      .text("outcome", file_outcome_name(report.outcome))
      .number("bytesTransferred", report.bytes_transferred)
      .number("bytesResumed", report.bytes_resumed)
      .number("bytesLeftPartial", report.bytes_left_partial)
      .number("attempts", static_cast<std::uint64_t>(report.attempts));
  // Left out, rather than written as 0, when the report has no such count.
  if (report.bytes_reused) fields.number("bytesReused", *report.bytes_reused);
  if (record.target) fields.text("patch", record.destination);
  // The failure's members come without braces, so they are added here to nest it as an object.
  if (failure) fields.raw("error", "{" + failure->json_fields() + "}");
  platform::log::write_json_event(
      failure ? Level::Error : Level::Info, kFileTarget,
      fmt::format("File {}: {}", file_outcome_name(report.outcome), record.destination.view()),
      "file", fields.str());
}

void falling_back(const GameFile& record, const ErrorWithCode& why) {
  // The target is dereferenced below, so a record without one must leave here.
  if (!platform::log::enabled(Level::Info) || !record.target) return;
  std::string reason;
  // Joins the error's chain into one line: parts a, b and c become "a: b: c".
  for (const std::string& part : why.error.chain()) reason += (reason.empty() ? "" : ": ") + part;
  Fields fields;
  fields.text("path", record.path)
      .text("destination", record.target->destination)
      .text("outcome", "fallingBack")
      .text("patch", record.destination)
      .text("reason", reason)
      .raw("error", "{" + why.json_fields() + "}");
  platform::log::write_json_event(
      Level::Info, kFileTarget,
      fmt::format("File fallingBack: {}", record.target->destination.view()), "file", fields.str());
}

void patch_tool_unavailable(std::string_view tool, std::string_view missing,
                            std::string_view reason, std::size_t patches,
                            std::uint64_t full_bytes) {
  if (!platform::log::enabled(Level::Warn)) return;
  Fields fields;
  fields.text("path", tool);
  // An empty path means that no missing file is the reason, and is written as null rather than as
  // an empty string.
  if (missing.empty())
    fields.raw("missing", "null");
  else
    fields.text("missing", missing);
  fields.text("reason", reason)
      .number("filesFallingBack", patches)
      .number("bytesFallingBack", full_bytes);
  platform::log::write_json_event(
      Level::Warn, kGameTarget,
      fmt::format("The patch tool cannot run: {}; {} patch(es) fall back to their full files, {} "
                  "more bytes to download",
                  reason, patches, full_bytes),
      "patchTool", fields.str());
}

// Patched and fallen-back files also count as installed: one report each of Patched, FellBack and
// Installed gives installed 3, patched 1 and fell_back 1. Adding the three fields together would
// count files twice.
void FileTally::add(const FileReport& report) {
  using platform::saturating_add;
  switch (report.outcome) {
    case FileOutcome::Patched:
      ++patched;
      ++installed;
      break;
    case FileOutcome::FellBack:
      ++fell_back;
      ++installed;
      break;
    case FileOutcome::Installed:
      ++installed;
      break;
    case FileOutcome::Failed:
      ++failed;
      break;
    case FileOutcome::Stopped:
      ++stopped;
      break;
  }
  // Counts files, while the sum below counts their bytes; it depends on the report's bytes and not
  // on its outcome.
  if (report.bytes_left_partial > 0) ++left_partial;
  // Bytes are added for every outcome, so the traffic of failed and stopped files is part of the
  // total.
  bytes_downloaded = saturating_add(bytes_downloaded, report.bytes_transferred);
  bytes_resumed = saturating_add(bytes_resumed, report.bytes_resumed);
  bytes_left_partial = saturating_add(bytes_left_partial, report.bytes_left_partial);
}

namespace {

// Shared by both endings, so success and failure records carry the same keys in the same order.
void write_done(bool success, const Done& facts, int code) {
  Fields fields;
  fields.text("result", success ? "success" : "failure");
  if (facts.kind)
    fields.text("kind", job_kind_name(*facts.kind));
  else
    fields.raw("kind", "null");
  fields.number("code", static_cast<std::uint64_t>(code))
      .real("elapsedSeconds", std::chrono::duration<double>(facts.elapsed).count())
      .number("bytesDownloaded", facts.files.bytes_downloaded)
      .number("bytesResumed", facts.files.bytes_resumed)
      .number("bytesLeftPartial", facts.files.bytes_left_partial)
      .number("filesInstalled", facts.files.installed)
      .number("filesPatched", facts.files.patched)
      .number("filesFellBack", facts.files.fell_back)
      .number("filesFailed", facts.files.failed)
      .number("filesStopped", facts.files.stopped)
      .number("filesLeftPartial", facts.files.left_partial);
  // The four plan keys appear only when the caller supplied totals; otherwise they are absent, not
  // zero.
  if (facts.verify_found) plan_numbers(fields, *facts.verify_found);
  platform::log::write_json_event(success ? Level::Info : Level::Error, kEntryTarget,
                                  success ? "Done" : "Failed", "done", fields.str());
}

}  // namespace

void done(const Done& facts) { write_done(true, facts, 0); }

// The error record must come before the done record, which closes the job for a reader. Both take
// their code from the same failure, so the two agree.
void failed(const platform::report::Coded& failure, const Done& facts) {
  platform::log::write_json_event(Level::Error, kEntryTarget, failure.error.message(), "error",
                                  platform::report::json_fields(failure));
  write_done(false, facts, failure.status);
}

}  // namespace fileherd::events
