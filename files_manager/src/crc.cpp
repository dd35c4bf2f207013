#include "crc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/crc32.hpp"

namespace fileherd {

namespace {

constexpr std::size_t kBlockSize = 65536;

}  // namespace

bool verify_crc(const std::filesystem::path& path, std::int64_t expected) {
  // No CRC-32 equals a value outside the unsigned 32-bit range, so there is nothing to read.
  if (expected < 0 || expected > 0xFFFFFFFFLL) return false;

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;

  std::vector<std::uint8_t> buffer(kBlockSize, 0);
  std::uint32_t crc = platform::crc32::kInitial;
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;  // also a directory, which opens but cannot be read (EISDIR)
      break;
    }
    crc = platform::crc32::update(crc, std::span(buffer.data(), static_cast<std::size_t>(n)));
    // A short read is taken as the end of the file.
    if (static_cast<std::size_t>(n) < kBlockSize) break;
  }
  ::close(fd);
  return ok && crc == static_cast<std::uint32_t>(expected);
}

}  // namespace fileherd
