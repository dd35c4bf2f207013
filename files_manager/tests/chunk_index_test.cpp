// The chunk store's records: the chunk index document, the manifests' "chunks" key, the store's
// paths, and the single Zstandard frames both are kept in.
#include "records/chunk_index.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

#include "platform/sha256.hpp"
#include "platform/zstd_frame.hpp"
#include "records/manifest.hpp"

namespace fileherd {
namespace {

namespace sha256 = platform::sha256;
using records::ChunkIndex;

const std::string kA(64, 'a');
const std::string kB = sha256::to_hex(sha256::of("b"));

// A document with one file of two chunks, with `chunks_text` as its chunk list and `size`.
std::string index_text(const std::string& chunks_text, const std::string& size = "7") {
  return R"({"version": "1.5", "chunking": {"algorithm": "fastcdc-gear64",
      "gear_seed": 7379548647222243940, "min_size": 8192, "avg_size": 32768, "max_size": 131072},
      "files": [{"destination": "/data/a.pak", "size": )" +
         size + R"(, "sha256": ")" + kB + R"(", "chunks": )" + chunks_text + "}]}";
}

TEST(ChunkIndex, ReadsWritesAndReadsBackTheSameIndex) {
  auto index = ChunkIndex::from_json(
      index_text("[[\"" + kA + "\", 3], {\"length\": 4, \"sha256\": \"" + kB + "\"}]"));
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->version, "1.5");
  EXPECT_TRUE(index->can_cut());
  EXPECT_EQ(index->chunking.gear_seed, platform::chunker::kGearSeed);
  EXPECT_EQ(index->chunking.max_size, 131072u);
  ASSERT_EQ(index->files.size(), 1u);
  const records::ChunkedFile& file = index->files[0];
  EXPECT_EQ(file.destination, "/data/a.pak");
  EXPECT_EQ(sha256::to_hex(file.sha256), kB);
  ASSERT_EQ(file.chunks.size(), 2u);
  EXPECT_EQ(sha256::to_hex(file.chunks[0].sha256), kA);
  EXPECT_EQ(file.chunks[1].length, 4u);

  const std::string text = records::chunk_index_to_json(*index);
  EXPECT_NE(text.find("      \"chunks\": [\n        [\n          \"" + kA + "\",\n          3\n"),
            std::string::npos)
      << text;
  auto again = ChunkIndex::from_json(text);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(records::chunk_index_to_json(*again), text);

  ChunkIndex empty;
  empty.version = "2";
  auto read_empty = ChunkIndex::from_json(records::chunk_index_to_json(empty));
  ASSERT_TRUE(read_empty) << read_empty.error().message();
  EXPECT_TRUE(read_empty->files.empty());
  EXPECT_EQ(read_empty->chunking.avg_size, platform::chunker::Params{}.avg_size);
}

TEST(ChunkIndex, RefusesWhatNoFileCouldBe) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::string a = "\"" + kA + "\"";
  const Case cases[] = {
      {"lengths short of the size", index_text("[[" + a + ", 3]]"),
       "the chunks of \"/data/a.pak\" add up to 3 bytes, not its size 7"},
      {"lengths past the size", index_text("[[" + a + ", 3], [" + a + ", 5]]"),
       "the chunks of \"/data/a.pak\" add up to 8 bytes, not its size 7"},
      {"a chunk of 0 bytes", index_text("[[" + a + ", 0], [" + a + ", 7]]"),
       "invalid value: integer `0`, expected a chunk length from 1 to 16777216"},
      {"a chunk past 2^24", index_text("[[" + a + ", 16777217]]", "16777217"),
       "invalid value: integer `16777217`, expected a chunk length from 1 to 16777216"},
      {"upper-case digest", index_text("[[\"" + std::string(64, 'A') + "\", 7]]"),
       "invalid value: string \"" + std::string(64, 'A') +
           "\", expected 64 lower-case hexadecimal digits"},
      {"short array", index_text("[[" + a + "]]"),
       "invalid length 1, expected struct ChunkRef with 2 elements"},
      {"negative size", index_text("[]", "-1"), "invalid value: integer `-1`, expected a size"},
      {"missing chunking", R"({"version": "1", "files": []})", "missing field `chunking`"},
      {"missing max_size",
       R"({"version": "1", "chunking": {"algorithm": "x", "gear_seed": 1, "min_size": 1,
       "avg_size": 2}, "files": []})",
       "missing field `max_size`"},
      {"a size past 32 bits",
       R"({"version": "1", "chunking": {"algorithm": "x", "gear_seed": 1, "min_size": 1,
       "avg_size": 4294967296, "max_size": 2}, "files": []})",
       "invalid value: integer `4294967296`, expected u32"},
      {"trailing value", R"({"version": "1", "chunking": [], "files": []} 1)",
       "invalid length 0, expected struct Chunking with 5 elements"},
  };
  for (const Case& c : cases) {
    auto index = ChunkIndex::from_json(c.text);
    ASSERT_FALSE(index) << c.name;
    EXPECT_EQ(index.error().message().substr(0, c.message.size()), c.message) << c.name;
    EXPECT_NE(index.error().message().find(" at line "), std::string::npos) << c.name;
  }
}

TEST(ChunkIndex, AnUnknownAlgorithmOrBadParametersReadsButCannotCut) {
  auto index = ChunkIndex::from_json(
      R"({"version": "1", "chunking": {"algorithm": "rabin", "gear_seed": 1, "min_size": 64,
      "avg_size": 256, "max_size": 256}, "files": [], "future": {"x": [1]}})");
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_FALSE(index->can_cut());
  index->algorithm = std::string(platform::chunker::kAlgorithm);
  EXPECT_TRUE(index->can_cut());
  index->chunking.avg_size = 300;
  EXPECT_FALSE(index->can_cut());
}

TEST(ChunkIndex, ChunksLiveUnderTheirDigest) {
  const auto digest = sha256::of("b");
  EXPECT_EQ(records::chunk_store_path(digest), "chunks/" + kB.substr(0, 2) + "/" + kB);
}

TEST(ChunkIndex, ManifestsCarryTheStoreOnlyWhenTheyHaveOne) {
  records::RemoteManifest manifest{"1.5", "OSX", {}, {}};
  const std::string without = records::remote_manifest_to_json(manifest);
  EXPECT_EQ(without.find("chunks"), std::string::npos);
  auto read_without = records::RemoteManifest::from_json(without);
  ASSERT_TRUE(read_without);
  EXPECT_FALSE(read_without->chunks);

  manifest.chunks = records::ChunkStoreRef{"/Chunks.json.zst", 1234, kA, true};
  for (bool with_patches : {true, false}) {
    const std::string text = records::remote_manifest_to_json(manifest, with_patches);
    EXPECT_NE(
        text.find("  \"patches\": [],\n  \"chunks\": {\n    \"index\": \"/Chunks.json.zst\",\n"
                  "    \"index_size\": 1234,\n    \"index_sha256\": \"" +
                  kA + "\",\n    \"only\": true\n  }\n}"),
        std::string::npos)
        << text;
    auto read = records::RemoteManifest::from_json(text);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_TRUE(read->chunks);
    EXPECT_EQ(read->chunks->index, "/Chunks.json.zst");
    EXPECT_EQ(read->chunks->index_size, 1234);
    EXPECT_EQ(read->chunks->index_sha256, kA);
    EXPECT_TRUE(read->chunks->only);
  }

  // "only" may be left out; null is no store; the array form stays four fields long.
  struct Case {
    const char* name;
    std::string text;
    bool ok, has_store;
  };
  const std::string head = R"({"version": "1", "platform": "OSX", "files": [], "patches": [], )";
  for (const Case& c : {
           Case{"without only",
                head + R"("chunks": {"index": "/C", "index_size": 1,
               "index_sha256": ")" +
                    kA + "\"}}",
                true, true},
           Case{"null", head + R"("chunks": null})", true, false},
           Case{"missing digest", head + R"("chunks": {"index": "/C", "index_size": 1}})", false,
                false},
           Case{"array form", R"(["1", "OSX", [], []])", true, false},
           Case{"array form with a fifth", R"(["1", "OSX", [], [], null])", false, false},
       }) {
    auto read = records::RemoteManifest::from_json(c.text);
    ASSERT_EQ(bool(read), c.ok) << c.name << (read ? "" : read.error().message());
    if (!read) continue;
    EXPECT_EQ(read->chunks.has_value(), c.has_store) << c.name;
    if (read->chunks) {
      EXPECT_FALSE(read->chunks->only) << c.name;
    }
  }
}

TEST(ZstdFrame, RoundTripsAndRefusesWhatIsNotOneDeclaredFrame) {
  namespace zstd = platform::zstd_frame;
  const std::string data(100000, 'x');
  const std::string frame = zstd::compress(data, 3);
  EXPECT_LT(frame.size(), 1000u);
  auto back = zstd::decompress(frame, data.size());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, data);
  auto empty = zstd::decompress(zstd::compress(std::string_view(), 19), 0);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  struct Case {
    const char* name;
    std::string frame;
    std::uint64_t max;
    std::string message;
  };
  std::string damaged = frame;
  damaged[damaged.size() / 2] ^= 0x55;
  for (const Case& c : {
           Case{"larger than allowed", frame, data.size() - 1,
                "the Zstandard frame declares 100000 bytes, more than 99999"},
           Case{"not a frame", "hello", 10, "not a Zstandard frame"},
           Case{"two frames", frame + frame, data.size(), "bytes follow the Zstandard frame"},
           Case{"cut short", frame.substr(0, frame.size() - 3), data.size(),
                "invalid Zstandard frame"},
           Case{"damaged", damaged, data.size(), ""},
       }) {
    auto r = zstd::decompress(c.frame, c.max);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message) << c.name;
  }

  // A frame may leave its content size out (as a stream written piece by piece does).
  std::string unsized(ZSTD_compressBound(data.size()), '\0');
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  unsized.resize(ZSTD_compress2(cctx, unsized.data(), unsized.size(), data.data(), data.size()));
  ZSTD_freeCCtx(cctx);
  auto r = zstd::decompress(unsized, data.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the Zstandard frame does not declare its content size");
}

}  // namespace
}  // namespace fileherd
