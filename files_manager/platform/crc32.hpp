// CRC-32 of the ISO-HDLC kind (the checksum of ZIP, gzip and PNG), computed with the widest
// carry-less-multiply routine the processor runs: 512-bit or 256-bit VPCLMULQDQ folding of our
// own, else libdeflate's (128-bit where the processor has PCLMULQDQ, tables where not).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fileherd::platform::crc32 {

// The CRC of no data.
inline constexpr std::uint32_t kInitial = 0;

// `crc` extended over `data`: update(update(kInitial, a), b) is the CRC of a followed by b.
std::uint32_t update(std::uint32_t crc, std::span<const std::uint8_t> data);

// The routines, widest first.
enum class Routine { Fold512, Fold256, Library };

// The routines this processor runs, widest first; update() uses the first. Library is always
// there.
std::span<const Routine> available_routines();

// update() through `routine`, which must be one of available_routines(): for tests and benchmarks
// that compare the routines on one machine.
std::uint32_t update_with(Routine routine, std::uint32_t crc, std::span<const std::uint8_t> data);

}  // namespace fileherd::platform::crc32
