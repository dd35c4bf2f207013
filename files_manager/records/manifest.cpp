// The manifest documents' JSON forms.
#include "records/manifest.hpp"

#include <algorithm>
#include <array>
#include <memory>

// Reads and writes the local manifest, a map of installed entries or null, and the remote manifest
// with its files, patches and optional chunk reference. Readers share one JSON reader that keeps
// the first sign of trouble as its failed state, and the public parsers turn that state into an
// error only after the whole document has been read. Writers mirror the key order of the field
// lists. The end of the file cuts a version's suffix with PCRE2, whose header needs this width
// defined before it is included, so that its generic names mean the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "platform/json.hpp"

namespace fileherd::records {
namespace {

namespace json = platform::json;

// Positions in these lists are the field numbers that the callbacks below receive, so reordering a
// list means changing its callback as well.
constexpr std::array<std::string_view, 2> kEntryFields = {"name", "version"};
constexpr std::array<std::string_view, 2> kPatchFields = {"version", "files"};
constexpr std::array<std::string_view, 5> kRemoteFields = {"version", "platform", "files",
                                                           "patches", "chunks"};
// The fields of a remote manifest's array form, which stays what it was before "chunks".
constexpr std::size_t kRemoteArrayFields = 4;

// `expected` is only a hint of how many records to make room for. A patch's list passes none and
// uses the default of 0.
std::vector<GameFile> read_game_files(json::Reader& r, std::size_t expected = 0) {
  return read_sequence<GameFile>(
      r, [](json::Reader& reader) { return read_game_file(reader); }, expected);
}

ManifestEntry read_manifest_entry(json::Reader& r) {
  ManifestEntry entry;
  read_record(r, "ManifestEntry", kEntryFields, kEntryFields.size(), [&](std::size_t field) {
    if (field == 0) {
      entry.name = r.read_string();
    } else {
      entry.version = r.read_string();
    }
  });
  return entry;
}

Patch read_patch(json::Reader& r) {
  Patch patch;
  read_record(r, "Patch", kPatchFields, kPatchFields.size(), [&](std::size_t field) {
    if (field == 0) {
      patch.version = r.read_string();
    } else {
      patch.files = read_game_files(r);
    }
  });
  return patch;
}

RemoteManifest read_remote_manifest(json::Reader& r, std::size_t expected_files) {
  RemoteManifest manifest;
  // The four array fields are also the required ones, so an object without "patches" is refused
  // while one without "chunks" is accepted.
  read_record(
      r, "RemoteManifest", kRemoteFields, kRemoteArrayFields,
      [&](std::size_t field) {
        switch (field) {
          case 0:
            manifest.version = r.read_string();
            break;
          case 1:
            manifest.platform = r.read_string();
            break;
          case 2:
            manifest.files = read_game_files(r, expected_files);
            break;
          case 3:
            manifest.patches = read_sequence<Patch>(r, read_patch);
            break;
          case 4:
            // A null leaves `chunks` absent, the same as a missing key. The writer then leaves the
            // key out, so the null does not survive a round trip.
            if (!r.take_null()) manifest.chunks = read_chunk_store_ref(r);
            break;
        }
      },
      kRemoteArrayFields);
  return manifest;
}

// These let unique_ptr release the PCRE2 objects on every early return of strip_commit_suffix.
struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

// Success has two shapes: "null" gives an empty optional, while "{}" gives a present map without
// entries. local_manifest_to_json keeps the two apart in the same way.
platform::Result<std::optional<ManifestEntries>> parse_local_manifest(std::string_view text) {
  json::Reader r(text);
  std::optional<ManifestEntries> result;
  const int c = r.peek();
  if (c == 'n') {
    r.take_null();
  } else if (c == '{') {
    ManifestEntries entries;
    if (r.begin_object()) {
      while (auto key = r.next_key()) {
        // The key is copied before the entry is read, because the reader moves on through its text
        // before the key is stored.
        std::string name(*key);
        if (!r.colon()) break;
        ManifestEntry entry = read_manifest_entry(r);
        if (r.failed()) break;
        // A key given twice keeps its last entry, as for any JSON map.
        entries.insert_or_assign(std::move(name), std::move(entry));
      }
      // The loop also ends on a failure, and the object may be closed only when there was none.
      if (!r.failed()) r.end_object();
    }
    result = std::move(entries);
  } else {
    r.invalid_type("a map");
  }
  // All branches meet here, including the wrong-type one, so a failure recorded anywhere above
  // becomes the returned error and the partial entries are dropped.
  r.finish();
  if (r.failed()) return platform::Error(r.error_text());
  return result;
}

platform::Result<RemoteManifest> RemoteManifest::from_json(
    std::string_view text, std::size_t expected_files,
    std::function<void(std::size_t)> release_before, std::function<std::string_view()> more) {
  // No record takes fewer than about 60 bytes of JSON: a hint of more (a document of empty
  // objects, say) makes no more room than the text could fill.
  constexpr std::size_t kShortestRecord = 60;
  // A text of 6000 bytes limits a hint of 1000000 to 100 records. With `more`, the text given is
  // only the beginning of the document and its size says nothing about the total, so the hint
  // stays as it is. This test must come before `more` is moved from below.
  if (!more) expected_files = std::min(expected_files, text.size() / kShortestRecord);
  json::Reader r(text);
  if (more) r.read_growing_text(std::move(more));
  // Every few MiB between records: often enough that the text read and the records made from it
  // are hardly ever held at once, seldom enough to cost nothing.
  constexpr std::size_t kReleasePeriod = std::size_t{8} << 20;
  if (release_before) r.release_passed_text(kReleasePeriod, std::move(release_before));
  RemoteManifest manifest = read_remote_manifest(r, expected_files);
  r.finish();
  if (r.failed()) return platform::Error(r.error_text());
  return manifest;
}

namespace {

// Used for the manifest's own files and for each patch's, so both follow the same choice about
// hashes and modes.
void write_files(json::Writer& w, const std::vector<GameFile>& files, bool with_sha256) {
  w.begin_array();
  for (const GameFile& file : files) write_game_file(w, file, with_sha256);
  w.end_array();
}

}  // namespace

std::string remote_manifest_to_json(const RemoteManifest& manifest, bool with_patches,
                                    bool with_sha256, json::Writer::Form form) {
  json::Writer w(form);
  w.begin_object();
  w.key("version");
  w.string(manifest.version);
  w.key("platform");
  w.string(manifest.platform);
  w.key("files");
  write_files(w, manifest.files, with_sha256);
  w.key("patches");
  w.begin_array();
  // Without patches the array is still written, but empty, because the reader requires the
  // "patches" key.
  if (with_patches) {
    for (const Patch& patch : manifest.patches) {
      w.begin_object();
      w.key("version");
      w.string(patch.version);
      w.key("files");
      write_files(w, patch.files, with_sha256);
      w.end_object();
    }
  }
  w.end_array();
  if (manifest.chunks) {
    w.key("chunks");
    write_chunk_store_ref(w, *manifest.chunks);
  }
  w.end_object();
  return std::move(w).text();
}

// Prefers the indented form and falls back to the compact one. With a limit of 100, an indented
// text of 130 bytes and a compact one of 90, the compact text is returned. A text of exactly the
// limit fits. Hashes and modes are included in both forms, never dropped to save room.
std::optional<std::string> remote_manifest_text_within(const RemoteManifest& manifest,
                                                       bool with_patches, std::uint64_t limit) {
  std::string text = remote_manifest_to_json(manifest, with_patches, true);
  if (text.size() <= limit) return text;
  text = remote_manifest_to_json(manifest, with_patches, true, json::Writer::Form::Compact);
  if (text.size() <= limit) return text;
  return std::nullopt;
}

// The map key and the entry's name are written separately, so they may differ and both are kept.
std::string local_manifest_to_json(const std::optional<ManifestEntries>& entries) {
  if (!entries) return "null";
  json::Writer w;
  w.begin_object();
  for (const auto& [key, entry] : *entries) {
    w.key(key);
    w.begin_object();
    w.key("name");
    w.string(entry.name);
    w.key("version");
    w.string(entry.version);
    w.end_object();
  }
  w.end_object();
  return std::move(w).text();
}

// Removes one trailing "_" with the letters and digits after it: "1.2.3_abc1" gives "1.2.3" and
// "1.0_a_b" gives "1.0_a". "1.0_rc-1" and "1.0_" stay whole, since the match must reach the end.
// On a PCRE2 failure the version is returned unchanged.
std::string strip_commit_suffix(std::string_view version) {
  // Compiled on every call: the pattern is constant and the call is rare.
  static constexpr char kPattern[] = "_[a-zA-Z\\d]+$";
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // PCRE2_DOLLAR_ENDONLY keeps "$" from matching before a final newline, so a version ending in
  // one is left alone. With PCRE2_UCP, "\d" also accepts decimal digits of other scripts.
  std::unique_ptr<pcre2_code, CodeDeleter> code(pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error_code, &error_offset, nullptr));
  std::string result(version);
  if (!code) return result;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
      pcre2_match_data_create_from_pattern(code.get(), nullptr));
  if (!match) return result;
  // The length is passed because a string_view need not end with a zero byte.
  const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(version.data()),
                             version.size(), 0, 0, match.get(), nullptr);
  if (rc <= 0) return result;  // no match, or text the engine refuses (not UTF-8)
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
  // The first pair of offsets bounds the whole match, in bytes. For "1.2.3_abc" it is 5 and 9, so
  // four bytes are erased from index 5.
  result.erase(ovector[0], ovector[1] - ovector[0]);
  return result;
}

// The first text keeps the folder name whole and the second has the suffix cut: "1.2_ab" gives
// "version:1.2_ab" and "1.2".
SignedVersion signed_version_of(std::string_view folder) {
  return SignedVersion{"version:" + std::string(folder), strip_commit_suffix(folder)};
}

}  // namespace fileherd::records
