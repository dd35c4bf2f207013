// Single Zstandard frames held in memory: how the chunk store keeps each chunk and each chunk
// index. A frame declares its content size, so a reader knows before it decodes anything how
// much it would have to hold, and refuses what is larger than it expects.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace fileherd::platform::zstd_frame {

// Window a frame may need (2^27 bytes): a chunk or an index compressed at any level up to 19
// fits, and a frame asking for more is refused rather than given the memory.
inline constexpr int kMaxWindowLog = 27;

// `data` as one frame at compression `level` (1 to 19), its content size declared.
std::string compress(std::span<const std::uint8_t> data, int level);
inline std::string compress(std::string_view data, int level) {
  return compress(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                  level);
}

// compress with one context kept for many frames: a context's tables need no clearing when it
// is used again, which for many small frames (chunks of a few KiB) costs more than compressing
// them. The same bytes as compress. One compressor belongs to one thread.
class Compressor {
 public:
  Compressor();
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  std::string compress(std::span<const std::uint8_t> data, int level);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The content of `frame`, which must be exactly one frame (nothing after it) declaring a content
// size of at most `max_size` bytes, and decoding to that size within kMaxWindowLog. Fails with a
// message that says which of these does not hold.
Result<std::string> decompress(std::string_view frame, std::uint64_t max_size);

}  // namespace fileherd::platform::zstd_frame
