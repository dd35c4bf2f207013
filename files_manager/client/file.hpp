// Everything that happens to one game file record (records/game_file.hpp): its paths, its
// availability checks, its download, patching, and the per-file install pipeline with retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "crc.hpp"
#include "error.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/shared_string.hpp"
#include "records/game_file.hpp"

namespace fileherd {

class ArchiveStream;
class ChunkStore;

inline constexpr std::string_view kFileLogTarget = "fileherd::file";

using records::Action;
using records::action_json;
using records::action_name;
using records::assembled_size;
using records::carries_sha256;
using records::download_size;
using records::game_files_to_json;
using records::GameFile;
using records::get_file_name_without_extension;

// Called by item operations with a record's `destination` and the fraction done (0.0 to 1.0),
// and, where an operation moves or checks bytes, with the bytes done so far and the bytes it
// expects in all (a transfer's declared length, or what a check has read). A transfer also says
// where it starts: at 0, or at the bytes it keeps from an earlier partial download, so that
// what came over the network can be told from what was kept. A patch record whose patch failed
// says so before its full file's transfer starts (`fell_back`): the full file's bytes are then
// more work of the same item, reported under the full file's own destination. Thread-safe;
// copies share the same progress map. Built from a callable taking (key, fraction) alone, it
// ignores byte reports.
class ProgressCallback {
 public:
  // The key is a view of the caller's text, valid for the call.
  using Fraction = std::function<void(std::string_view key, double fraction)>;
  using Bytes = std::function<void(std::string_view key, std::uint64_t done, std::uint64_t total)>;
  using Started = std::function<void(std::string_view key, std::uint64_t kept)>;
  using FellBack = std::function<void(std::string_view key, std::string_view full_key,
                                      std::uint64_t full_bytes)>;
  using Built =
      std::function<void(std::string_view key, std::uint64_t reused, std::uint64_t resumed)>;

  ProgressCallback() = default;
  template <class F, class = std::enable_if_t<std::is_invocable_v<F&, std::string_view, double> &&
                                              !std::is_same_v<std::decay_t<F>, ProgressCallback>>>
  ProgressCallback(F fraction)  // NOLINT: implicit, so a plain callable serves as a callback
      : fraction_(std::move(fraction)) {}
  ProgressCallback(Fraction fraction, Bytes bytes, Started started = {}, FellBack fell_back = {},
                   Built built = {})
      : fraction_(std::move(fraction)),
        bytes_(std::move(bytes)),
        started_(std::move(started)),
        fell_back_(std::move(fell_back)),
        built_(std::move(built)) {}

  void operator()(std::string_view key, double fraction) const {
    if (fraction_) fraction_(key, fraction);
  }
  void bytes(std::string_view key, std::uint64_t done, std::uint64_t total) const {
    if (bytes_) bytes_(key, done, total);
  }
  // Before the first byte report of a transfer: it starts with `kept` bytes already on disk.
  void started(std::string_view key, std::uint64_t kept) const {
    if (started_) started_(key, kept);
  }
  // The patch record `key` installs its full file instead: `full_bytes` more to download, whose
  // reports come under `full_key`.
  void fell_back(std::string_view key, std::string_view full_key, std::uint64_t full_bytes) const {
    if (fell_back_) fell_back_(key, full_key, full_bytes);
  }
  // The file `key` was put together from chunks: `reused` of its bytes came from the installed
  // files, `resumed` from chunks that an earlier run fetched and kept.
  void built(std::string_view key, std::uint64_t reused, std::uint64_t resumed) const {
    if (built_) built_(key, reused, resumed);
  }
  explicit operator bool() const { return static_cast<bool>(fraction_); }

 private:
  Fraction fraction_;
  Bytes bytes_;
  Started started_;
  FellBack fell_back_;
  Built built_;
};

// What became of one file of an install batch: put in place from its download, patched, put in
// place from its full file after its patch failed, failed, or stopped before it finished (the
// job's stop, or the batch ending at another file's failure).
enum class FileOutcome : std::uint8_t { Installed, Patched, FellBack, Failed, Stopped };
std::string_view file_outcome_name(FileOutcome outcome);  // "installed", ..., "fellBack"

// How processing one file went: its outcome, the attempts it took, the bytes that came over the
// network for it in this run (every attempt, a patch and its fallback together), the bytes its
// download kept from a partial download of an earlier run, and, for a file that did not get
// installed, the bytes its partial downloads hold for a later run. A file put together from
// chunks also says how many of its bytes came from the installed files (none otherwise).
struct FileReport {
  FileOutcome outcome = FileOutcome::Failed;
  int attempts = 0;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t bytes_resumed = 0;
  std::uint64_t bytes_left_partial = 0;
  std::optional<std::uint64_t> bytes_reused;
};

// What the per-file pipeline uses of the job, and nothing more (pipeline_context in config.hpp
// makes it from the command line's configuration): the directories that fix every
// record's places, the address its files come from, the settings its transfers share (the job's
// connections and speed limit among them), the patch tool and the retry delay. Copies share the
// connections and the limit.
struct PipelineContext {
  std::filesystem::path install_directory;
  std::filesystem::path temp_directory;
  // Where unfinished downloads wait: the variant's partial folder, beside its lock and outside
  // the install directory (empty for a variant that is no name of its own: nothing is fetched).
  std::filesystem::path partial_directory;
  // "<gameFilesEndpoint>/<gameVersion>": a record's path, as stored, follows it.
  std::string files_address;
  platform::http::Options transfer;
  std::string patch_tool;  // patchBinPath
  std::chrono::nanoseconds retry_base_delay{};
  // The retry window's longest jittered wait, and the window ("--retryWindow"; none: the
  // escalating schedule).
  std::chrono::nanoseconds retry_cap = std::chrono::seconds(30);
  std::optional<std::chrono::nanoseconds> retry_window;
  // The target version's chunk store, when its manifests name one: full files are then built
  // from the chunks the disk already holds where that saves bytes (file_chunks.hpp). Null: every
  // full file is downloaded whole.
  std::shared_ptr<const ChunkStore> chunks;
};

// Streams the file from <files_address><path> to `download_path` and checks its CRC
// (compressed_crc32 when `uncompress`, else uncompressed_crc32). Reports bytes/total × 0.9.
Status<Error> download_file(const GameFile& file, const PipelineContext& context,
                            const std::filesystem::path& download_path,
                            const ProgressCallback& progress, platform::runtime::StopToken stop);

// The same, with the archive's entries inflated by `stream` (when not null) while the body
// arrives from its first byte: a resumed download is not followed, and the stream is told when
// the transfer ends.
Status<Error> download_file(const GameFile& file, const PipelineContext& context,
                            const std::filesystem::path& download_path,
                            const ProgressCallback& progress, ArchiveStream* stream,
                            platform::runtime::StopToken stop);

// Applies the patch record `file` to its target's installed file with the external tool.
Status<> patch_file(const GameFile& file, const PipelineContext& context,
                    platform::runtime::StopToken stop);

// One attempt of the pipeline: download, move or extract, check, patch with fallback.
Result<GameFile> install(const GameFile& file, const PipelineContext& context,
                         const ProgressCallback& progress, platform::runtime::StopToken stop);

// `install` retried by the job's rule: up to five times with waits of 1..5 × the base delay, or
// within the retry window.
Result<GameFile> process(const GameFile& file, const PipelineContext& context,
                         const ProgressCallback& progress, platform::runtime::StopToken stop);

// `process`, and how it went.
struct Processed {
  Result<GameFile> result;
  FileReport report;
};
Processed process_reported(const GameFile& file, const PipelineContext& context,
                           const ProgressCallback& progress, platform::runtime::StopToken stop);

// The address a record's file is fetched from: <files_address><path>, with a raw '#' or '?' of
// the path percent-encoded.
std::string file_url(const PipelineContext& context, const GameFile& file);

// Marks every record whose download path (last directory level and name) another record of `files`
// shares (letters compared without case, as a case-insensitive disk would).
void mark_shared_download_paths(std::vector<GameFile*> files);

// Every place on disk that one record touches, for a given install and temporary directory.
struct Places {
  // The temporary directory joined with the last directory level of `path` and its file name
  // (with the whole trimmed `path` when another record shares that; see shared_download_path).
  std::filesystem::path download;
  // A patch record (with `target`): the temporary directory joined with the download's relative
  // path minus one ".zip". Any other record: the install directory joined with the trimmed
  // `destination`, the place that verification and cleanup look at too.
  std::filesystem::path destination;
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
// The same for the callers that know only the install directory: its "temp" folder is the
// temporary directory, as the command line makes it.
std::optional<Places> places_of(const GameFile& file,
                                const std::filesystem::path& install_directory);

// Whether base/trim(destination) of a full record (one without target) exists and has the CRC-32
// `expected_crc`. An unsafe record is never available (and never read). The CRC of a file that
// was read and differs is kept in `memo`, when one is given. With `quick`, a file it trusts is
// not read, and a file read and found intact is kept by it.
bool is_file_available(const GameFile& file, const std::filesystem::path& base,
                       std::int64_t expected_crc, CrcMemo* memo = nullptr,
                       QuickCheck* quick = nullptr);

// is_file_available of a record's installed file, and its mode, through the open folders of one
// lane of the verification pass: the same answers, the CRC of a file read and found outdated kept
// in `memo` and identities in `quick` alike. A record whose destination is no plain name below
// `base` (or that has a target) is looked up by its whole path, as is_file_available does.
InstalledFile check_installed(const GameFile& file, const std::filesystem::path& base,
                              std::int64_t expected_crc, CrcMemo* memo, QuickCheck* quick,
                              InstalledFolders& folders);

// Whether the kept archive in `archive_directory` matches `expected_crc` and every entry is
// intact in `extraction_directory`. An unsafe record is never available (and never read). With
// `quick` as for is_file_available, for the archive and each of its files.
bool is_archive_available(const GameFile& file, const std::filesystem::path& extraction_directory,
                          const std::filesystem::path& archive_directory, std::int64_t expected_crc,
                          QuickCheck* quick = nullptr);

// Keeps in `quick` what installing `file` (a record without target, or the target a patch
// made) has just put in place: its file with its uncompressed CRC, or its kept archive and the
// archive's files.
void keep_installed(const GameFile& file, const std::filesystem::path& install_directory,
                    const std::filesystem::path& temp_directory, QuickCheck& quick);

// The permission bits that `mode` gives a record's installed file, masked to 0777 as an
// archive's are (no setuid, setgid or sticky bit from a download); none without `mode`.
std::optional<mode_t> record_mode(const GameFile& file);

// Whether the regular file at `path` has other execute bits than `file`'s mode gives it. False
// for a record without a mode, and when no regular file is there (its check tells that).
bool mode_differs(const GameFile& file, const std::filesystem::path& path);
// The same for a regular file whose mode the caller has looked up already.
bool mode_differs(const GameFile& file, mode_t installed_mode);

// Gives the regular file at `path`, below `tree`'s root, the permission bits `mode`: opened
// beneath the root without following a link and changed by its descriptor, so the change lands
// on the file that was checked and never on what a link names. Anything but a regular file
// there is the error "Not a regular file".
Status<Error> set_file_mode(const platform::fs::Tree& tree, const std::filesystem::path& path,
                            mode_t mode);

// The regular file at `path`, below `tree`'s root, opened for reading beneath the root: never
// through a link, never waiting for the other end of a FIFO. Anything but a regular file there
// is the error "Not a regular file".
Result<platform::fs::Fd, Error> open_beneath(const platform::fs::Tree& tree,
                                             const std::filesystem::path& path);

// Whether `path`, below `tree`'s root, still names the file open on `fd` (the same device and
// inode, and not a link).
bool still_names(const platform::fs::Tree& tree, const std::filesystem::path& path, int fd);

// A record planned with `mode_only`: when the file at its destination still has the record's
// bytes (its CRC, and its SHA-256 when the record carries one), read from the descriptor that
// then gets the record's mode. False when the bytes differ or cannot be read (the caller then
// installs the file as usual); an error only when the mode cannot be set.
Result<bool, Error> fix_mode_in_place(const GameFile& file, const platform::fs::Tree& tree,
                                      const std::filesystem::path& destination);

// Whether every place this record can touch (download path, destination, extraction directory,
// patch target) stays inside the install directory: no "..", no NUL, nothing absolute after
// trimming the leading slashes.
bool has_safe_paths(const GameFile& file);

}  // namespace fileherd
