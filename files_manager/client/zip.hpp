// Extraction of a downloaded ZIP archive, and verification of a kept archive against the files
// extracted from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/fs.hpp"
#include "quick_check.hpp"

namespace fileherd {

inline constexpr std::string_view kZipLogTarget = "fileherd::zip";

// Extracts every entry with a safe name into `output_directory`, checking each against
// `expected_crc` (when given) or its own CRC, and restoring Unix mode bits (masked to 0777).
// An entry with a Unix mode whose file name is one of `executable_names` is made 0755 whatever
// mode the archive gives it. Yields the regular files it wrote, in archive order: each was
// hashed as it was written and found to have its expected CRC.
Result<std::vector<std::filesystem::path>, Error> unzip_file(
    const std::filesystem::path& archive, const std::filesystem::path& output_directory,
    std::optional<std::int64_t> expected_crc,
    std::span<const std::string_view> executable_names = {});

// The same with every step resolved beneath `tree`'s root, `output_directory` included (made
// when missing): a directory on the way that is a link fails the entry with the link named,
// also one swapped in while the extraction runs.
Result<std::vector<std::filesystem::path>, Error> unzip_file(
    const std::filesystem::path& archive, const platform::fs::Tree& tree,
    const std::filesystem::path& output_directory, std::optional<std::int64_t> expected_crc,
    std::span<const std::string_view> executable_names = {});

// The safe names of the entries that unzip_file creates from `archive` (files and links, not
// directories), in archive order.
Result<std::vector<std::filesystem::path>, Error> extracted_names(
    const std::filesystem::path& archive);

// Whether every entry of `archive` is present in `directory` with its CRC. An unreadable
// archive is an error; a missing or differing file is false, with one Warn line. With `quick`,
// a file it trusts is not read, and a file read and found intact is kept by it.
Result<bool, Error> verify_zip_crc(const std::filesystem::path& archive,
                                   const std::filesystem::path& directory,
                                   QuickCheck* quick = nullptr);

// Keeps in `quick` the files that the extraction of `archive` into `directory` has just written
// (each checked against its entry's CRC as it was written). An unreadable archive keeps nothing.
void keep_extracted(const std::filesystem::path& archive, const std::filesystem::path& directory,
                    QuickCheck& quick);

}  // namespace fileherd
