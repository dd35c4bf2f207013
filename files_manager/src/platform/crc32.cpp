#include "platform/crc32.hpp"

#include <libdeflate.h>

namespace fileherd::platform::crc32 {

std::uint32_t update(std::uint32_t crc, std::span<const std::uint8_t> data) {
  return libdeflate_crc32(crc, data.data(), data.size());
}

}  // namespace fileherd::platform::crc32
