// Content-defined chunking: FastCDC with normalized chunking over a gear hash, as the chunk store
// of an endpoint uses it (docs/chunk-store.md defines the algorithm exactly). A file is cut at
// points that depend only on the 64 bytes before them, so an insertion or a deletion moves the
// cut points near it and leaves the chunks after it as they were.
//
// Chunker cuts one stream at a time from spans of any size; chunk_file cuts a file on disk and
// hashes each chunk and the whole file. Both programs cut with the parameters a chunk index
// records, so a client finds the same chunks in its copy of a file as the publisher stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/sha256.hpp"

namespace fileherd::platform::chunker {

// The algorithm's name in a chunk index.
inline constexpr std::string_view kAlgorithm = "fastcdc-gear64";
// The publisher's gear seed: the bytes of "fileherd".
inline constexpr std::uint64_t kGearSeed = 0x66696c6568657264;

struct Params {
  std::uint64_t gear_seed = kGearSeed;
  std::uint32_t min_size = 8 * 1024;    // no chunk but a stream's last is shorter
  std::uint32_t avg_size = 32 * 1024;   // a power of two
  std::uint32_t max_size = 128 * 1024;  // no chunk is longer
};

// The publisher's parameters for an average: min a quarter of it, max four times it.
Params params_for_average(std::uint32_t avg_size);

// What breaks the rules of valid parameters (seed below 2^63; 64 <= min <= avg <= max; avg a power
// of two from 2^8 to 2^22; max at most 2^24), or nothing. Parameters come from outside input (an
// index): nothing here cuts by parameters this refuses.
std::optional<std::string> params_problem(const Params& params);

// The 256 gear values: the first outputs of splitmix64 started at `seed`.
std::array<std::uint64_t, 256> gear_table(std::uint64_t seed);

// Cuts one stream of bytes, given in spans of any size, into chunks. Not thread-safe; cheap to
// copy (a chunker carries its own 2 KiB table).
class Chunker {
 public:
  // `params` must be valid (params_problem says nothing).
  explicit Chunker(const Params& params);

  // Takes bytes from the front of `data` up to the next cut point: `consumed` of them; when a
  // chunk ended with the last of them, `chunk` is its length (the bytes of earlier calls since
  // the last cut included). Without a cut, every byte of `data` was consumed.
  struct Step {
    std::size_t consumed = 0;
    std::optional<std::size_t> chunk;
  };
  Step next(std::span<const std::uint8_t> data);

  // The end of the stream: the length of the last chunk (0: the stream ended at a cut or was
  // empty). The chunker then starts a new stream.
  std::size_t finish();

  const Params& params() const { return params_; }

 private:
  std::array<std::uint64_t, 256> gear_;
  Params params_;
  std::uint64_t mask_short_;  // before the average: harder to meet
  std::uint64_t mask_long_;   // after it: easier
  std::size_t length_ = 0;    // bytes of the chunk in progress
  std::uint64_t hash_ = 0;
};

// The lengths of the chunks of `data` cut as one stream, in order.
std::vector<std::size_t> chunk_lengths(std::span<const std::uint8_t> data, const Params& params);

struct Chunk {
  sha256::Digest sha256{};
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

struct FileChunks {
  std::uint64_t size = 0;
  sha256::Digest sha256{};  // of the whole file
  std::vector<Chunk> chunks;
};

// Called with each chunk and its bytes (valid for the call only) as chunk_file meets them; a
// failure it returns ends the cutting with that error.
using ChunkSink = std::function<Status<Error>(const Chunk&, std::span<const std::uint8_t>)>;

// Cuts the regular file at `path` (a link there is not followed) with `params` (valid), hashing
// every chunk and the whole file, reading it in large blocks. Fails with the system's error, the
// sink's, or "Stopped" once `stop` is requested.
Result<FileChunks> chunk_file(const std::filesystem::path& path, const Params& params,
                              const ChunkSink& sink = {}, runtime::StopToken stop = {});

}  // namespace fileherd::platform::chunker
