// The endpoint's chunk store as the publisher keeps it (docs/chunk-store.md): every file of a
// release cut into content-defined chunks, each chunk that SITE/chunks lacks compressed into it
// once under its SHA-256 and never written again, and the version's signed chunk index; and the
// check of what a published version's index promises.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "failure.hpp"
#include "platform/chunker.hpp"
#include "platform/minisign.hpp"
#include "platform/runtime.hpp"
#include "platform/zstd_frame.hpp"
#include "previous.hpp"
#include "records/chunk_index.hpp"
#include "records/manifest.hpp"

namespace fileherd::publish {

// Chunks are written once and fetched many times: a high level costs the publisher, never a
// player (decoding speed hardly depends on it).
inline constexpr int kChunkLevel = 19;

// How much of the store a release used and added.
struct ChunkTally {
  std::size_t chunks = 0;         // chunk references of the version's files
  std::size_t new_chunks = 0;     // chunks this release wrote into SITE/chunks
  std::uint64_t new_bytes = 0;    // their compressed bytes
  std::uint64_t new_content = 0;  // their bytes before compression
};

// A build file as the store took it: its index entry and the CRC-32 of the bytes that were cut.
struct CutFile {
  records::ChunkedFile entry;
  std::uint32_t crc32 = 0;
};

// SITE/chunks as one release adds to it, shared by the threads that publish its files. The chunks
// a release adds are written into its staging folder and join SITE/chunks only when the version
// is about to be made public, so a release that fails or is stopped leaves SITE as it was.
class ChunkStore {
 public:
  // The store of `site`, whose new chunks wait in `staging` (the release's staging folder).
  ChunkStore(const std::filesystem::path& site, const std::filesystem::path& staging,
             const platform::chunker::Params& params, int level = kChunkLevel);

  // Cuts the build file at `path` and stages the chunks that SITE/chunks lacks. `destination`
  // names the file's entry. Thread-safe. Fails with BuildDirectory (reading), Write (storing) or
  // Interrupted.
  Step<CutFile> add(const std::filesystem::path& path, std::string destination,
                    platform::runtime::StopToken stop) const;

  // Moves the staged chunks into SITE/chunks (the whole folder, when SITE has none yet). A chunk
  // gets its name only if nothing has it: no stored chunk is ever replaced, and one that another
  // run stored meanwhile is kept. Chunks are flushed to disk before they get their names there.
  // Fails with Write.
  Step<platform::Ok> promote() const;

  const platform::chunker::Params& params() const { return params_; }
  // What add has done so far.
  ChunkTally tally() const;

 private:
  struct Counters {
    std::atomic<std::size_t> chunks{0};
    std::atomic<std::size_t> new_chunks{0};
    std::atomic<std::uint64_t> new_bytes{0};
    std::atomic<std::uint64_t> new_content{0};
    std::atomic<std::uint64_t> temporary{0};  // names the temporary files of this process
  };

  Status<Error> store(const records::ChunkRef& chunk, std::span<const std::uint8_t> bytes,
                      platform::zstd_frame::Compressor& compressor) const;

  std::filesystem::path root_;    // SITE/chunks
  std::filesystem::path staged_;  // the staging folder's ".chunks"
  platform::chunker::Params params_;
  int level_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

// The compressed index and the manifests' key that names it.
struct EncodedIndex {
  std::string bytes;
  records::ChunkStoreRef ref;
};
EncodedIndex encode_index(const records::ChunkIndex& index, bool only);

struct ChunkCheck {
  std::vector<std::string> faults;  // none: sound (or the version keeps no chunk index)
  std::size_t files = 0;            // index entries checked
  std::size_t chunks = 0;           // chunk references checked
};

// Checks the chunk store of the version in `directory` (SITE/V), whose Manifest.hdiffpatch.json
// is `patched`: it and Manifest.json (when that can be read) carry the same "chunks" key; the
// index is there with its size and SHA-256 and, with `trusted`, its signature for `patched`'s
// version; it reads, with valid parameters and the manifests' version; its entries are the
// version's single-file records with their sizes, SHA-256 and CRC; every chunk is one frame of
// its length whose content has its name; each file's chunks reassemble to its size and SHA-256,
// and cutting those bytes again gives the same chunks.
ChunkCheck check_chunks(const std::filesystem::path& directory,
                        const records::RemoteManifest& patched,
                        const std::optional<platform::minisign::PublicKey>& trusted,
                        platform::runtime::StopToken stop);

// The record of a file of a chunks-only release, which stores no copy of it: a plain file at its
// destination (`path` equal to `destination`, nothing to unpack), both CRCs, sizes and SHA-256
// fields those of `cut`, and `mode`. A fileherd that reads the store builds it from chunks; one
// that does not asks for that path, which the version folder does not hold, and fails there.
records::GameFile chunks_only_record(const CutFile& cut, std::uint16_t mode);

// What is wrong with `record` of a chunks-only version, which must have the form
// chunks_only_record gives, if anything.
std::optional<std::string> chunks_only_fault(const records::GameFile& record);

// The index of the published version `version` (SITE/<version>) as its manifests name it by
// `ref`, read and checked against the key's size and SHA-256. For a chunks-only version, whose
// files live only in the store.
platform::Result<records::ChunkIndex> read_chunk_index(const std::filesystem::path& site,
                                                       const std::string& version,
                                                       const records::ChunkStoreRef& ref);

// Writes the file of `entry` from the chunks of SITE/chunks to `out` (created fresh), each
// chunk checked against its name, the whole against the entry's size and SHA-256.
platform::Status<Error> rebuild_from_store(const std::filesystem::path& site,
                                           const records::ChunkedFile& entry,
                                           const std::filesystem::path& out);

// Writes the file at `destination` of the chunks-only version `old` to `out` from the store, by
// the version's index: what the version would hold at its path if it kept its files.
platform::Status<Error> rebuild_published(const PublishedVersion& old, std::string_view destination,
                                          const std::filesystem::path& out);

// Whether `record` has, or would have, an entry in its version's chunk index: a record that
// installs one file, which is what carries the SHA-256 and size of what it installs (a bundle
// and a deletion do not).
bool has_chunk_entry(const records::GameFile& record);

}  // namespace fileherd::publish
