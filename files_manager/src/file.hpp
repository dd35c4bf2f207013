// A game file record and everything that happens to one file: its paths, its availability
// checks, its download, patching, and the per-file install pipeline with retries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "platform/runtime.hpp"
#include "platform/shared_string.hpp"

namespace fileherd {

inline constexpr std::string_view kFileLogTarget = "fileherd::file";

enum class Action : std::uint8_t { Install = 0, Nochange = 1, Patch = 2, Delete = 3 };

std::string_view action_name(Action action);  // "Install", "Nochange", "Patch", "Delete"
std::string_view action_json(Action action);  // "install", "nochange", "patch", "delete"

// Called by item operations with a record's `destination` and the fraction done (0.0 to 1.0),
// and, where an operation moves or checks bytes, with the bytes done so far and the bytes it
// expects in all (a transfer's declared length, or what a check has read). Thread-safe; copies
// share the same progress map. Built from a callable taking (key, fraction) alone, it ignores
// byte reports.
class ProgressCallback {
 public:
  // The key is a view of the caller's text, valid for the call.
  using Fraction = std::function<void(std::string_view key, double fraction)>;
  using Bytes = std::function<void(std::string_view key, std::uint64_t done, std::uint64_t total)>;

  ProgressCallback() = default;
  template <class F, class = std::enable_if_t<std::is_invocable_v<F&, std::string_view, double> &&
                                              !std::is_same_v<std::decay_t<F>, ProgressCallback>>>
  ProgressCallback(F fraction)  // NOLINT: implicit, so a plain callable serves as a callback
      : fraction_(std::move(fraction)) {}
  ProgressCallback(Fraction fraction, Bytes bytes)
      : fraction_(std::move(fraction)), bytes_(std::move(bytes)) {}

  void operator()(std::string_view key, double fraction) const {
    if (fraction_) fraction_(key, fraction);
  }
  void bytes(std::string_view key, std::uint64_t done, std::uint64_t total) const {
    if (bytes_) bytes_(key, done, total);
  }
  explicit operator bool() const { return static_cast<bool>(fraction_); }

 private:
  Fraction fraction_;
  Bytes bytes_;
};

// A download is written at its download path plus kPartialSuffix and renamed into place once
// complete. One that ends early stays there, beside a side record (kPartialRecordSuffix) of the
// record and the server's validator, so that a later attempt asks only for the missing bytes.
inline constexpr std::string_view kPartialSuffix = ".part";
inline constexpr std::string_view kPartialRecordSuffix = ".part.meta";

// Removes every partial download and side record below `temp_directory` (never through a link).
// Called after a batch has succeeded: every planned record was fetched whole by then, so what is
// left belongs to records that are no longer planned.
void remove_partial_downloads(const std::filesystem::path& temp_directory);

// One file of a manifest. A plain value and a cheap one to copy: its texts and the nested
// `target` record are immutable and shared between copies. The members keep the order of the
// JSON and debug forms (so designated initialisers read in that order too), except that the
// flag outside those forms sits beside `uncompress`, in padding that would be wasted.
struct GameFile {
  Action action = Action::Install;
  platform::SharedString path;         // on the endpoint, normally beginning with "/"
  platform::SharedString destination;  // relative to the install directory; may begin with "/"
  bool uncompress = false;             // a ZIP archive to extract rather than move into place
  // Set when another record of the same manifest has the same get_file_path: the record is then
  // downloaded to its whole trimmed `path` below the temporary directory, so that the two never
  // write into each other's file. Not part of the JSON or debug forms.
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

  // Streams the file from <endpoint>/<version><path> to `download_path` and checks its CRC
  // (compressed_crc32 when `uncompress`, else uncompressed_crc32). Reports bytes/total × 0.9.
  Status<Error> download_file(const Config& config, const std::filesystem::path& download_path,
                              const ProgressCallback& progress,
                              platform::runtime::StopToken stop) const;

  // Applies this patch record to its target's installed file with the external tool.
  Status<> patch_file(const Config& config, platform::runtime::StopToken stop) const;

  // One attempt of the pipeline: download, move or extract, check, patch with fallback.
  Result<GameFile> install(const Config& config, const ProgressCallback& progress,
                           platform::runtime::StopToken stop) const;

  // `install` retried up to five times with waits of 1..5 × the base delay.
  Result<GameFile> process(const Config& config, const ProgressCallback& progress,
                           platform::runtime::StopToken stop) const;
};

// The size a record takes once installed: uncompressed_size, else compressed_size, else 0.
// The size of its download prefers the opposite field. Sizes are outside input: a negative one
// counts as 0.
std::int64_t assembled_size(const GameFile& file);
std::int64_t download_size(const GameFile& file);

// Whether everything a job fetches for this record can be checked against a SHA-256: its
// download (compressed_sha256 for an archive, uncompressed_sha256 for a plain file, as with the
// CRC) and, for a patch record, the patch result and the full file it falls back to.
bool carries_sha256(const GameFile& file);

// The indented JSON form of a list of records (an array of objects, two spaces per level).
std::string game_files_to_json(const std::vector<GameFile>& files);

// Marks every record whose get_file_path another record of `files` shares (letters compared
// without case, as a case-insensitive disk would).
void mark_shared_download_paths(std::vector<GameFile*> files);

// Relative download path: the last directory level of `path` joined with its file name.
std::filesystem::path get_file_path(const GameFile& file);

// Where the file ends up. A patch record (with `target`): the temporary directory joined with
// get_file_path minus one ".zip". Any other record: the install directory joined with the
// trimmed `destination`, the place that verification and cleanup look at too.
std::filesystem::path get_destination_file_path(const GameFile& file,
                                                const std::filesystem::path& install_directory,
                                                const std::filesystem::path& temp_directory);

// Every place on disk that one record touches, for a given install and temporary directory.
struct Places {
  std::filesystem::path download;     // the temporary directory joined with get_file_path
  std::filesystem::path destination;  // get_destination_file_path
  // Where an archive's entries go: the destination's parent.
  std::filesystem::path extraction_directory;
  // A patch record only (empty otherwise): the patch tool's output, which is the destination
  // without its last extension, and the installed file the output replaces (the destination of
  // the target record).
  std::filesystem::path patch_output;
  std::filesystem::path patch_target;
};

// The places of `file`, or none when any of them would leave the install directory or the
// temporary directory (see has_safe_paths). Every step that reads, writes, renames or deletes a
// record's files asks this first, so a record is either handled in its own places or not at all.
std::optional<Places> places_of(const GameFile& file,
                                const std::filesystem::path& install_directory,
                                const std::filesystem::path& temp_directory);

// Whether base/trim(destination) of a full record (one without target) exists and has the CRC-32
// `expected_crc`. An unsafe record is never available (and never read).
bool is_file_available(const GameFile& file, const std::filesystem::path& base,
                       std::int64_t expected_crc);

// Whether the kept archive in `archive_directory` matches `expected_crc` and every entry is
// intact in `extraction_directory`. An unsafe record is never available (and never read).
bool is_archive_available(const GameFile& file, const std::filesystem::path& extraction_directory,
                          const std::filesystem::path& archive_directory,
                          std::int64_t expected_crc);

// The final component of `path` with `n` extensions removed ("/data/x.bin.zip", 1 → "x.bin").
std::string get_file_name_without_extension(std::string_view path, int n);

// Whether every place this record can touch (download path, destination, extraction directory,
// patch target) stays inside the install directory: no "..", no NUL, nothing absolute after
// trimming the leading slashes.
bool has_safe_paths(const GameFile& file);

}  // namespace fileherd
