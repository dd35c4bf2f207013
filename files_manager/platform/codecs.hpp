// Streaming decoders for the compression methods of ZIP entries: stored (0), deflate (8),
// deflate64 (9), bzip2 (12), LZMA (14), Zstandard (93) and XZ (95).
//
// A decoder pulls compressed bytes from a Source as it needs them and hands out decoded bytes
// in caller-sized pieces, so no entry is ever held in memory whole: a decoder keeps at most its
// input block, its library state and (deflate64) a 64 KiB window. Not thread-safe; one decoder
// per entry being read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/error.hpp"

namespace fileherd::platform::codecs {

inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflate = 8;
inline constexpr std::uint16_t kDeflate64 = 9;
inline constexpr std::uint16_t kBzip2 = 12;
inline constexpr std::uint16_t kLzma = 14;
inline constexpr std::uint16_t kZstandard = 93;
inline constexpr std::uint16_t kXz = 95;

// Memory a decoder may use for its dictionary or window (XZ memory limit, Zstandard window).
inline constexpr std::uint64_t kMaxDecoderMemory = 256ull << 20;

// The compressed bytes of one entry, in order.
class Source {
 public:
  virtual ~Source() = default;
  // Up to `out.size()` bytes; 0 only once the data has ended.
  virtual Result<std::size_t, Error> read(std::span<std::uint8_t> out) = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Fills `out` with decoded bytes unless the stream ends first. Returns how many were written;
  // 0 (for a non-empty `out`) means the stream ended cleanly. Damaged or truncated data is an
  // error; after an error the decoder is not to be used again.
  virtual Result<std::size_t, Error> read(std::span<std::uint8_t> out) = 0;
};

bool is_supported(std::uint16_t method);

// A decoder for `method` over `source`. `uncompressed_size` is the declared size of the
// output; LZMA needs it to end entries written without an end marker.
Result<std::unique_ptr<Decoder>, Error> make_decoder(std::uint16_t method,
                                                     std::unique_ptr<Source> source,
                                                     std::uint64_t uncompressed_size);

}  // namespace fileherd::platform::codecs
