// Extraction of a downloaded ZIP archive, and verification of a kept archive against the files
// extracted from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/fs.hpp"
#include "platform/zip_archive.hpp"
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

// One entry of an archive as its local header described it while the archive arrived, and,
// for an entry with data, the CRC-32 of what it inflated to in the staging folder.
struct StagedEntry {
  std::uint64_t local_header_offset = 0;
  std::string name;  // the local header's, byte for byte
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::optional<std::uint32_t> staged_crc;  // the file named staged_name(index) holds the data
};

// The entries of an archive inflated as it arrived (zip_stream.hpp), in the order of their local
// headers, up to the central directory; their files wait in the open folder `folder`.
struct StagedEntries {
  int folder = -1;
  std::vector<StagedEntry> entries;
};

// The name of entry `index`'s file in the staging folder.
std::string staged_name(std::size_t index);

// The same with every step resolved beneath `tree`'s root, `output_directory` included (made
// when missing): a directory on the way that is a link fails the entry with the link named,
// also one swapped in while the extraction runs. With `staged`, the files that were inflated
// while the archive arrived are moved into place instead of being inflated again, but only when
// every entry of the central directory is one of them exactly (same place, name, method, flags,
// sizes and CRC) and each file has its expected CRC; otherwise, and when a move fails, the
// archive is extracted as without them: the same files, errors and messages.
Result<std::vector<std::filesystem::path>, Error> unzip_file(
    const std::filesystem::path& archive, const platform::fs::Tree& tree,
    const std::filesystem::path& output_directory, std::optional<std::int64_t> expected_crc,
    std::span<const std::string_view> executable_names = {}, const StagedEntries* staged = nullptr);

// Streams `reader`'s entry, `size` bytes as declared, into the new file `out`, which this closes,
// and yields the CRC-32 of the bytes it wrote.
Result<std::uint32_t, Error> write_entry(platform::zip::EntryReader& reader, std::uint64_t size,
                                         platform::fs::Fd out);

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
