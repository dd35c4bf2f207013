// Checking a published version the way fileherd will meet it: every record's file is there with
// its size and CRCs (an archive's entries too), and, given the patch applier, every patch turns
// the old version's file into the new one.
#pragma once

#include <filesystem>
#include <optional>

#include "failure.hpp"
#include "platform/minisign.hpp"
#include "platform/runtime.hpp"

namespace fileherd::publish {

struct CheckSummary {
  std::size_t files = 0;    // records checked
  std::size_t patches = 0;  // patch records checked
  std::size_t applied = 0;  // patches applied with the patch tool
};

// Checks `version_directory` (SITE/V). Every fault is logged at Error level; then the result is
// CheckFailed with the faults as causes. CheckUnreadable when the documents cannot be read.
// `patch_tool` empty: patches are checked as files only. With `trusted`, each document's
// signature must verify with it for the document's version, and every record that fileherd
// downloads must carry its SHA-256; SHA-256 fields that are there are checked either way.
Step<CheckSummary> check_release(
    const std::filesystem::path& version_directory, const std::filesystem::path& patch_tool,
    platform::runtime::StopToken stop = {},
    const std::optional<platform::minisign::PublicKey>& trusted = std::nullopt);

}  // namespace fileherd::publish
