// The content-defined chunker (platform/chunker) against fixed inputs and edits.
#include "platform/chunker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace fileherd {
namespace {

namespace chunker = platform::chunker;
namespace sha256 = platform::sha256;

// xorshift64, the top byte of each state: the same bytes as the reference script that produced
// the expected lengths below from the algorithm as docs/chunk-store.md states it.
std::vector<std::uint8_t> pseudo_random(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint64_t x = seed;
  for (std::uint8_t& byte : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<std::uint8_t>(x >> 56);
  }
  return out;
}

std::string joined(const std::vector<std::size_t>& lengths) {
  std::string text;
  for (std::size_t length : lengths) text += (text.empty() ? "" : ",") + std::to_string(length);
  return text;
}

TEST(Chunker, GearTableIsSplitmix64FromTheSeed) {
  const auto gear = chunker::gear_table(chunker::kGearSeed);
  EXPECT_EQ(gear[0], 0x5e9951f510570235ull);
  EXPECT_EQ(gear[1], 0xa46718e77d30bb30ull);
  EXPECT_EQ(gear[255], 0x0c4368edfdccd910ull);
  EXPECT_NE(chunker::gear_table(1)[0], gear[0]);
}

TEST(Chunker, CutsFixedVectors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    chunker::Params params;
    std::string expected;
  };
  const std::vector<std::uint8_t> mib = pseudo_random(std::size_t{1} << 20, 1);
  const std::vector<std::uint8_t> small = pseudo_random(100000, 7);
  const Case cases[] = {
      {"1 MiB at the default 32 KiB", mib, chunker::Params{},
       "35380,73068,48472,43871,13830,8330,37498,35779,33344,45654,30409,41706,34241,33900,12766,"
       "42814,34422,45666,13500,52394,44865,33066,44234,37482,37747,21490,54106,50447,8095"},
      {"average equal to max", small, chunker::Params{chunker::kGearSeed, 1024, 4096, 4096},
       "4096,4096,4096,3102,4096,3306,4096,4096,4096,4096,4096,2491,4096,4096,4096,4096,4096,4096,"
       "4096,4096,4096,1945,2930,4096,4096,4096,210"},
      {"zeros cut at max", std::vector<std::uint8_t>(3 * 131072 + 5), chunker::Params{},
       "131072,131072,131072,5"},
      {"shorter than min", std::vector<std::uint8_t>(8192, 1), chunker::Params{}, "8192"},
      {"empty", {}, chunker::Params{}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(joined(chunker::chunk_lengths(c.data, c.params)), c.expected) << c.name;

  // min = avg = max: fixed-size blocks.
  const auto blocks =
      chunker::chunk_lengths(small, chunker::Params{chunker::kGearSeed, 256, 256, 256});
  ASSERT_EQ(blocks.size(), 391u);
  EXPECT_EQ(blocks.back(), 160u);
  EXPECT_TRUE(std::all_of(blocks.begin(), blocks.end() - 1, [](auto n) { return n == 256; }));

  // 228 chunks at 4 KiB: the first ones, and a digest of the whole list.
  const auto at4k = chunker::chunk_lengths(mib, chunker::params_for_average(4096));
  ASSERT_EQ(at4k.size(), 228u);
  EXPECT_EQ(joined({at4k.begin(), at4k.begin() + 10}),
            "2252,8286,2252,6055,5843,4398,4348,5368,4121,4173");
  EXPECT_EQ(sha256::to_hex(sha256::of(joined(at4k))),
            "3e73dad30026ddcdde32234acf3822799486b2a908929ef9498092e0b20a7329");
}

TEST(Chunker, AnyPiecesCutAsTheWhole) {
  const std::vector<std::uint8_t> data = pseudo_random(600000, 3);
  const chunker::Params params = chunker::params_for_average(4096);
  const std::vector<std::size_t> whole = chunker::chunk_lengths(data, params);
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{1024}, std::size_t{4097}, std::size_t{65536}}) {
    chunker::Chunker cutter(params);
    std::vector<std::size_t> lengths;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      auto span = std::span(data).subspan(at, std::min(piece, data.size() - at));
      while (!span.empty()) {
        const auto step = cutter.next(span);
        if (step.chunk) lengths.push_back(*step.chunk);
        span = span.subspan(step.consumed);
      }
    }
    if (const std::size_t last = cutter.finish()) lengths.push_back(last);
    EXPECT_EQ(lengths, whole) << "pieces of " << piece;
  }
}

TEST(Chunker, ChunksStayWithinTheirBounds) {
  const std::vector<std::uint8_t> data = pseudo_random(std::size_t{4} << 20, 11);
  for (std::uint32_t avg : {256u, 4096u, 65536u}) {
    const chunker::Params params = chunker::params_for_average(avg);
    const auto lengths = chunker::chunk_lengths(data, params);
    ASSERT_FALSE(lengths.empty());
    EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), std::size_t{0}), data.size());
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
      EXPECT_GE(lengths[i], params.min_size) << avg << " chunk " << i;
      EXPECT_LE(lengths[i], params.max_size) << avg << " chunk " << i;
    }
    // Normalized chunking keeps the mean near the average (within a third either way).
    const double mean = static_cast<double>(data.size()) / static_cast<double>(lengths.size());
    EXPECT_GT(mean, avg * 2.0 / 3) << avg;
    EXPECT_LT(mean, avg * 4.0 / 3) << avg;
  }
}

// What cutting buys: after an insertion or a deletion, only the chunks around it change.
TEST(Chunker, AnEditChangesOnlyTheChunksAroundIt) {
  const std::vector<std::uint8_t> base = pseudo_random(std::size_t{2} << 20, 5);
  const chunker::Params params = chunker::params_for_average(4096);
  auto digests = [&](const std::vector<std::uint8_t>& data) {
    std::multiset<std::string> out;
    std::size_t at = 0;
    for (std::size_t length : chunker::chunk_lengths(data, params)) {
      out.insert(sha256::to_hex(
          sha256::of(std::string_view(reinterpret_cast<const char*>(data.data()) + at, length))));
      at += length;
    }
    return out;
  };
  const auto before = digests(base);
  struct Edit {
    const char* name;
    std::size_t at, erase, insert;
  };
  for (const Edit& e :
       {Edit{"insertion of 100 bytes", 1000003, 0, 100},
        Edit{"deletion of 5000 bytes", 700001, 5000, 0}, Edit{"one byte at the front", 0, 0, 1},
        Edit{"replacement of 10 bytes", 1500007, 10, 10}}) {
    std::vector<std::uint8_t> edited = base;
    edited.erase(edited.begin() + static_cast<std::ptrdiff_t>(e.at),
                 edited.begin() + static_cast<std::ptrdiff_t>(e.at + e.erase));
    const auto inserted = pseudo_random(e.insert, 99);
    edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(e.at), inserted.begin(),
                  inserted.end());
    const auto after = digests(edited);
    std::size_t fresh = 0;
    for (const std::string& digest : after) fresh += before.count(digest) ? 0 : 1;
    EXPECT_LE(fresh, 3u) << e.name << " of " << after.size() << " chunks";
  }
}

TEST(Chunker, CutsAFileAndHashesEachChunk) {
  fileherd::testing::TempDir dir;
  // Larger than the reading buffer, so chunks straddle its refills.
  const std::vector<std::uint8_t> data = pseudo_random((std::size_t{9} << 20) + 12345, 21);
  const std::string text(data.begin(), data.end());
  fileherd::testing::write_file(dir / "f", text);
  const chunker::Params params{};
  std::vector<std::string> seen;
  auto cut = chunker::chunk_file(
      dir / "f", params, [&](const chunker::Chunk& chunk, std::span<const std::uint8_t> bytes) {
        seen.emplace_back(bytes.begin(), bytes.end());
        EXPECT_EQ(bytes.size(), chunk.length);
        return platform::Status<platform::Error>(platform::Ok{});
      });
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->size, data.size());
  EXPECT_EQ(cut->sha256, sha256::of(text));
  const auto lengths = chunker::chunk_lengths(data, params);
  ASSERT_EQ(cut->chunks.size(), lengths.size());
  ASSERT_EQ(seen.size(), lengths.size());
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const chunker::Chunk& chunk = cut->chunks[i];
    EXPECT_EQ(chunk.offset, offset) << i;
    EXPECT_EQ(chunk.length, lengths[i]) << i;
    EXPECT_EQ(seen[i], text.substr(offset, chunk.length)) << i;
    EXPECT_EQ(chunk.sha256, sha256::of(seen[i])) << i;
    offset += chunk.length;
  }

  fileherd::testing::write_file(dir / "empty", "");
  auto empty = chunker::chunk_file(dir / "empty", params);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->chunks.empty());
  EXPECT_EQ(empty->sha256, sha256::of(""));

  auto refused = chunker::chunk_file(dir / "f", params, [](const chunker::Chunk&, auto) {
    return platform::Status<platform::Error>(platform::Error("disk full"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "disk full");
  auto missing = chunker::chunk_file(dir / "none", params);
  EXPECT_FALSE(missing);
}

TEST(Chunker, RefusesParametersOutsideTheRules) {
  struct Case {
    const char* name;
    chunker::Params params;
    bool valid;
  };
  const std::uint64_t seed = chunker::kGearSeed;
  for (const Case& c : {
           Case{"the publisher's", chunker::Params{}, true},
           Case{"fixed blocks", {seed, 256, 256, 256}, true},
           Case{"largest", {seed, 1u << 22, 1u << 22, 1u << 24}, true},
           Case{"average not a power of two", {seed, 1000, 3000, 9000}, false},
           Case{"average too small", {seed, 64, 128, 512}, false},
           Case{"average too large", {seed, 1u << 20, 1u << 23, 1u << 24}, false},
           Case{"min below 64", {seed, 32, 4096, 16384}, false},
           Case{"min above the average", {seed, 8192, 4096, 16384}, false},
           Case{"max below the average", {seed, 1024, 4096, 2048}, false},
           Case{"max too large", {seed, 1024, 4096, (1u << 24) + 1}, false},
           Case{"seed of 2^63", {std::uint64_t{1} << 63, 1024, 4096, 16384}, false},
       })
    EXPECT_EQ(!chunker::params_problem(c.params).has_value(), c.valid) << c.name;
}

}  // namespace
}  // namespace fileherd
