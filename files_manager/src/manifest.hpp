// Manifest records: the remote manifest of a game version (files and patch sets), and the local
// manifest "manifest.json" that records the installed version of each client variant.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "file.hpp"
#include "platform/minisign.hpp"
#include "platform/runtime.hpp"

namespace fileherd {

inline constexpr std::string_view kManifestLogTarget = "fileherd::manifest";

struct ManifestEntry {
  std::string name;
  std::string version;
};

struct Patch {
  std::string version;
  std::vector<GameFile> files;
};

// What a signed document must prove, for a job that trusts a signing key: a signature by `key`
// over the document's exact bytes, whose trusted comment has the field "version:<version>"
// (fields are separated by tabs, as minisign's own comments are), and a `version` field that is
// `version` too. So a signature made for one version cannot pass for another's document.
struct ManifestTrust {
  platform::minisign::PublicKey key;
  std::string version;  // without commit suffix
};

struct RemoteManifest {
  std::string version;
  std::string platform;
  std::vector<GameFile> files;
  std::vector<Patch> patches;

  // Reads a document with the record rules; the error message carries " at line L column C".
  // `expected_files`: about how many records "files" holds, if known, so that the list is made
  // once at its size instead of grown (and copied) as it fills. `release_before`, if given, is
  // told as the reading goes on that the text before an offset will not be read again.
  static Result<RemoteManifest, Error> from_json(
      std::string_view text, std::size_t expected_files = 0,
      std::function<void(std::size_t)> release_before = {});

  // Fetches <endpoint>/<version>/Manifest.hdiffpatch.json (or Manifest.json), retried up to five
  // times. Codes RemoteManifestFetch or RemoteManifestParseToJSON. With `trust`, each attempt
  // also fetches the document's signature (the same address plus ".minisig") and checks it over
  // the bytes received before they are read; a signature that is missing, malformed or does not
  // hold, or a version that differs, is the code ManifestSignature.
  static Result<RemoteManifest> get(std::string_view endpoint, std::string_view version,
                                    bool hdiffpatch, const Tuning& tuning = {},
                                    platform::runtime::StopToken stop = {},
                                    const std::optional<ManifestTrust>& trust = std::nullopt);
  // One attempt of `get`.
  static Result<RemoteManifest> fetch_manifest(
      std::string_view endpoint, std::string_view version, bool hdiffpatch,
      const Tuning& tuning = {}, platform::runtime::StopToken stop = {},
      const std::optional<ManifestTrust>& trust = std::nullopt);
};

struct LocalManifest {
  std::filesystem::path path;  // gameDirectory / "manifest.json"
  // Absent when the file is missing, unparsable or null. Ordered by key, so writes are stable.
  std::optional<std::map<std::string, ManifestEntry>> manifest;

  static Result<LocalManifest> read(const std::filesystem::path& game_directory);

  std::optional<std::string> get_version(std::string_view name) const;
  std::optional<std::string> get_version_without_commit_hash(std::string_view name) const;

  // Sets the configured variant's entry to { gameClientVariant, gameVersion }.
  void record_variant(const Config& config);

  // Writes the map crash-safely: a temporary file beside it, flushed, renamed over `path`.
  Status<> write() const;

  // Records the configured variant and writes the file, safe against jobs of other variants
  // doing the same at once: under an exclusive lock on "manifest.json.lock" beside it, the file
  // is read again, only this variant's entry is replaced, and the result written as by write.
  // The map then holds what was written.
  Status<> write_variant(const Config& config);

  // The indented JSON text of the map (null when absent).
  std::string to_json() const;
};

// The version with its commit suffix ("_" + ASCII letters / Unicode digits at the end) removed.
std::string strip_commit_suffix(std::string_view version);

}  // namespace fileherd
