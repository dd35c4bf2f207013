// Deflate in pieces: one raw stream that zlib's own inflate reads back, the same bytes at every
// width; and the sample that tells a file deflate cannot shrink from one it can.
#include "platform/deflate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "test_support.hpp"

namespace fileherd::platform::deflate {
namespace {

using testing::TempDir;

// Checks deflate output from several sides: zlib's inflate has to restore the input, the stream
// has to match byte for byte across widths, failures and stops have to surface as errors, and the
// sample has to separate shrinkable files from noise. The generators below build inputs from a
// seed, so a failing case repeats with the same bytes. The in-memory helpers then deflate that
// data and inflate it again, while the sampling test goes through real files in a temporary
// folder.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Appends whole words, with a number after about one in nine, until the text is long enough. The
// last word may then be cut, so the length is exact.
std::string words(std::size_t size, unsigned seed) {
  static const char* kWords[] = {"castle ", "gate ", "the ", "of ", "river ", "sword ", "north\n"};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    out += kWords[rng() % 7];
    if (rng() % 9 == 0) out += std::to_string(rng() % 1000) + " ";
  }
  out.resize(size);
  return out;
}

// Word text and random bytes in turns of 4-64 KiB, as game data often is.
std::string mixed(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    // The remainder is at most 61439, so a run is 4096 to 65535 bytes long.
    const std::size_t n = 4096 + rng() % 61440;
    // The first draw picks the kind and the next seeds the run, so runs differ from each other yet
    // repeat for the same outer seed.
    out += rng() % 2 ? words(n, rng()) : noise(n, rng());
  }
  out.resize(size);
  return out;
}

// zlib's raw inflate of `stream`, independent of the code under test; empty on any error.
std::optional<std::string> inflate_raw(const std::vector<std::uint8_t>& stream) {
  z_stream z{};
  // Negative window bits select raw deflate, with no zlib header and no checksum. Wrong bytes
  // could therefore inflate without an error, so the caller must compare the result with its
  // input.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  std::vector<std::uint8_t> buffer(1 << 16);
  z.next_in = const_cast<std::uint8_t*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  int r = Z_OK;
  // A stream cut short ends this loop too: once the input is used up, the next call makes no
  // progress and returns Z_BUF_ERROR instead of Z_OK.
  while (r == Z_OK) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    r = inflate(&z, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
    if (r == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  // Input left after the final block counts as failure. Pieces that each ended their own stream
  // would stop at the first end and be caught here.
  const bool whole = r == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// The stream of `data` deflated at `width`, read in pieces from memory as the ZIP writer reads
// a file.
Result<std::vector<std::uint8_t>, Error> deflated(const std::string& data, std::size_t width) {
  std::size_t at = 0;
  std::vector<std::uint8_t> stream;
  auto status = deflate_stream(
      [&](std::span<std::uint8_t> out) -> Result<std::size_t, Error> {
        // The cursor never passes the end of the data, so the subtraction can't wrap, and at the
        // end the reader returns 0.
        const std::size_t n = std::min(out.size(), data.size() - at);
        std::copy_n(data.data() + at, n, out.data());
        at += n;
        return n;
      },
      [&](std::span<const std::uint8_t> bytes) -> Status<Error> {
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        return Ok{};
      },
      width);
  if (!status) return std::move(status).error();
  return stream;
}

TEST(Deflate, PiecesJoinIntoOneStreamWithTheSameBytesAtEveryWidth) {
  struct Case {
    const char* what;
    std::string data;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"a piece less one byte", words(kBlock - 1, 1)},
      {"exactly one piece", words(kBlock, 2)},
      {"one piece and a byte", words(kBlock + 1, 3)},
      {"several pieces of mixed data", mixed(3 * kBlock + kBlock / 2, 4)},
      {"several pieces of noise", noise(2 * kBlock + 17, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Width 1 is the reference. It alone is inflated, since the wider streams must equal it byte
    // for byte.
    auto one = deflated(c.data, 1);
    ASSERT_TRUE(one.ok()) << one.error().message();
    auto back = inflate_raw(*one);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == c.data);
    for (std::size_t width : {2, 3, 16}) {
      auto wide = deflated(c.data, width);
      ASSERT_TRUE(wide.ok()) << wide.error().message();
      EXPECT_TRUE(*wide == *one) << "width " << width;
    }
  }
  // The window carried from piece to piece: text that repeats across a piece's border costs what
  // it costs inside one piece, not a fresh start.
  const std::string text = words(4 * kBlock, 6);
  auto pieces = deflated(text, 4);
  ASSERT_TRUE(pieces.ok());
  auto alone =
      deflate_piece({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, {}, true);
  ASSERT_TRUE(alone.ok());
  // The allowance is one percent: if the single piece took 100000 bytes, the joined pieces must
  // stay below 101000.
  EXPECT_LT(pieces->size(), alone->size() + alone->size() / 100);
}

TEST(Deflate, ReadFailuresAndStopsEndTheStreamAndComeBack) {
  // The readers below copy from the start on each call, so this must be at least as long as the
  // largest buffer they are handed.
  const std::string data = mixed(5 * kBlock, 7);
  for (std::size_t width : {1, 4}) {
    SCOPED_TRACE(width);
    std::size_t reads = 0;
    auto failed = deflate_stream(
        [&](std::span<std::uint8_t> out) -> Result<std::size_t, Error> {
          // Two reads succeed first, so the error arrives with work already under way, and its
          // message must come back unchanged.
          if (++reads == 3) return Error("Input/output error");
          std::copy_n(data.data(), out.size(), out.data());
          return out.size();
        },
        [](std::span<const std::uint8_t>) -> Status<Error> { return Ok{}; }, width);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Input/output error");

    // This reader never reports an end, so the writer's error has to end the call.
    auto refused = deflate_stream(
        [&](std::span<std::uint8_t> out) -> Result<std::size_t, Error> {
          std::copy_n(data.data(), out.size(), out.data());
          return out.size();
        },
        [](std::span<const std::uint8_t>) -> Status<Error> { return Error("No space left"); },
        width);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "No space left");

    runtime::StopSource source;
    std::size_t written = 0;
    auto stopped = deflate_stream(
        [&](std::span<std::uint8_t> out) -> Result<std::size_t, Error> {
          std::copy_n(data.data(), out.size(), out.data());
          return out.size();  // an endless stream: only the stop ends it
        },
        [&](std::span<const std::uint8_t>) -> Status<Error> {
          // The stop is requested from inside the second write, which still returns Ok. The
          // "Stopped" error must therefore come from the token, and a stream cut short is not
          // reported as a success.
          if (++written == 2) source.request_stop();
          return Ok{};
        },
        width, source.get_token());
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message(), "Stopped");
  }
}

TEST(Deflate, TheSampleTellsWhatDeflateCannotShrink) {
  struct Case {
    const char* what;
    std::string data;
    bool shrinks;  // the sample's share well below 1
  };
  const std::size_t size = 6 * kBlock;
  // The half-zero case checks where the sample looks: blocks taken from the first half alone would
  // resemble plain noise and miss the 0.8 limit.
  const Case cases[] = {
      {"word text", words(size, 8), true},
      {"noise", noise(size, 9), false},
      {"mixed text and noise", mixed(size, 10), true},
      {"noise with its second half zeros", noise(size / 2, 11) + std::string(size / 2, '\0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    testing::write_file(dir / "file", c.data);
    auto fd = fs::open(dir / "file", O_RDONLY);
    ASSERT_TRUE(fd.ok());
    auto sample = sample_file(fd->get(), c.data.size());
    ASSERT_TRUE(sample.ok()) << sample.error().message();
    // Two layers are checked: the result tells whether sampling failed, the optional inside it
    // whether a sample was taken.
    ASSERT_TRUE(sample->has_value());
    EXPECT_EQ((*sample)->sampled, kSampleBlocks * kSampleBlock);
    // Noise must come out above 1.0, because deflate adds block headers to bytes it can't shrink.
    // A share from 0.8 to 1.0 fails either kind of case.
    if (c.shrinks)
      EXPECT_LT((*sample)->share(), 0.8);
    else
      EXPECT_GT((*sample)->share(), 1.0);
  }
  // Small files are deflated whole instead.
  TempDir dir;
  // One byte under the threshold is the largest size that must give no sample, and that is a
  // success with an empty optional, not an error.
  testing::write_file(dir / "small", words(kSampleFrom - 1, 12));
  auto fd = fs::open(dir / "small", O_RDONLY);
  ASSERT_TRUE(fd.ok());
  auto sample = sample_file(fd->get(), kSampleFrom - 1);
  ASSERT_TRUE(sample.ok());
  EXPECT_FALSE(sample->has_value());
}

}  // namespace
}  // namespace fileherd::platform::deflate
