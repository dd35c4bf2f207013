// The client's side of the manifests: fetching the remote manifest of a game version, and the
// local manifest "manifest.json" that records the installed version of each client variant (the
// documents themselves and their JSON forms are records/manifest.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "file.hpp"
#include "platform/http.hpp"
#include "platform/minisign.hpp"
#include "platform/runtime.hpp"
#include "records/manifest.hpp"

namespace fileherd {

inline constexpr std::string_view kManifestLogTarget = "fileherd::manifest";

using records::ManifestEntries;
using records::ManifestEntry;
using records::parse_local_manifest;
using records::Patch;
using records::RemoteManifest;
using records::strip_commit_suffix;

// What a signed document must prove, for a job that trusts a signing key: a signature by `key`
// over the document's exact bytes, whose trusted comment and own `version` are those that
// records::signed_version_of gives for the version folder it is fetched from (comment fields are
// separated by tabs, as minisign's own comments are). So a signature made for one version cannot
// pass for another's document.
struct ManifestTrust {
  platform::minisign::PublicKey key;
};

// What a fetch of a version's document uses of the job: the settings of its transfers (idle
// limit, trust, the job's connections and speed limit), the base of its retry waits and the
// largest document it takes in memory.
struct FetchSettings {
  platform::http::Options transfer;
  std::chrono::nanoseconds retry_base_delay = std::chrono::seconds(1);
  // The retry window's longest jittered wait, and the window ("--retryWindow"; none: the
  // escalating schedule).
  std::chrono::nanoseconds retry_cap = std::chrono::seconds(30);
  std::optional<std::chrono::nanoseconds> retry_window;
  std::uint64_t document_limit = platform::http::kDefaultDocumentLimit;
  // A document of more bytes than this is read while it arrives (without a signature to check
  // first): the records are made as their text comes, and the text read is given back, so the
  // document and its records are never held whole at once. A smaller one is read once it is whole.
  std::uint64_t read_while_arriving_after = std::uint64_t{1} << 20;
};

// remote_manifest::get and fetch_manifest: a version's document from the endpoint.
namespace remote_manifest {

// Fetches <endpoint>/<version>/Manifest.hdiffpatch.json (or Manifest.json), retried up to five
// times. Codes RemoteManifestFetch or RemoteManifestParseToJSON. With `trust`, each attempt
// also fetches the document's signature (the same address plus ".minisig") and checks it over
// the bytes received before they are read, for `version` as the folder it names; a signature
// that is missing, malformed or does not hold, or a version that differs, is the code
// ManifestSignature.
Result<RemoteManifest> get(std::string_view endpoint, std::string_view version, bool hdiffpatch,
                           const FetchSettings& settings = {},
                           platform::runtime::StopToken stop = {},
                           const std::optional<ManifestTrust>& trust = std::nullopt);
// One attempt of `get`.
Result<RemoteManifest> fetch_manifest(std::string_view endpoint, std::string_view version,
                                      bool hdiffpatch, const FetchSettings& settings = {},
                                      platform::runtime::StopToken stop = {},
                                      const std::optional<ManifestTrust>& trust = std::nullopt);

}  // namespace remote_manifest

// Replaces the file at `path` with `text` so that a crash leaves either the old or the new
// content, never a truncated file: a uniquely named file in the same directory is written,
// flushed to disk and renamed over the target. With `follow_links` the target is the end of
// `path`'s chain of symbolic links (the link stays), else a link at `path` is replaced.
Status<Error> replace_file(const std::filesystem::path& path, std::string_view text,
                           bool follow_links = true);

struct LocalManifest {
  std::filesystem::path path;  // gameDirectory / "manifest.json"
  // Absent when the file is missing, unparsable or null. Ordered by key, so writes are stable.
  std::optional<ManifestEntries> manifest;

  static Result<LocalManifest> read(const std::filesystem::path& game_directory);

  std::optional<std::string> get_version(std::string_view name) const;
  std::optional<std::string> get_version_without_commit_hash(std::string_view name) const;

  // Sets the entry of `variant` to { variant, version } (the version as given, commit suffix
  // included).
  void record_variant(std::string_view variant, std::string_view version);

  // Writes the map crash-safely: a temporary file beside it, flushed, renamed over `path`.
  Status<> write() const;

  // Records `version` for `variant` and writes the file, safe against jobs of other variants
  // doing the same at once: under an exclusive lock on "manifest.json.lock" beside it, the file
  // is read again, only this variant's entry is replaced, and the result written as by write.
  // The map then holds what was written. The lock is waited for at most
  // `wait` (then GameDirectoryBusy, naming the lock file) and ends with Interrupted at once when
  // `stop` is requested; anything but a regular file at the lock's place is GameDirectoryBusy,
  // "The lock file of the local manifest is not a regular file", and a lock file that cannot be
  // opened or created is GameDirectoryBusy, "The lock file of the local manifest cannot be
  // created", both naming it.
  Status<> write_variant(std::string_view variant, std::string_view version,
                         std::chrono::nanoseconds wait, platform::runtime::StopToken stop = {});

  // The indented JSON text of the map (null when absent).
  std::string to_json() const;
};

}  // namespace fileherd
