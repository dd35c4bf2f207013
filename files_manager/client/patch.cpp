#include "patch.hpp"

#include <string>
#include <string_view>

#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace fileherd {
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
