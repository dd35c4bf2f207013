// The ZIP container's fixed numbers, written once for the reader (zip_archive) and the writer
// (zip_writer): record signatures and sizes, the ZIP64 extra field's id, the Unix host of
// "version made by" and the marks of a field whose value lives in the ZIP64 records, and the
// little-endian reads of the records' fields (for the reader and the client's archive stream).
// The method numbers are codecs.hpp's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fileherd::platform::zip {

inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kDigitalSignatureSignature = 0x05054b50;

// The fixed parts of the records, without their names, extra fields and comments.
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kZip64EndSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;
inline constexpr std::size_t kMaxCommentSize = 65535;

inline constexpr std::uint16_t kZip64ExtraId = 0x0001;
// "version made by": the host in the high byte; only a Unix host's external attributes carry a
// mode.
inline constexpr std::uint8_t kUnixHost = 3;
// A 32-bit size or offset, or a 16-bit count, at its largest value: the real one is in ZIP64.
inline constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
inline constexpr std::uint16_t kMax16 = 0xFFFFu;

// The little-endian fields of the records.
inline std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t u64(const std::uint8_t* p) {
  return u32(p) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
}

}  // namespace fileherd::platform::zip
