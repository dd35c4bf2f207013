// Raw deflate as the ZIP writer makes it: a quick judgement of whether a file is worth deflating,
// from a few blocks spread over it, and the deflate of a stream in independent blocks on several
// cores, joined into one valid raw-deflate stream.
//
// The stream is cut into kBlock pieces at fixed offsets. Each piece is deflated on its own, with
// the 32 KiB before it as its dictionary, and every piece but the last ends with a sync flush (an
// empty stored block that leaves the output on a byte boundary), so the pieces' outputs put one
// after the other are the stream's deflate, readable by any inflater. What a piece becomes
// depends only on its bytes and the 32 KiB before it: the output is the same bytes however many
// workers deflated it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace fileherd::platform::deflate {

// The zlib level of every entry: what `zip` uses by default.
inline constexpr int kLevel = 6;
// The pieces a stream is cut into.
inline constexpr std::size_t kBlock = std::size_t{1} << 20;
// The dictionary each piece starts from: deflate's whole window.
inline constexpr std::size_t kDictionary = 32 * 1024;

// The sample: kSampleBlocks blocks of kSampleBlock bytes at evenly spread offsets, each
// deflated alone (so a little worse than the file's whole deflate would do). Files below
// kSampleFrom are not sampled: deflating all of one costs hardly more than the sample.
inline constexpr std::size_t kSampleBlocks = 16;
inline constexpr std::size_t kSampleBlock = 32 * 1024;
inline constexpr std::uint64_t kSampleFrom = std::uint64_t{4} * kSampleBlocks * kSampleBlock;

struct Sample {
  std::uint64_t sampled = 0;   // bytes read
  std::uint64_t deflated = 0;  // what deflate made of them
  // deflated / sampled: above 1 for bytes deflate cannot shrink (random, already compressed).
  double share() const;
};

// The sample of the `size` bytes of the file open on `fd` (read with pread: its offset stays),
// or nullopt for a file below kSampleFrom.
Result<std::optional<Sample>, Error> sample_file(int fd, std::uint64_t size);

// Deflates one piece of a stream: `dictionary` is the (at most kDictionary) bytes just before it,
// empty for the first; `last` ends the stream (final block), else the output ends with a sync
// flush.
Result<std::vector<std::uint8_t>, Error> deflate_piece(std::span<const std::uint8_t> piece,
                                                       std::span<const std::uint8_t> dictionary,
                                                       bool last);

// Fills `out` (kBlock bytes) with the stream's next bytes; fewer than kBlock mean its end.
using PieceReader = std::function<Result<std::size_t, Error>(std::span<std::uint8_t> out)>;
// Takes the deflated stream's next bytes, in order.
using OutputWriter = std::function<Status<Error>(std::span<const std::uint8_t> bytes)>;

// Deflates the stream that `read` gives into `write`, up to `width` pieces at once on the pool
// of platform/runtime (at least one; the reading and writing stay on the calling thread, in
// order). At most width + 1 pieces are held at a time. A failure of `read` or `write` comes back
// as it is; a requested `stop` ends it between pieces with the error "Stopped". Every piece
// started has ended when this returns.
Status<Error> deflate_stream(const PieceReader& read, const OutputWriter& write, std::size_t width,
                             runtime::StopToken stop = {});

// How many pieces at once the ZIP writer deflates: one per core, at most 16.
std::size_t default_width();

}  // namespace fileherd::platform::deflate
