// CRC-32 of the ISO-HDLC kind (the checksum of ZIP, gzip and PNG), computed with libdeflate's
// carry-less-multiply routine where the processor has one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fileherd::platform::crc32 {

// The CRC of no data.
inline constexpr std::uint32_t kInitial = 0;

// `crc` extended over `data`: update(update(kInitial, a), b) is the CRC of a followed by b.
std::uint32_t update(std::uint32_t crc, std::span<const std::uint8_t> data);

}  // namespace fileherd::platform::crc32
