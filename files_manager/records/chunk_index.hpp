// The chunk store's records (docs/chunk-store.md): the per-version chunk index that lists each
// file of a version as its ordered chunks, the "chunks" key by which a version's manifests name
// that index, and where a chunk lives in the store. Both programs read and write them here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/chunker.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/sha256.hpp"

namespace fileherd::records {

// The store's folder in SITE (and below the endpoint), and the index's name in a version folder.
inline constexpr std::string_view kChunkStoreFolder = "chunks";
inline constexpr std::string_view kChunkIndexName = "Chunks.json.zst";
// The index's decompressed document is bounded like every remote document.
inline constexpr std::uint64_t kMaxChunkIndexSize = std::uint64_t{512} << 20;

// "chunks/<first two digits>/<64 digits>": the chunk's path in SITE, and its address below the
// endpoint after a "/".
std::string chunk_store_path(const platform::sha256::Digest& digest);

// The manifests' "chunks" key.
struct ChunkStoreRef {
  std::string index;            // below the version folder, beginning with "/": "/Chunks.json.zst"
  std::int64_t index_size = 0;  // of the compressed index as stored
  std::string index_sha256;     // likewise; 64 lower-case digits
  bool only = false;            // a chunks-only endpoint: no full files at the records' paths
};

ChunkStoreRef read_chunk_store_ref(platform::json::Reader& r);
void write_chunk_store_ref(platform::json::Writer& w, const ChunkStoreRef& ref);

struct ChunkRef {
  platform::sha256::Digest sha256{};
  std::uint32_t length = 0;
};

struct ChunkedFile {
  std::string destination;  // the record's, exactly
  std::uint64_t size = 0;
  platform::sha256::Digest sha256{};
  std::vector<ChunkRef> chunks;  // in order; their lengths add up to `size`
};

struct ChunkIndex {
  std::string version;
  std::string algorithm = std::string(platform::chunker::kAlgorithm);
  platform::chunker::Params chunking;
  std::vector<ChunkedFile> files;  // sorted by destination

  // Whether a local file may be cut by this index's parameters to find its chunks: the algorithm
  // is the one we know and the parameters keep its rules. Without that the chunks it lists can
  // still be fetched.
  bool can_cut() const;

  // Reads the (decompressed) document with the record rules. Besides the syntax, refused: a
  // digest that is not 64 lower-case digits, a chunk length of 0 or past 2^24, chunks whose
  // lengths do not add up to their file's size, a negative size or parameter. The message
  // carries " at line L column C".
  static platform::Result<ChunkIndex> from_json(std::string_view text);
};

// The indented document ("version", "chunking", "files"), which reads back to the same index.
std::string chunk_index_to_json(const ChunkIndex& index);

}  // namespace fileherd::records
