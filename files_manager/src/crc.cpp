#include "crc.hpp"

#include <zlib.h>

#include <fstream>
#include <vector>

namespace fileherd {

bool verify_crc(const std::filesystem::path& path, std::int64_t expected) {
  if (expected < 0 || expected > 0xFFFFFFFFLL) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> buffer(64 * 1024);
  uLong crc = crc32(0L, Z_NULL, 0);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize n = in.gcount();
    if (n > 0) crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
  }
  if (in.bad()) return false;
  return crc == static_cast<uLong>(expected);
}

}  // namespace fileherd
