#include "crc.hpp"

#include <vector>

#include "platform/crc32.hpp"
#include "platform/fs.hpp"

namespace fileherd {

namespace {

constexpr std::size_t kBlockSize = 65536;

}  // namespace

bool verify_crc(const std::filesystem::path& path, std::int64_t expected) {
  // No CRC-32 equals a value outside the unsigned 32-bit range, so there is nothing to read.
  if (expected < 0 || expected > 0xFFFFFFFFLL) return false;

  auto file = platform::fs::open(path, O_RDONLY);
  if (!file) return false;

  std::vector<std::uint8_t> buffer(kBlockSize, 0);
  std::uint32_t crc = platform::crc32::kInitial;
  while (true) {
    // A block is read to its end, so only the end of the file makes it short; a read that fails
    // after a short one is the error it is, not the end (a directory fails here too: EISDIR).
    auto n = platform::fs::read_full(file->get(), buffer);
    if (!n) return false;
    crc = platform::crc32::update(crc, std::span(buffer.data(), *n));
    if (*n < kBlockSize) break;
  }
  return crc == static_cast<std::uint32_t>(expected);
}

}  // namespace fileherd
