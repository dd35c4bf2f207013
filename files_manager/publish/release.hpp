// Publishing one version: the build folder becomes SITE/<version> with every file, its archives
// and patches, and the two manifest documents fileherd reads, written last and made public by
// one rename.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "failure.hpp"
#include "platform/runtime.hpp"

namespace fileherd::publish {

// How an unchanged file of an earlier version is placed in the new one.
enum class ReuseMode {
  // A copy-on-write clone where the file system offers one, else a copy: versions share nothing
  // that a change to one of them in place could change in another.
  Clone,
  // A hard link, as earlier releases did: no room and no time on any file system, but one file
  // under two versions' names, so a file fixed in place in one version changes every version
  // that shares it (whose check then fails, and whose fresh installs fail their CRC).
  Link,
};

struct ReleaseOptions {
  std::filesystem::path build_directory;
  std::string game_version;
  std::filesystem::path output_directory;      // SITE
  std::vector<std::string> previous_versions;  // published in SITE
  std::filesystem::path diff_bin_path;         // empty: "hdiffz" on PATH
  // How long the diff tool may take for one pair before it is ended and the file gets no patch;
  // zero: 60 s plus 2 s per MiB of the pair (see patch_time_limit).
  std::chrono::seconds diff_timeout{0};
  // fileherd's patch tool, which checks every patch before it is published; empty: "hpatchz" on
  // PATH, and when there is none the patches are published unchecked (an Info line says so).
  std::filesystem::path patch_bin_path;
  std::string platform = "OSX";        // the documents' "platform" text
  std::vector<std::string> bundles;    // folders that travel as one archive
  bool replace = false;                // publish over an existing SITE/<version>
  bool force_zip64 = false;            // every archive in its ZIP64 form (tests)
  ReuseMode reuse = ReuseMode::Clone;  // --reuse
  std::size_t jobs = 0;                // files handled at once; 0: one per core
  // The studio's minisign secret key: each document is then signed ("<document>.minisig").
  // Empty: the release is not signed.
  std::filesystem::path signing_key;
  std::filesystem::path signing_key_password;  // a file; empty: asked on the terminal if needed
  // The chunk store's average chunk (a power of two); the least is a quarter of it, the most
  // four times it. 16 KiB is the largest average whose updates from every older version of the
  // history bench (files_manager/bench/history.py) cost no more than casync's at 16 KiB; its
  // store is still the smallest of them (more chunks compress worse, but fewer bytes repeat).
  std::uint32_t chunk_average = 16 * 1024;
  // --chunksOnly: the files are stored as chunks alone, with no copy and no patch of them in the
  // version's folder (docs/chunk-store.md); only a fileherd that reads the chunk store can
  // install such a version. Previous versions serve its deletions only.
  bool chunks_only = false;
  // --requireSigned: a release without `signing_key` is refused (a bad command line) instead of
  // only warned about when other versions in SITE are signed.
  bool require_signed = false;
};

struct ReleaseSummary {
  std::size_t files = 0;     // records of the version (bundles included, deletions not)
  std::size_t archives = 0;  // of them published as ZIP archives
  std::size_t reused = 0;    // taken over from an earlier version
  std::size_t patches = 0;
  std::size_t deletions = 0;
  std::size_t chunks = 0;             // chunk references of the version's files
  std::size_t new_chunks = 0;         // chunks the release added to SITE/chunks
  std::uint64_t new_chunk_bytes = 0;  // their compressed bytes
  // Changed files that got no patch from a previous version, one per file and version, by
  // reason (indexed by NoPatch).
  std::array<std::size_t, 6> skipped_patches{};
  std::uint64_t bytes_written = 0;  // the version's folder: downloads, patches, documents
  std::size_t skipped_total() const;
};

// What the run's last JSON record says: the version, the counts (empty for a run that failed
// before it had them), the exit status and how long the run took.
struct DoneFacts {
  std::string version;
  ReleaseSummary summary;
  int status = 0;
  std::chrono::nanoseconds elapsed{};
};

// Writes the "done" record, whatever the log level; only the JSON format has it.
void write_done(const DoneFacts& facts);

// Fails with BuildDirectory, PreviousVersion, VersionExists, SigningKey, Write, or Interrupted
// once `stop` is requested; SITE is then as it was (a stopped run's staging folder is removed by
// the next).
Step<ReleaseSummary> publish_release(const ReleaseOptions& options,
                                     platform::runtime::StopToken stop = {});

}  // namespace fileherd::publish
