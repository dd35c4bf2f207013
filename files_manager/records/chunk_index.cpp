// The chunk index's JSON form and the manifests' "chunks" key.
#include "records/chunk_index.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "platform/text.hpp"

namespace fileherd::records {
namespace {

namespace json = platform::json;
namespace sha256 = platform::sha256;

constexpr std::array<std::string_view, 4> kRefFields = {"index", "index_size", "index_sha256",
                                                        "only"};
constexpr std::array<std::string_view, 5> kChunkingFields = {"algorithm", "gear_seed", "min_size",
                                                             "avg_size", "max_size"};
constexpr std::array<std::string_view, 4> kFileFields = {"destination", "size", "sha256", "chunks"};
constexpr std::array<std::string_view, 2> kChunkFields = {"sha256", "length"};
constexpr std::array<std::string_view, 3> kIndexFields = {"version", "chunking", "files"};

// No chunk is longer than the largest max_size the chunker allows.
constexpr std::int64_t kMaxChunkLength = std::int64_t{1} << 24;

sha256::Digest read_digest(json::Reader& r) {
  const std::string_view text = r.read_string_view();
  if (r.failed()) return {};
  auto digest = sha256::from_hex(text);
  if (!digest) {
    r.fail(fmt::format("invalid value: string {}, expected 64 lower-case hexadecimal digits",
                       platform::text::debug(text)));
    return {};
  }
  return *digest;
}

// An integer from `low` to `high`.
std::int64_t read_bounded(json::Reader& r, std::int64_t low, std::int64_t high,
                          std::string_view expected) {
  const std::int64_t value = r.read_i64();
  if (!r.failed() && (value < low || value > high))
    r.fail(fmt::format("invalid value: integer `{}`, expected {}", value, expected));
  return value;
}

std::uint32_t read_u32(json::Reader& r) {
  return static_cast<std::uint32_t>(
      read_bounded(r, 0, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

platform::chunker::Params read_chunking(json::Reader& r, std::string& algorithm) {
  platform::chunker::Params params;
  read_record(r, "Chunking", kChunkingFields, kChunkingFields.size(), [&](std::size_t field) {
    switch (field) {
      case 0:
        algorithm = r.read_string();
        break;
      case 1:
        params.gear_seed = static_cast<std::uint64_t>(
            read_bounded(r, 0, std::numeric_limits<std::int64_t>::max(), "a non-negative seed"));
        break;
      case 2:
        params.min_size = read_u32(r);
        break;
      case 3:
        params.avg_size = read_u32(r);
        break;
      case 4:
        params.max_size = read_u32(r);
        break;
    }
  });
  return params;
}

ChunkRef read_chunk(json::Reader& r) {
  ChunkRef chunk;
  read_record(r, "ChunkRef", kChunkFields, kChunkFields.size(), [&](std::size_t field) {
    if (field == 0) {
      chunk.sha256 = read_digest(r);
    } else {
      chunk.length = static_cast<std::uint32_t>(
          read_bounded(r, 1, kMaxChunkLength, "a chunk length from 1 to 16777216"));
    }
  });
  return chunk;
}

ChunkedFile read_chunked_file(json::Reader& r) {
  ChunkedFile file;
  read_record(r, "ChunkedFile", kFileFields, kFileFields.size(), [&](std::size_t field) {
    switch (field) {
      case 0:
        file.destination = r.read_string();
        break;
      case 1:
        file.size = static_cast<std::uint64_t>(
            read_bounded(r, 0, std::numeric_limits<std::int64_t>::max(), "a size"));
        break;
      case 2:
        file.sha256 = read_digest(r);
        break;
      case 3:
        file.chunks = read_sequence<ChunkRef>(r, read_chunk);
        break;
    }
  });
  if (r.failed()) return file;
  std::uint64_t sum = 0;
  for (const ChunkRef& chunk : file.chunks) sum += chunk.length;  // at most 2^24 each
  if (sum != file.size)
    r.fail(fmt::format("the chunks of {} add up to {} bytes, not its size {}",
                       platform::text::debug(file.destination), sum, file.size));
  return file;
}

ChunkIndex read_index(json::Reader& r) {
  ChunkIndex index;
  read_record(r, "ChunkIndex", kIndexFields, kIndexFields.size(), [&](std::size_t field) {
    switch (field) {
      case 0:
        index.version = r.read_string();
        break;
      case 1:
        index.chunking = read_chunking(r, index.algorithm);
        break;
      case 2:
        index.files = read_sequence<ChunkedFile>(r, read_chunked_file);
        break;
    }
  });
  return index;
}

}  // namespace

std::string chunk_store_path(const sha256::Digest& digest) {
  const std::string hex = sha256::to_hex(digest);
  return fmt::format("{}/{}/{}", kChunkStoreFolder, std::string_view(hex).substr(0, 2), hex);
}

ChunkStoreRef read_chunk_store_ref(json::Reader& r) {
  ChunkStoreRef ref;
  // "only" may be left out (false): the first three are required.
  read_record(r, "ChunkStoreRef", kRefFields, 3, [&](std::size_t field) {
    switch (field) {
      case 0:
        ref.index = r.read_string();
        break;
      case 1:
        ref.index_size =
            read_bounded(r, 0, std::numeric_limits<std::int64_t>::max(), "a non-negative size");
        break;
      case 2:
        ref.index_sha256 = sha256::to_hex(read_digest(r));
        break;
      case 3:
        ref.only = r.read_bool();
        break;
    }
  });
  return ref;
}

void write_chunk_store_ref(json::Writer& w, const ChunkStoreRef& ref) {
  w.begin_object();
  w.key("index");
  w.string(ref.index);
  w.key("index_size");
  w.integer(ref.index_size);
  w.key("index_sha256");
  w.string(ref.index_sha256);
  w.key("only");
  w.boolean(ref.only);
  w.end_object();
}

bool ChunkIndex::can_cut() const {
  return algorithm == platform::chunker::kAlgorithm && !platform::chunker::params_problem(chunking);
}

platform::Result<ChunkIndex> ChunkIndex::from_json(std::string_view text) {
  json::Reader r(text);
  ChunkIndex index = read_index(r);
  r.finish();
  if (r.failed()) return platform::Error(r.error_text());
  return index;
}

std::string chunk_index_to_json(const ChunkIndex& index) {
  json::Writer w;
  w.begin_object();
  w.key("version");
  w.string(index.version);
  w.key("chunking");
  w.begin_object();
  w.key("algorithm");
  w.string(index.algorithm);
  w.key("gear_seed");
  w.integer(static_cast<std::int64_t>(index.chunking.gear_seed));
  w.key("min_size");
  w.integer(index.chunking.min_size);
  w.key("avg_size");
  w.integer(index.chunking.avg_size);
  w.key("max_size");
  w.integer(index.chunking.max_size);
  w.end_object();
  w.key("files");
  w.begin_array();
  for (const ChunkedFile& file : index.files) {
    w.begin_object();
    w.key("destination");
    w.string(file.destination);
    w.key("size");
    w.integer(static_cast<std::int64_t>(file.size));
    w.key("sha256");
    w.string(sha256::to_hex(file.sha256));
    w.key("chunks");
    w.begin_array();
    for (const ChunkRef& chunk : file.chunks) {
      w.begin_array();
      w.string(sha256::to_hex(chunk.sha256));
      w.integer(chunk.length);
      w.end_array();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return std::move(w).text();
}

}  // namespace fileherd::records
