// Patches from earlier versions, made by an external diff tool (HDiffPatch's `hdiffz old new
// out` command line) and named so that fileherd's update planner pairs each with its full file.
//
// fileherd pairs a patch with the file whose path it names: a full record's path without one
// extension, a patch's below "patches/<old version>/" without two ("/data/a.bin.zip" and
// "/patches/1.0/data/a.bin.diff.zip" both give "data/a.bin"), and the installed file is proven
// to be the old version's by the old manifest's record at the same destination. A patch is
// therefore made where that pairing is exact: the path belongs to one file of the new version
// (whichever form, archive or plain, each file takes), and the old version has the same file,
// with its CRC, at the same destination. Files with the same name in other folders get their
// own patches.
#pragma once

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
  std::string path;     // the pairing path (records::pairing_path)
};

// Why a file that changed since an earlier version gets no patch from it.
enum class NoPatch : std::uint8_t {
  RepeatedName,  // another file of the version has or may have its pairing path
  Executable,    // a patched file would keep no mode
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

// The patch of `file` from `old`, if it gets one: when it changed, is no executable (a patched
// file keeps no mode), its pairing path is not in `ambiguous` (paths that another file of the
// version has or may have), and the old version's record at its destination has a CRC.
PatchDecision decide_patch(const GameFile& file, const PublishedVersion& old,
                           const std::set<std::string>& ambiguous, bool executable);
// decide_patch's plan alone.
std::optional<PatchPlan> plan_patch(const GameFile& file, const PublishedVersion& old,
                                    const std::set<std::string>& ambiguous, bool executable);

// The pairing path of a record (records::pairing_path).
std::string pairing_path_of(const GameFile& file);

// plan_patch for each of `files`, the new version's full records, whose paths are all known.
std::vector<PatchPlan> plan_patches(const std::vector<GameFile>& files, const PublishedVersion& old,
                                    const std::set<std::string>& executable_destinations);

// The program `name` as found on PATH, if it is there.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// What make_patch made: the patch record, or why there is none.
struct MadePatch {
  std::optional<GameFile> patch;
  std::optional<NoPatch> skipped;
};

// Makes the patch of `plan` below `staging`/patches/<old version>/, zipped when that saves a
// tenth. None, after a warning, when the tool fails (exit status, signal, no output: ToolFailed)
// or, after a Debug line, when the patch as downloaded would be more than half the full file's
// download (NotSmaller). `work` is a folder for unpacked inputs. Errors: Write (the staging
// folder), Interrupted (a stop request).
Step<MadePatch> make_patch(const PatchPlan& plan, const std::filesystem::path& staging,
                           const std::filesystem::path& work, const std::filesystem::path& tool,
                           platform::runtime::StopToken stop);

}  // namespace fileherd::publish
