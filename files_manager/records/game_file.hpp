// The game file record that both programs read and write: its data, its names, its debug text
// and its JSON form. What happens to a file on disk or over the network is the client's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/shared_string.hpp"

namespace fileherd::records {

enum class Action : std::uint8_t { Install = 0, Nochange = 1, Patch = 2, Delete = 3 };

std::string_view action_name(Action action);  // "Install", "Nochange", "Patch", "Delete"
std::string_view action_json(Action action);  // "install", "nochange", "patch", "delete"

// One file of a manifest. A plain value and a cheap one to copy: its texts and the nested
// `target` record are immutable and shared between copies. The members keep the order of the
// JSON and debug forms (so designated initialisers read in that order too), except that the
// flag outside those forms sits beside `uncompress`, in padding that would be wasted.
struct GameFile {
  Action action = Action::Install;
  platform::SharedString path;         // on the endpoint, normally beginning with "/"
  platform::SharedString destination;  // relative to the install directory; may begin with "/"
  bool uncompress = false;             // a ZIP archive to extract rather than move into place
  // Set by the client when another record of the same manifest has the same download path: the
  // record is then downloaded to its whole trimmed `path` below the temporary directory, so that
  // the two never write into each other's file. Not part of the JSON or debug forms.
  bool shared_download_path = false;
  std::optional<std::int64_t> uncompressed_crc32;
  std::optional<std::int64_t> uncompressed_size;
  std::optional<platform::SharedString> os;
  std::optional<std::int64_t> compressed_crc32;
  std::optional<std::int64_t> compressed_size;
  std::shared_ptr<const GameFile> target;  // on a patch record: the full file it produces
  // SHA-256 of the downloaded file and of the installed one, as 64 lower-case hexadecimal
  // digits: the strong counterparts of the CRCs, checked beside them when present. Read from a
  // record's object form only, and not part of its array, JSON or debug forms.
  std::optional<platform::SharedString> compressed_sha256;
  std::optional<platform::SharedString> uncompressed_sha256;

  // GameFile { action: Install, path: "/a", ..., target: None }
  std::string debug() const;
};

// The size a record takes once installed: uncompressed_size, else compressed_size, else 0.
// The size of its download prefers the opposite field. Sizes are outside input: a negative one
// counts as 0.
std::int64_t assembled_size(const GameFile& file);
std::int64_t download_size(const GameFile& file);

// The names by which records pair, cut from a record's path without allocating (planners ask
// them of every record of large manifests). The last component skips empty and "." components;
// the file name is none for an empty path or one ending in ".."; the stem drops the last
// extension (a name without one, or a dot file, is unchanged). A patch (n = 2) pairs with its
// full file (n = 1) by get_file_name_without_extension: "/data/x.bin.zip" with 1 gives "x.bin".
std::string_view last_component(std::string_view path);
std::string_view file_name(std::string_view path);
std::string_view stem(std::string_view name);
std::string get_file_name_without_extension(std::string_view path, int n);

// Whether everything a job fetches for this record can be checked against a SHA-256: its
// download (compressed_sha256 for an archive, uncompressed_sha256 for a plain file, as with the
// CRC) and, for a patch record, the patch result and the full file it falls back to.
bool carries_sha256(const GameFile& file);

// One record, from an object of its fields or from an array of them in declaration order. On
// failure (the reader's) the partial record is to be discarded.
GameFile read_game_file(platform::json::Reader& r);
// The ten keys always, in declaration order. `with_sha256` adds the strong hashes that the record
// has after them: the form a publisher writes into its documents, never the one log lines show.
void write_game_file(platform::json::Writer& w, const GameFile& file, bool with_sha256 = false);

// The indented JSON form of a list of records (an array of objects, two spaces per level).
std::string game_files_to_json(const std::vector<GameFile>& files);

}  // namespace fileherd::records
