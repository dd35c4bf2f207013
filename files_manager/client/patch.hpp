// Runs the external patch tool: <tool> <target> <patch> <output> -f, no shell, empty stdin.
#pragma once

#include <filesystem>

#include "error.hpp"
#include "platform/runtime.hpp"

namespace fileherd {

inline constexpr std::string_view kPatchLogTarget = "fileherd::patch";

// Code FilePatchExecute on failure ("Failed to patch file: {:?}" with the target file).
Status<> patch(const std::filesystem::path& tool, const std::filesystem::path& target_file,
               const std::filesystem::path& patch_file, const std::filesystem::path& output_file,
               platform::runtime::StopToken stop = {});

}  // namespace fileherd
