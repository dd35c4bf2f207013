// Patches from earlier versions, made by an external diff tool (HDiffPatch's `hdiffz old new
// out` command line) and named so that fileherd's update planner pairs each with its full file.
//
// fileherd pairs a patch with the file whose path it names: the patch's path below
// "patches/<old version>/" without two extensions is the file's path, or the file's path without
// its last extension ("/patches/1.0/data/a.bin.zip.diff.zip" and "/patches/1.0/data/a.bin.diff.zip"
// both name "/data/a.bin.zip"), and the installed file is proven to be the old version's by the
// old manifest's record at the same destination. Earlier fileherds pair by bare file name
// instead: a full record's name is its path's final component without one extension, a patch's
// without two, proven by the old manifest's first record of that name. So a patch takes the
// second form, which both pair, where the name pairs it exactly (the name belongs to one file of
// the version, the old version's first record of it is the same file, and the file's mode does
// not matter: earlier fileherds give a patched file none); otherwise the first form, which no
// earlier fileherd pairs with anything (no full record is named with its extension on), so files
// with one name in several folders and executables get patches without misleading them. Either
// way the path a patch names belongs to no other file of the version.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "failure.hpp"
#include "platform/runtime.hpp"
#include "previous.hpp"
#include "records/game_file.hpp"

namespace fileherd::publish {

struct PatchPlan {
  const PublishedVersion* old = nullptr;
  GameFile old_record;
  GameFile new_record;  // as published in the new version
  std::string path;     // the path the patch names, below patches/<old version>/
};

// Why a file that changed since an earlier version gets no patch from it.
enum class NoPatch : std::uint8_t {
  RepeatedName,  // every path the patch could name, another file of the version has or may have
  Executable,    // its record carries no mode, which a patched file would not keep
  Bundle,        // a bundle travels whole, as one archive
  NoEarlierCrc,  // the earlier record has no CRC that would prove the installed file
  ToolFailed,    // the diff tool failed (or the earlier file could not be unpacked for it)
  NotSmaller,    // the patch would be more than half the full file's download
};
inline constexpr std::size_t kNoPatchReasons = 6;
// "repeated name", "executable", "bundle", "no earlier CRC", "tool failed", "patch not smaller
// than half".
std::string_view no_patch_text(NoPatch reason);
// The key of a reason in JSON records: "repeatedName", "executable", ...
std::string_view no_patch_key(NoPatch reason);

// What becomes of `file` (a full record of the new version) against `old`: a plan when it gets a
// patch, a reason when it changed and gets none, neither when it is unchanged or new.
struct PatchDecision {
  std::optional<PatchPlan> plan;
  std::optional<NoPatch> skipped;
};

// Names and paths that more than one file of a version has or may have, whichever form (archive
// or plain) each file takes: a patch names none of them.
struct Ambiguous {
  std::set<std::string> names;  // by the name rule of earlier fileherds
  std::set<std::string> paths;  // the paths patches may name (pairing_paths)
};

// The paths a patch of the file published at `path` may name: the path without its leading "/",
// and without its last extension too.
std::set<std::string> pairing_paths(std::string_view path);

// Counts what each file's forms may be called (`forms` of each: its possible published paths).
Ambiguous ambiguous_of(const std::vector<std::vector<std::string>>& forms);

// The patch of `file` from `old`, if it gets one: when it changed, a path for the patch names it
// alone (see above), its record carries its mode if it is an executable (fileherd gives the
// patched file that mode), and the old version's record at its destination has a CRC.
PatchDecision decide_patch(const GameFile& file, const PublishedVersion& old,
                           const Ambiguous& ambiguous, bool executable);
// decide_patch's plan alone.
std::optional<PatchPlan> plan_patch(const GameFile& file, const PublishedVersion& old,
                                    const Ambiguous& ambiguous, bool executable);

// plan_patch for each of `files`, the new version's full records, whose paths are all known.
std::vector<PatchPlan> plan_patches(const std::vector<GameFile>& files, const PublishedVersion& old,
                                    const std::set<std::string>& executable_destinations);

// The program `name` as found on PATH, if it is there.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// How long the diff tool may take for a pair of `old_size` and `new_size` bytes: `chosen` when
// it is not zero, else a generous allowance for the slowest tool on a large pair, 60 s plus 2 s
// per MiB of the two (a diff tool works at many MiB a second; one that takes ten times longer is
// stuck, not slow).
std::chrono::seconds patch_time_limit(std::uint64_t old_size, std::uint64_t new_size,
                                      std::chrono::seconds chosen);

// What make_patch made: the patch record, or why there is none.
struct MadePatch {
  std::optional<GameFile> patch;
  std::optional<NoPatch> skipped;
};

// About the memory the diff tool needs for a pair of `old_size` and `new_size` bytes: bsdiff's
// suffix array of 8-byte indexes over the old file, both files, and room for the tool itself
// (HDiffPatch's hdiffz needs less in its default mode). What decides how many pairs are diffed
// at once.
std::uint64_t diff_memory_estimate(std::uint64_t old_size, std::uint64_t new_size);

// What the diff tool made of a pair, before the patch is named or checked.
struct DiffOutput {
  std::filesystem::path old_content;  // the old file's content as the tool saw it
  bool old_unpacked = false;          // old_content is an unpacked copy in the work folder
  std::filesystem::path patch;        // the tool's output; empty when there is none
  std::string failure;                // without a patch: why, in the words of the warning
  std::chrono::seconds limit{};       // the time limit each tool has for this pair
};

// The first half of make_patch, which needs only the pair: runs the diff tool (see make_patch)
// on the content of `old_record` of `old` (unpacked into `work` when it is an archive) and the
// file at `new_content`, the new version's content. A tool that fails is no error here (see
// DiffOutput::failure, which make_patch's warning gives). Errors: Interrupted.
Step<DiffOutput> run_diff(const PublishedVersion& old, const GameFile& old_record,
                          const std::filesystem::path& new_content,
                          const std::filesystem::path& work, const std::filesystem::path& tool,
                          platform::runtime::StopToken stop, std::chrono::seconds time_limit = {});

// The second half: the patch of `plan` from `diff` (run_diff's output for its pair), checked
// with `patch_tool` and placed, as make_patch says. The diff's files in `work` are removed.
Step<MadePatch> finish_patch(const PatchPlan& plan, const DiffOutput& diff,
                             const std::filesystem::path& staging,
                             const std::filesystem::path& work, platform::runtime::StopToken stop,
                             const std::filesystem::path& patch_tool = {});

// Removes what run_diff left in the work folder, for a pair that gets no patch after all.
void discard_diff(const DiffOutput& diff);

// Makes the patch of `plan` below `staging`/patches/<old version>/, zipped when that saves a
// tenth. None, after a warning, when the tool fails (exit status, signal, no output, or still
// running after `time_limit`, see patch_time_limit, which ends it and what it started:
// ToolFailed) or, after a Debug line, when the patch as downloaded would be more than half the full
// file's download (NotSmaller). With a `patch_tool` (fileherd's, run as `TOOL old patch output
// -f`), the patch is applied to the old file first and published only when that gives the new
// file's bytes (its CRC, size and SHA-256): a diff tool's garbage, or another pair's patch,
// costs the file its patch (a warning, ToolFailed), never a player's install. The time limit
// holds for each tool. `work` is a folder for unpacked inputs. Errors: Write (the staging
// folder), Interrupted (a stop request).
Step<MadePatch> make_patch(const PatchPlan& plan, const std::filesystem::path& staging,
                           const std::filesystem::path& work, const std::filesystem::path& tool,
                           platform::runtime::StopToken stop, std::chrono::seconds time_limit = {},
                           const std::filesystem::path& patch_tool = {});

}  // namespace fileherd::publish
