// Patches from earlier versions, made by an external diff tool (HDiffPatch's `hdiffz old new
// out` command line) and named so that fileherd's update planner pairs each with its full file.
//
// fileherd pairs by bare file name: a full record's name is its path's final component without
// one extension, a patch's without two ("/data/a.bin.zip" and "/patches/1.0/a.bin.diff.zip" both
// give "a.bin"), and the installed file is proven to be the old version's by the first record of
// the old manifest with that name. A patch is therefore made only where that pairing is exact:
// the name belongs to one file of the new version, and the old manifest's first record with it
// is the same file with its CRC.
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
  std::string name;     // the pairing name
};

// The patch of `file` (a full record of the new version) from `old`, if it gets one: when it
// changed, is no executable (a patched file keeps no mode), its name is not in `ambiguous`
// (names that another file of the version has or may have), and the old version's first record
// of that name is the same file with its CRC.
std::optional<PatchPlan> plan_patch(const GameFile& file, const PublishedVersion& old,
                                    const std::set<std::string>& ambiguous, bool executable);

// The pairing name of a record (its path's final component without one extension).
std::string pairing_name(const GameFile& file);

// plan_patch for each of `files`, the new version's full records, whose names are all known.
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
