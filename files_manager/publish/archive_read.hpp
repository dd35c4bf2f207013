// Reading back what a release holds: a file's CRC-32, and the one entry of a file's archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace fileherd::publish {

// The CRC-32, size and SHA-256 (64 lower-case hexadecimal digits) of the file at `path`.
struct Sum {
  std::uint32_t crc32 = 0;
  std::uint64_t size = 0;
  std::string sha256;
};
platform::Result<Sum, platform::Error> sum_of(const std::filesystem::path& path);

// The archive at `archive` holds exactly one file entry; its data is written to the new file
// `out`. Returns the data's CRC-32, size and SHA-256 as decoded (the reader checks the declared
// ones).
platform::Result<Sum, platform::Error> unpack_only_entry(const std::filesystem::path& archive,
                                                         const std::filesystem::path& out);

// The one file entry of the archive at `archive`, decoded and read to its end (nothing is
// written): its stored name, its Unix mode (if it has one) and its data's sum.
struct OnlyEntry {
  std::string name;
  std::optional<std::uint32_t> mode;
  Sum content;
};
platform::Result<OnlyEntry, platform::Error> read_only_entry(const std::filesystem::path& archive);

// The Unix mode of the one file entry of the archive at `archive`, from its central directory
// alone (no data is read); none when the archive cannot be read, holds anything but one file,
// or gives the entry no Unix mode.
std::optional<std::uint32_t> only_entry_mode(const std::filesystem::path& archive);

}  // namespace fileherd::publish
