// The typed records a launcher reads with "--logFormat json": what the job is (start), what it
// will do (plan), what became of each file (file), and how it ended (error, done). Progress and
// retry records come from the task runner and the retry loop; every other record is a `log`.
//
// The records and their keys are documented as a JSON Schema in docs/events.schema.json. Except
// `start`, whose text line is "Installation type: ...", they exist only in the JSON format: the
// text output stays line for line what it was. Each writer checks the level itself; `error` and
// `done` are written at every level, so that a launcher always learns how the job ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "file.hpp"

namespace fileherd::events {

// What the job does, as a launcher names it. A job that starts `ready` (the installed version is
// the wanted one) turns out `repair` once its check has found files to fetch again.
enum class JobKind : std::uint8_t { Install, Update, Verify, Repair, Ready };
std::string_view job_kind_name(JobKind kind);  // "install", "update", ...

// JSON object members, built one key at a time: `"a": 1, "b": "x"`.
class Fields {
 public:
  Fields& text(std::string_view key, std::string_view value);
  Fields& optional_text(std::string_view key, const std::optional<std::string>& value);
  Fields& number(std::string_view key, std::uint64_t value);
  Fields& real(std::string_view key, double value);
  Fields& raw(std::string_view key, std::string_view json);
  const std::string& str() const { return text_; }

 private:
  Fields& key(std::string_view key);
  std::string text_;
};

// What the start record says: the job's facts and the command line's choices it runs with.
struct Start {
  JobKind kind = JobKind::Install;
  std::string_view installation_type = {};  // "Install", "Update" or "Ready"
  std::optional<std::string> installed_version = std::nullopt;
  std::string_view manifest_version = {};   // the version the target manifest says it describes
  std::string_view requested_version = {};  // gameVersion as given
  std::string_view variant = {};
  std::string_view endpoint = {};
  std::filesystem::path install_directory = {};
};
// The "Installation type: ..." line, with the job's facts as its fields.
void start(const Start& facts);

// The records the install batch will process (or, in verify mode, would), and what the check
// pass looked at: `checked` records of `checked_bytes` installed bytes.
struct PlanFacts {
  JobKind kind = JobKind::Install;
  std::size_t checked = 0;
  std::uint64_t checked_bytes = 0;
};
void plan(const PlanFacts& facts, const std::vector<GameFile>& files);

// What a plan holds: full files to download and patches, each with the bytes of their downloads.
struct PlanTotals {
  std::size_t downloads = 0;
  std::uint64_t download_bytes = 0;
  std::size_t patches = 0;
  std::uint64_t patch_bytes = 0;
};
PlanTotals plan_totals(const std::vector<GameFile>& files);

// One file of the install batch that ended: finished, failed, or stopped before it finished.
void file(const GameFile& record, const FileReport& report, const ErrorWithCode* failure);

// The patch record `record` failed (`why`) and its full file is being installed instead: a file
// record with outcome "fallingBack", written when the fallback starts. Its file has another
// record when it ends.
void falling_back(const GameFile& record, const ErrorWithCode& why);

// The patch tool cannot be run (`reason`; `missing`: the path that is not there, if that is
// why), so the batch's `patches` patch records will fall back to their full files, `full_bytes`
// more to download. Written once per job, before the batch, as a Warn record of the JSON form.
void patch_tool_unavailable(std::string_view tool, std::string_view missing,
                            std::string_view reason, std::size_t patches, std::uint64_t full_bytes);

// The file records of a batch, summed: what the done record says of the files.
struct FileTally {
  std::size_t installed = 0;  // every file put in place: installed, patched or fell back
  std::size_t patched = 0;
  std::size_t fell_back = 0;
  std::size_t failed = 0;
  std::size_t stopped = 0;
  std::size_t left_partial = 0;  // failed or stopped files whose partial downloads stay
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t bytes_resumed = 0;
  std::uint64_t bytes_left_partial = 0;

  void add(const FileReport& report);
};

// The job's end. `kind` is absent when the job ended before it knew what it was; `verify_found`
// is what a verify found to fetch (the plan's totals), for a verify job only.
struct Done {
  std::optional<JobKind> kind = std::nullopt;
  std::chrono::nanoseconds elapsed{};
  FileTally files = {};
  std::optional<PlanTotals> verify_found = std::nullopt;
};
void done(const Done& facts);
// The failure that ended the job (the report's fields), then its done record.
void failed(const platform::report::Coded& failure, const Done& facts);

}  // namespace fileherd::events
