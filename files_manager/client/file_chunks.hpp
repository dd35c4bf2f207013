// Building a file from the chunk store (docs/chunk-store.md): the chunks that the installed file
// at the record's destination already holds are copied from it, the others fetched from the
// store, many at once on the job's connections, each checked against its SHA-256 and kept in the
// partial folder, so a later attempt or run fetches it no more. The finished file is checked
// against the record (CRC-32, SHA-256) and placed as a downloaded one would be.
//
// It serves only when a file has no usable patch: the pipeline asks for it before a full
// download, and any failure falls back to that download. An endpoint without a store is never
// asked for an index or a chunk.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "platform/http.hpp"
#include "platform/minisign.hpp"
#include "platform/runtime.hpp"
#include "records/chunk_index.hpp"
#include "records/game_file.hpp"
#include "records/manifest.hpp"

namespace fileherd {

class ProgressCallback;
struct PipelineContext;
struct Places;

// Chunks fetched at once for one file: with the batch's ten files, enough to keep a connection
// busy for each while the disk takes what came.
inline constexpr std::size_t kChunkLanes = 4;
// For a file that comes from the store alone (a fresh install from a chunks-only endpoint): its
// chunks are all the bytes it has, and a chunk's round trip, not the network, would bound it.
inline constexpr std::size_t kChunkLanesFromStore = 16;

// The installed version's index is fetched for a file only when it lacks this many times what
// the index costs: the other installed files hold a small share of that, when any.
inline constexpr std::uint64_t kInstalledIndexGain = 4;

// A local copy that could hold less than this share of its file's bytes (it is missing or far
// shorter) is no source for it: its chunks are not looked for, and no index is fetched for it.
inline constexpr std::uint64_t kUsableShareDivisor = 4;

// A chunk index as a job finds it: below a version folder of the endpoint, named by that
// version's manifests.
struct IndexSource {
  std::string folder;   // the version folder (commit suffix included)
  std::string version;  // the manifests' "version"
  records::ChunkStoreRef ref;
};

// Where a chunk lies in the installed files, by the installed version's index.
struct InstalledChunk {
  const records::ChunkedFile* file = nullptr;
  std::uint64_t offset = 0;
};

// The chunk store as one job reads it: the target version's index, fetched once when the first
// file asks for it and kept for the job (or its failure, after one Warn line), and the installed
// version's, fetched once when a file lacks more bytes than it costs, to find chunks in other
// installed files. Thread-safe.
class ChunkStore {
 public:
  struct Source {
    std::string endpoint;  // gameFilesEndpoint
    IndexSource target;
    std::optional<IndexSource> installed;  // when the installed version's manifest names one
    std::optional<platform::minisign::PublicKey> trusted_key;
    // The destinations of the batch's files: a fetched chunk that none of them still needs
    // leaves the partial folder once the last file that lists it is in place, so that the chunks
    // of an install from a chunks-only endpoint do not fill the disk a second time. Empty: every
    // chunk stays until the batch ends.
    std::set<std::string, std::less<>> batch = {};
  };
  ChunkStore(Source source, platform::http::Options transfer);

  // Whether every full file is to be built from chunks, with nothing held locally too: a
  // chunks-only endpoint keeps no full files at the records' paths.
  bool only() const { return source_.target.ref.only; }

  // Whether the installed files are the target version's own (a repair): the one index
  // describes both.
  bool repairing() const {
    return source_.installed && source_.installed->folder == source_.target.folder;
  }

  // Whether building `file` may cost fewer bytes than its full download, decided from what is
  // local before any index is fetched. `local_size`: of the regular file at its destination (0
  // when there is none). A copy that can hold at least a quarter of the file must be able to
  // save more than the target's index costs, when it is not fetched yet. Without one, only other
  // installed files can serve: in an update by the installed version's index, when both indexes
  // cost less than the download; in a repair only once the job holds the index anyway, since
  // the files of one version rarely share chunks. Always on a chunks-only endpoint.
  bool worth_trying(const records::GameFile& file, std::uint64_t local_size) const;

  // The index entry of `file`, when the index can be had and lists the file as the record
  // describes it (same size and SHA-256); fetches the index on the first call.
  const records::ChunkedFile* entry_for(const records::GameFile& file,
                                        platform::runtime::StopToken stop) const;
  // The parameters to cut local files by, when the index's may be used for that.
  std::optional<platform::chunker::Params> cutting() const;

  // The chunks of the installed files by the installed version's index, when the job holds it
  // or it is worth fetching for a file that lacks `missing_bytes` (more than kInstalledIndexGain
  // times what the index costs) of which the disk holds `held_bytes`; `own_copy`: a copy that
  // can serve is at its place. With no copy there (a file new at its place, or moved) other
  // files are its only source. A copy that holds most of it lacks what an edit made, and one
  // that holds less than a quarter of what it lacks was made anew (an executable rebuilt, a blob
  // compressed again): other files seldom hold either. Fetched on the first such call. Null
  // otherwise.
  using InstalledChunks = std::map<platform::sha256::Digest, InstalledChunk>;
  const InstalledChunks* installed_chunks(std::uint64_t missing_bytes, std::uint64_t held_bytes,
                                          bool own_copy, platform::runtime::StopToken stop) const;

  std::string chunk_url(const platform::sha256::Digest& digest) const;
  const platform::http::Options& transfer() const { return transfer_; }

  // The file of `entry` is in place: each of its chunks that no other file of the batch lists
  // (or that every file listing it has been built from) is removed from `folder`.
  void placed(const records::ChunkedFile& entry, int folder) const;

  // The chunks this job fetched (a kept chunk that is not one of them came in an earlier run).
  void note_fetched(const platform::sha256::Digest& digest) const;
  bool fetched_in_this_job(const platform::sha256::Digest& digest) const;

 private:
  Result<records::ChunkIndex, Error> fetch_index(const IndexSource& source,
                                                 platform::runtime::StopToken stop) const;

  Source source_;
  platform::http::Options transfer_;
  mutable std::mutex mutex_;
  mutable std::atomic<bool> fetched_{false};          // set under mutex_
  mutable std::optional<records::ChunkIndex> index_;  // guarded by mutex_; set once
  mutable std::unordered_map<std::string_view, const records::ChunkedFile*> by_destination_;
  mutable std::mutex installed_mutex_;
  mutable std::atomic<bool> installed_fetched_{false};          // set under installed_mutex_
  mutable std::optional<records::ChunkIndex> installed_index_;  // guarded by installed_mutex_
  mutable InstalledChunks installed_chunks_;                    // guarded by installed_mutex_
  mutable std::mutex fetched_mutex_;
  mutable std::set<platform::sha256::Digest> fetched_chunks_;  // guarded by fetched_mutex_
  // Of each chunk, how many files of the batch that list it are not in place yet; counted from
  // the index at the first placed().
  mutable std::mutex users_mutex_;
  // guarded by users_mutex_
  mutable std::optional<std::map<platform::sha256::Digest, std::size_t>> users_;
};

// The job's chunk store: the target manifest's, when it names one; null otherwise (an endpoint
// without a store is never asked for an index or a chunk).
// `installed`: the installed version's manifest (the previous manifest of an update, `target`
// itself in a repair, whose folder is then the target's), whose store entry names the index of
// the files on disk.
// `batch`: the records the job will process (Source::batch).
std::shared_ptr<const ChunkStore> chunk_store_for(const Config& config,
                                                  const records::RemoteManifest& target,
                                                  const records::RemoteManifest* installed,
                                                  const std::string& installed_folder,
                                                  const platform::http::Options& transfer,
                                                  const std::vector<records::GameFile>& batch = {});

// How building one file from chunks went: it was not tried (no store, no entry, nothing held
// locally: the full download serves as before), or the file is in place.
enum class ChunkBuild : std::uint8_t { NotTried, Built };

// Builds the full record `file` at its destination from chunks. An error means the attempt
// failed (a chunk could not be fetched, the result did not match the record): the caller falls
// back to the full download.
Result<ChunkBuild> build_from_chunks(const records::GameFile& file, const PipelineContext& context,
                                     const Places& places, const ProgressCallback& progress,
                                     platform::runtime::StopToken stop);

// build_from_chunks for the pipeline: whether the file is in place. A failure is the Warn line
// "Failed to build from chunks - fallback to full install, file: {:?}, error: {:?}" (the record,
// the error), in the form of the patch fallback's, and false: the file is downloaded whole.
bool built_from_chunks(const records::GameFile& file, const PipelineContext& context,
                       const Places& places, const ProgressCallback& progress,
                       platform::runtime::StopToken stop);

// Removes what a job killed while it built a file left in the chunk folder of the partial folder
// `partial_directory`: the file half built (rebuilt from the start by any later job) and chunks
// half written. What they held would otherwise count against the disk space of every later job
// until one succeeds. Whole chunks stay, for the next job to use.
void remove_chunk_leftovers(const std::filesystem::path& partial_directory);

}  // namespace fileherd
