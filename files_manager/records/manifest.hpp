// The manifest documents that both programs read and write: the remote manifest of a game
// version (its files and patch sets) and the entries of the local manifest "manifest.json", one
// per client variant, with their JSON forms. Fetching, locking and writing files is the client's.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "records/chunk_index.hpp"
#include "records/game_file.hpp"

namespace fileherd::records {

struct ManifestEntry {
  std::string name;
  std::string version;
};

// The local manifest's map: a ManifestEntry per client variant, ordered by key so that writes
// are stable.
using ManifestEntries = std::map<std::string, ManifestEntry>;

struct Patch {
  std::string version;
  std::vector<GameFile> files;
};

struct RemoteManifest {
  std::string version;
  std::string platform;
  std::vector<GameFile> files;
  std::vector<Patch> patches;
  // The version's chunk index, when the endpoint keeps a chunk store ("chunks", after "patches";
  // readers that know no store skip it as any unknown key). Read from the object form only.
  std::optional<ChunkStoreRef> chunks = std::nullopt;

  // Reads a document with the record rules; the error message carries " at line L column C".
  // `expected_files`: about how many records "files" holds, if known, so that the list is made
  // once at its size instead of grown (and copied) as it fills. `release_before`, if given, is
  // told as the reading goes on that the text before an offset will not be read again. `more`,
  // if given, makes `text` the start of a document that grows as it is read (see
  // json::Reader::read_growing_text); `expected_files` is then taken as it is, where otherwise
  // no more room is made than `text` could fill.
  static platform::Result<RemoteManifest> from_json(
      std::string_view text, std::size_t expected_files = 0,
      std::function<void(std::size_t)> release_before = {},
      std::function<std::string_view()> more = {});
};

// The local manifest document: null (absent) or an object of ManifestEntry values keyed by
// variant. The error message carries the position suffix.
platform::Result<std::optional<ManifestEntries>> parse_local_manifest(std::string_view text);

// The document of a remote manifest: "version", "platform", "files" and "patches", each record
// with all its keys, in the indented form. Without `with_patches` the "patches" list is written
// empty (the form of "Manifest.json", for clients that take no patches). "chunks" follows when the
// manifest has it, in both forms. Reads back with
// RemoteManifest::from_json to the same records. `with_sha256`: each record also carries the
// strong hashes it has (a publisher's documents; see write_game_file).
// `form`: Compact leaves out the line breaks and indentation, for a
// manifest too large for readers in the indented form.
std::string remote_manifest_to_json(
    const RemoteManifest& manifest, bool with_patches = true, bool with_sha256 = false,
    platform::json::Writer::Form form = platform::json::Writer::Form::Indented);

// A publisher's document of `manifest` (strong hashes included) of at most `limit` bytes, which is
// what a reader takes of one: the indented form when it fits, else the compact form, which reads
// the same; nothing when neither fits.
std::optional<std::string> remote_manifest_text_within(const RemoteManifest& manifest,
                                                       bool with_patches, std::uint64_t limit);

// The indented JSON text of a local manifest's map ("null" when absent).
std::string local_manifest_to_json(const std::optional<ManifestEntries>& entries);

// The version with its commit suffix ("_" + ASCII letters / Unicode digits at the end) removed.
std::string strip_commit_suffix(std::string_view version);

// What the signatures of the documents in the endpoint folder `folder` bind: the one rule that
// the publisher signs by and fileherd and the publisher's check verify by. The trusted comment
// has the field "version:<folder>", the folder's name exactly (commit suffix included), so a
// signature cannot be replayed under another folder, not even one that differs only in its
// suffix; the document's own "version" is the folder's name without its commit suffix, as every
// remote document's is (fileherd compares it with the installed version without its suffix).
struct SignedVersion {
  std::string comment_field;     // "version:<folder>"
  std::string document_version;  // strip_commit_suffix(folder)
};
SignedVersion signed_version_of(std::string_view folder);

}  // namespace fileherd::records
