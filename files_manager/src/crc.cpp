#include "crc.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <limits>
#include <vector>

namespace fileherd {

bool verify_crc(const std::filesystem::path& path, std::int64_t expected) {
  // A CRC-32 is an unsigned 32-bit value: anything outside that range cannot be the file's.
  if (expected < 0 || expected > std::numeric_limits<std::uint32_t>::max()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<unsigned char> buffer(64 * 1024);
  uLong crc = ::crc32(0L, Z_NULL, 0);
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      crc = ::crc32(crc, buffer.data(), static_cast<uInt>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;  // e.g. EISDIR: a directory has no CRC
      break;
    }
  }
  ::close(fd);
  return ok && crc == static_cast<uLong>(expected);
}

}  // namespace fileherd
