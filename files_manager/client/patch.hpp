// Runs the external patch tool: <tool> <target> <patch> <output> -f, no shell, empty stdin.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"
#include "platform/runtime.hpp"

namespace fileherd {

inline constexpr std::string_view kPatchLogTarget = "fileherd::patch";

// Why the patch tool at `tool` cannot be run by this process, found before any patch is applied
// so that a launcher hears it once per job rather than once per file: the path that is missing
// (the first component of `tool` that does not exist, `tool` itself when only its last one is
// missing) or the permission that is lacking, and a reason in words. None when the tool looks
// runnable (a regular file this process may execute); the run itself may still fail.
struct PatchToolProblem {
  std::string missing;  // empty when nothing is missing
  std::string reason;
};
std::optional<PatchToolProblem> patch_tool_problem(const std::filesystem::path& tool);

// Code FilePatchExecute on failure ("Failed to patch file: {:?}" with the target file).
Status<> patch(const std::filesystem::path& tool, const std::filesystem::path& target_file,
               const std::filesystem::path& patch_file, const std::filesystem::path& output_file,
               platform::runtime::StopToken stop = {});

}  // namespace fileherd
