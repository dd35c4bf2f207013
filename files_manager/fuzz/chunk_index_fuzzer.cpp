// libFuzzer target for the chunk store's readers of outside input: a chunk index as it comes out
// of its frame, and the single Zstandard frames that chunks and indexes are kept in. Every input
// must end in an index or a positioned error, never a crash; an index read must survive a write
// and a second read unchanged, and a frame must decode to no more than it was allowed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/zstd_frame.hpp"
#include "records/chunk_index.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto index = fileherd::records::ChunkIndex::from_json(text);
  if (index.ok()) {
    const std::string written = fileherd::records::chunk_index_to_json(*index);
    auto again = fileherd::records::ChunkIndex::from_json(written);
    check(again.ok());
    check(fileherd::records::chunk_index_to_json(*again) == written);
  } else {
    check(index.error().message().find(" at line ") != std::string::npos);
  }

  constexpr std::uint64_t kLimit = 1 << 20;
  auto content = fileherd::platform::zstd_frame::decompress(text, kLimit);
  if (content.ok()) check(content->size() <= kLimit);
  return 0;
}
