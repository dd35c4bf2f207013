// The one CRC-32 check of a file on disk.
#pragma once

#include <cstdint>
#include <filesystem>

namespace fileherd {

// Whether the file at `path` has the CRC-32 `expected`. Any read problem is a mismatch; an
// expected value outside 0..4294967295 never matches.
bool verify_crc(const std::filesystem::path& path, std::int64_t expected);

}  // namespace fileherd
