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

// The patch of `file` (a full record of the new version) from `old`, if it gets one: when it
// changed, is no executable (a patched file keeps no mode), its pairing path is not in
// `ambiguous` (paths that another file of the version has or may have), and the old version's
// record at its destination has a CRC.
std::optional<PatchPlan> plan_patch(const GameFile& file, const PublishedVersion& old,
                                    const std::set<std::string>& ambiguous, bool executable);

// The pairing path of a record (records::pairing_path).
std::string pairing_path_of(const GameFile& file);

// plan_patch for each of `files`, the new version's full records, whose paths are all known.
std::vector<PatchPlan> plan_patches(const std::vector<GameFile>& files, const PublishedVersion& old,
                                    const std::set<std::string>& executable_destinations);

// The program `name` as found on PATH, if it is there.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Makes the patch of `plan` below `staging`/patches/<old version>/, zipped when that saves a
// tenth. None, after a warning, when the tool fails (exit status, signal, no output) or the
// patch as downloaded would be more than half the full file's download. `work` is a folder for
// unpacked inputs. Errors: Write (the staging folder), Interrupted (a stop request).
Step<std::optional<GameFile>> make_patch(const PatchPlan& plan,
                                         const std::filesystem::path& staging,
                                         const std::filesystem::path& work,
                                         const std::filesystem::path& tool,
                                         platform::runtime::StopToken stop);

}  // namespace fileherd::publish
