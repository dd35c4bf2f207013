// Running the external patch tool without a shell.
#include "patch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace fileherd {

// Checks run in order: reachable, regular file, executable. The stat result is that of a link's
// target, so a link to a runnable tool passes.
std::optional<PatchToolProblem> patch_tool_problem(const std::filesystem::path& tool) {
  auto st = platform::fs::stat(tool);
  if (!st) {
    const int errnum = st.error().os_error();
    if (errnum == ENOENT) {
      // The first component on the way that is not there: what the player has to put back.
      std::filesystem::path missing = tool;
      // Walks up until a parent exists, keeping the last one that did not. For /opt/game/bin/tool
      // with only /opt present, missing becomes /opt/game/bin, then /opt/game, and the stat of
      // /opt ends the loop. A relative path ends at an empty parent; the root is its own parent,
      // which the second test catches.
      for (std::filesystem::path up = tool.parent_path(); !up.empty() && up != missing;
           up = up.parent_path()) {
        if (platform::fs::stat(up)) break;
        missing = up;
      }
      return PatchToolProblem{missing.string(), fmt::format("{} does not exist", missing.string())};
    }
    // The missing path stays empty here, since a failure such as EACCES does not show that
    // anything is absent.
    return PatchToolProblem{
        {}, fmt::format("{} cannot be reached: {}", tool.string(), st.error().message())};
  }
  if (!S_ISREG(st->st_mode))
    return PatchToolProblem{{}, fmt::format("{} is not a regular file", tool.string())};
  // Directories can carry execute bits too, so this test means something only after the
  // regular-file one. The mask drops the type bits: 0100644 is reported as 0644.
  if (::access(tool.c_str(), X_OK) != 0)
    return PatchToolProblem{
        {},
        fmt::format("{} is not executable by this user (mode {:04o}): {}", tool.string(),
                    st->st_mode & 07777, Error::from_errno(errno).message())};
  return std::nullopt;
}

Status<> patch(const std::filesystem::path& tool, const std::filesystem::path& target_file,
               const std::filesystem::path& patch_file, const std::filesystem::path& output_file,
               platform::runtime::StopToken stop) {
  using platform::text::debug;
  LOG_DEBUG(kPatchLogTarget, "Patching file: {}, diff: {}, destination: {}", debug(target_file),
            debug(patch_file), debug(output_file));

  auto failed = [&] { return fmt::format("Failed to patch file: {}", debug(target_file)); };
  // "-f": the applier replaces whatever is at the output path.
  auto completed = platform::process::run(
      tool, {target_file.native(), patch_file.native(), output_file.native(), "-f"},
      std::move(stop));
  if (!completed) {
    return with_code(ErrorCode::FilePatchExecute, std::move(completed).error().context(failed()));
  }
  // The tool ran but reported failure. Its stderr goes only to the log; the caller gets the same
  // code and message as above, without an underlying cause.
  if (!completed->success()) {
    LOG_ERROR(kPatchLogTarget, "HDiffPatch :: stderr: {}",
              platform::text::to_valid_utf8(completed->standard_error));
    return with_code(ErrorCode::FilePatchExecute, Error(failed()));
  }
  LOG_DEBUG(kPatchLogTarget, "HDiffPatch :: stdout: {}",
            platform::text::to_valid_utf8(completed->standard_output));
  return Ok{};
}

}  // namespace fileherd
