// The game file record that both programs read and write: its data, its names, its debug text
// and its JSON form. What happens to a file on disk or over the network is the client's.
#pragma once

#include <array>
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

// A record's SHA-256 field, or its absence. Read and written as 64 lower-case hexadecimal digits,
// held as the 32 bytes they spell, in the record itself: a manifest's records are held twice while
// a job plans, and a million records with both fields carried about 130 MiB more as texts of
// their own. Reading one costs a check of its digits and nothing else; the text is made again only
// where something asks for it (a download's check, a document written).
class Sha256Text {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256Text() noexcept = default;
  Sha256Text(std::nullopt_t) noexcept {}  // NOLINT(google-explicit-constructor)
  // Implicit, as the optional's assignment from a value is: 64 lower-case hexadecimal digits, or
  // the empty text for absent. Any other text is the caller's error (std::invalid_argument); text
  // from outside is read through `parse`.
  // NOLINTNEXTLINE(google-explicit-constructor)
  Sha256Text(std::string_view text);
  // NOLINTNEXTLINE(google-explicit-constructor)
  Sha256Text(const std::string& text) : Sha256Text(std::string_view(text)) {}
  explicit Sha256Text(const Digest& digest) noexcept : digest_(digest), present_(true) {}

  // The field that `text` spells, or nothing unless it is 64 lower-case hexadecimal digits (one
  // spelling per digest keeps comparisons of the text exact).
  static std::optional<Sha256Text> parse(std::string_view text) noexcept;

  bool has_value() const noexcept { return present_; }
  explicit operator bool() const noexcept { return present_; }
  // The 64 digits; the empty text when absent.
  std::string hex() const;
  std::string operator*() const { return hex(); }
  // The 32 bytes; all zero when absent.
  const Digest& digest() const noexcept { return digest_; }

  // Present and spelled by `text`, as an optional compares with a value.
  friend bool operator==(const Sha256Text& a, std::string_view text) noexcept;
  friend bool operator==(const Sha256Text& a, const std::string& text) noexcept {
    return a == std::string_view(text);
  }
  friend bool operator==(const Sha256Text& a, const Digest& digest) noexcept {
    return a.present_ && a.digest_ == digest;
  }

 private:
  Digest digest_{};
  bool present_ = false;
};

// One file of a manifest. A plain value and a cheap one to copy: its texts and the nested
// `target` record are immutable and shared between copies. The members keep the order of the
// JSON and debug forms, except that `action` and the two flags sit together after the paths, in
// what would otherwise be padding: a large manifest holds a million records, twice while a job
// plans, and every 8 bytes of a record are 15 MiB of such a job's peak.
struct GameFile {
  platform::SharedString path;         // on the endpoint, normally beginning with "/"
  platform::SharedString destination;  // relative to the install directory; may begin with "/"
  Action action = Action::Install;
  bool uncompress = false;  // a ZIP archive to extract rather than move into place
  // Set by the client when another record of the same manifest has the same download path: the
  // record is then downloaded to its whole trimmed `path` below the temporary directory, so that
  // the two never write into each other's file. Not part of the JSON or debug forms.
  bool shared_download_path = false;
  // Set by the client's verification pass when the installed file has the record's bytes and
  // only its mode differs: the install batch then sets the mode and fetches nothing. Not part of
  // the JSON or debug forms.
  bool mode_only = false;
  // The permission bits of the installed file (0 to 07777; the client applies them masked to
  // 0777), or absent: a file whose record has none keeps the mode its install gives it (an
  // archive entry's, else the system's default). Read from a record's object form only, and
  // written with the strong hashes. Held in 16 bits, where the flags above leave room.
  std::optional<std::uint16_t> mode;
  std::optional<std::int64_t> uncompressed_crc32;
  std::optional<std::int64_t> uncompressed_size;
  std::optional<platform::SharedString> os;
  std::optional<std::int64_t> compressed_crc32;
  std::optional<std::int64_t> compressed_size;
  std::shared_ptr<const GameFile> target;  // on a patch record: the full file it produces
  // SHA-256 of the downloaded file and of the installed one, as 64 lower-case hexadecimal
  // digits: the strong counterparts of the CRCs, checked beside them when present. Read from a
  // record's object form only, and not part of its array, JSON or debug forms.
  Sha256Text compressed_sha256;
  Sha256Text uncompressed_sha256;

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
// extension and `extension` is that extension without its dot (a name without one, or a dot
// file, has none). A patch (n = 2) pairs with its full file (n = 1) by
// get_file_name_without_extension: "/data/x.bin.zip" with 1 gives "x.bin".
std::string_view last_component(std::string_view path);
std::string_view file_name(std::string_view path);
std::string_view stem(std::string_view name);
std::string_view extension(std::string_view name);
std::string get_file_name_without_extension(std::string_view path, int n);

// The paths by which a patch pairs with the file at the same place, before the name rule: a
// patch's path below "patches/<its version>/" without two extensions names a full record's path
// without its leading "/", or that path without its last extension too ("data/x.bin.zip" and
// "data/x.bin" for "/data/x.bin.zip"; "/patches/1.0/data/x.bin.diff.zip" names the second).
// pairing_path is the second; empty when the path's last component is no file name, and, for
// patch_pairing_path, for a patch outside such a folder. (The flat
// "patches/<version>/<name>..." of earlier publishers names a file at the top of the tree.)
std::string_view pairing_path(std::string_view path);
std::string_view patch_pairing_path(std::string_view path);

// Whether everything a job fetches for this record can be checked against a SHA-256: its
// download (compressed_sha256 for an archive, uncompressed_sha256 for a plain file, as with the
// CRC) and, for a patch record, the patch result and the full file it falls back to.
bool carries_sha256(const GameFile& file);

// The largest `mode` a record may carry: the twelve permission bits.
inline constexpr std::uint16_t kModeBits = 07777;

// One record, from an object of its fields or from an array of them in declaration order. On
// failure (the reader's) the partial record is to be discarded.
GameFile read_game_file(platform::json::Reader& r);
// The ten keys always, in declaration order. `with_sha256` adds the strong hashes and the mode
// that the record has after them: the form a publisher writes into its documents, never the one
// log lines show. Readers that know neither key skip them, as every unknown key.
void write_game_file(platform::json::Writer& w, const GameFile& file, bool with_sha256 = false);

// The indented JSON form of a list of records (an array of objects, two spaces per level).
std::string game_files_to_json(const std::vector<GameFile>& files);

}  // namespace fileherd::records
