// FastCDC over the gear table: the cut points of a file for the chunk store.
#include "platform/chunker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/fs.hpp"

namespace fileherd::platform::chunker {
namespace {

constexpr std::uint32_t kMinAverage = 1u << 8;
constexpr std::uint32_t kMaxAverage = 1u << 22;
constexpr std::uint32_t kMaxMax = 1u << 24;
constexpr std::uint32_t kMinMin = 64;

int log2_of(std::uint32_t power_of_two) {
  int b = 0;
  while ((std::uint32_t{1} << b) < power_of_two) ++b;
  return b;
}

// The top `bits` bits set: bit k of the rolling hash depends on the last k + 1 bytes only, so the
// top bits see the whole 64-byte window.
std::uint64_t top_bits(int bits) { return ~std::uint64_t{0} << (64 - bits); }

}  // namespace

Params params_for_average(std::uint32_t avg_size) {
  return Params{kGearSeed, avg_size / 4, avg_size, avg_size * 4};
}

std::optional<std::string> params_problem(const Params& p) {
  if (p.gear_seed >> 63) return fmt::format("gear_seed {} is not below 2^63", p.gear_seed);
  if (p.avg_size < kMinAverage || p.avg_size > kMaxAverage || (p.avg_size & (p.avg_size - 1)))
    return fmt::format("avg_size {} is not a power of two from 256 to 4194304", p.avg_size);
  if (p.min_size < kMinMin || p.min_size > p.avg_size)
    return fmt::format("min_size {} is not from 64 to avg_size {}", p.min_size, p.avg_size);
  if (p.max_size < p.avg_size || p.max_size > kMaxMax)
    return fmt::format("max_size {} is not from avg_size {} to 16777216", p.max_size, p.avg_size);
  return std::nullopt;
}

std::array<std::uint64_t, 256> gear_table(std::uint64_t seed) {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = seed;
  for (std::uint64_t& value : table) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    value = z ^ (z >> 31);
  }
  return table;
}

Chunker::Chunker(const Params& params)
    : gear_(gear_table(params.gear_seed)),
      params_(params),
      mask_short_(top_bits(log2_of(params.avg_size) + 2)),
      mask_long_(top_bits(log2_of(params.avg_size) - 2)) {}

Chunker::Step Chunker::next(std::span<const std::uint8_t> data) {
  const std::size_t min = params_.min_size, max = params_.max_size;
  // The normal size: where the short mask gives way to the long one.
  const std::size_t normal = std::min<std::size_t>(params_.avg_size, max);
  std::size_t i = 0;
  // The first min_size bytes of a chunk are not looked at.
  auto cut = [&](std::size_t consumed) {
    const std::size_t chunk = length_;
    length_ = 0;
    hash_ = 0;
    return Step{consumed, chunk};
  };
  if (length_ < min) {
    i = std::min(min - length_, data.size());
    length_ += i;
    if (length_ == max) return cut(i);
  }
  for (; i < data.size() && length_ < normal; ++i) {
    hash_ = (hash_ << 1) + gear_[data[i]];
    ++length_;
    if ((hash_ & mask_short_) == 0 || length_ == max) return cut(i + 1);
  }
  for (; i < data.size(); ++i) {
    hash_ = (hash_ << 1) + gear_[data[i]];
    ++length_;
    if ((hash_ & mask_long_) == 0 || length_ == max) return cut(i + 1);
  }
  return Step{data.size(), std::nullopt};
}

std::size_t Chunker::finish() {
  const std::size_t chunk = length_;
  length_ = 0;
  hash_ = 0;
  return chunk;
}

std::vector<std::size_t> chunk_lengths(std::span<const std::uint8_t> data, const Params& params) {
  Chunker chunker(params);
  std::vector<std::size_t> lengths;
  while (!data.empty()) {
    const Chunker::Step step = chunker.next(data);
    if (step.chunk) lengths.push_back(*step.chunk);
    data = data.subspan(step.consumed);
  }
  if (const std::size_t last = chunker.finish()) lengths.push_back(last);
  return lengths;
}

Result<FileChunks> chunk_file(const std::filesystem::path& path, const Params& params,
                              const ChunkSink& sink, runtime::StopToken stop) {
  auto file = fs::open_regular(path, false);
  if (!file) return std::move(file).error();
  // Room for a whole chunk and a read behind it: a chunk's bytes are handed out contiguous, so
  // the start of the chunk in progress moves to the front before each read.
  const std::size_t capacity = std::max<std::size_t>(std::size_t{4} << 20, 2 * params.max_size);
  std::vector<std::uint8_t> buffer(capacity);
  Chunker chunker(params);
  sha256::Hasher whole, part;
  FileChunks out;
  std::size_t start = 0, scanned = 0, filled = 0;  // in buffer: chunk start, cut up to, data end
  auto emit = [&](std::size_t length) -> Status<Error> {
    const auto bytes = std::span<const std::uint8_t>(buffer.data() + start, length);
    Chunk chunk;
    part.update(bytes);
    whole.update(bytes);
    chunk.sha256 = part.finish();
    chunk.offset = out.size;
    chunk.length = static_cast<std::uint32_t>(length);
    out.size += length;
    start += length;
    if (sink)
      if (auto r = sink(chunk, bytes); !r) return r;
    out.chunks.push_back(chunk);
    return Ok{};
  };
  while (true) {
    if (stop.stop_requested()) return Error("Stopped");
    if (start > 0) {
      std::memmove(buffer.data(), buffer.data() + start, filled - start);
      filled -= start;
      scanned -= start;
      start = 0;
    }
    auto n = fs::read_full(file->get(), std::span(buffer.data() + filled, capacity - filled));
    if (!n) return std::move(n).error();
    const bool end = filled + *n < capacity;
    filled += *n;
    while (scanned < filled) {
      const Chunker::Step step =
          chunker.next(std::span<const std::uint8_t>(buffer.data() + scanned, filled - scanned));
      scanned += step.consumed;
      if (step.chunk)
        if (auto r = emit(*step.chunk); !r) return std::move(r).error();
    }
    if (end) break;
  }
  if (const std::size_t last = chunker.finish())
    if (auto r = emit(last); !r) return std::move(r).error();
  out.sha256 = whole.finish();
  return out;
}

}  // namespace fileherd::platform::chunker
