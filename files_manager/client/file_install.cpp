// The per-file pipeline: download, move or extract, check, patch with fallback, and retries.
#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "crc.hpp"
#include "events.hpp"
#include "file.hpp"
#include "file_chunks.hpp"
#include "partial_download.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"
#include "utils.hpp"
#include "zip.hpp"
#include "zip_stream.hpp"

namespace fileherd {
namespace {

namespace text = platform::text;
using platform::text::os_error_debug;
namespace fs = platform::fs;

constexpr std::string_view kClientArchiveName = "QLMClientOSX";
constexpr std::string_view kClientBundleName = "QLMClient.app";
// The game's own programs: executable whatever mode their archive gives them.
constexpr std::array<std::string_view, 2> kExecutableNames = {"QLMClient", "crashpad_handler"};

// Removes the previous client bundle before a new one is extracted beside it, so files the new
// version no longer has do not linger inside the bundle. Resolved beneath the install directory:
// a directory on the way that is a link would lead the removal outside the tree.
void remove_client_bundle(const std::filesystem::path& destination,
                          const std::filesystem::path& extraction_directory, const fs::Tree& tree) {
  std::filesystem::path bundle = extraction_directory / kClientBundleName;
  LOG_DEBUG(kFileLogTarget, "Remove old QLMClient.app directory: {}", text::debug(bundle));
  int errnum = 0;
  if (auto at = tree.place(bundle, false); !at) {
    errnum = at.error().os_error() != 0 ? at.error().os_error() : ELOOP;
  } else if (auto st = fs::lstat_at(at->directory.get(), at->name); !st) {
    errnum = st.error().os_error();
  } else if (!S_ISDIR(st->st_mode)) {
    errnum = ENOTDIR;
  } else if (auto removed = fs::remove_tree(at->directory.get(), at->name); !removed) {
    errnum = removed.error().os_error();
  }
  if (errnum != 0)
    LOG_WARN(kFileLogTarget, "Failed to remove old QLMClientOSX directory: {}. Error {}",
             text::debug(destination), os_error_debug(errnum));
}

ErrorWithCode move_failure(const std::filesystem::path& from, const std::filesystem::path& to,
                           Error cause) {
  return with_code(
      ErrorCode::FileInstallMove,
      Error::with_context(fmt::format("Failed to move downloaded file. From: {}. To: {}",
                                      text::debug(from), text::debug(to)),
                          std::move(cause)));
}

// The downloaded file into its place, by descriptor: the destination's directory is made when
// missing (a first install of a nested file), and neither end is reached through a link.
Status<> move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                         const fs::Tree& tree) {
  if (auto moved = tree.rename(from, to); !moved)
    return move_failure(from, to, std::move(moved).error());
  return Ok{};
}

// What a failed extraction wrote goes, with the archive: an entry that inflated far past its
// size must not stay to fill the disk. Entries are named by the archive; those that sit below a
// link are left alone (the removal resolves beneath the install directory, never through one).
void discard_extraction(const std::filesystem::path& archive,
                        const std::filesystem::path& directory, const fs::Tree& tree) {
  if (auto names = extracted_names(archive))
    for (const auto& name : *names) (void)tree.unlink(directory / name);
  (void)tree.unlink(archive);
}

// Extracts the downloaded archive into the extraction directory (after removing the old client
// bundle beside the client's archive), from the entries `staged` while it arrived where they are
// the archive's. Yields whether the destination was among the files written, each hashed
// against the uncompressed CRC as it was written. What a failed extraction wrote goes, with the
// archive.
Result<bool> extract_download(const GameFile& file, const Places& places, const fs::Tree& tree,
                              const StagedEntries* staged) {
  if (places.destination.filename() == kClientArchiveName)
    remove_client_bundle(places.destination, places.extraction_directory, tree);
  auto extracted = unzip_file(places.download, tree, places.extraction_directory,
                              file.uncompressed_crc32, kExecutableNames, staged);
  if (!extracted) {
    discard_extraction(places.download, places.extraction_directory, tree);
    return with_code(ErrorCode::FileInstallUnzip,
                     std::move(extracted).error().detail("path", places.download.string()));
  }
  if (!file.uncompressed_crc32) return false;
  for (const auto& written : *extracted)
    if (written.lexically_normal() == places.destination.lexically_normal()) return true;
  return false;
}

// The check of what was put in place, then the archive's removal once its file is checked.
// `checked_on_the_way`: the destination was hashed against the uncompressed CRC as it was
// written, and needs no second read.
Status<> check_in_place(const GameFile& file, const Places& places, const fs::Tree& tree,
                        bool checked_on_the_way) {
  if (file.uncompressed_crc32 && !checked_on_the_way &&
      !verify_crc(places.destination, *file.uncompressed_crc32)) {
    discard_extraction(places.download, places.extraction_directory, tree);
    return with_code(ErrorCode::FileInstallCrc,
                     Error(fmt::format("CRC mismatch of unzipped file. File: {}",
                                       text::debug(places.destination)))
                         .detail("path", places.destination.string()));
  }
  if (file.uncompress && file.uncompressed_crc32) {
    // Without an uncompressed CRC the archive stays: later verification checks the extracted
    // tree against it.
    if (auto removed = tree.unlink(places.download); !removed)
      LOG_WARN(kFileLogTarget, "Failed to remove downloaded file: {}. Error {}",
               text::debug(places.download), os_error_debug(removed.error().os_error()));
  }
  return Ok{};
}

// The record's mode on the file it installs, once that file is in place and checked: a plain
// download is created with the system's default mode, and an archive entry may say other bits
// than the record, which is what the verification pass compares. A record of a tree (an archive
// without an uncompressed CRC) leaves its modes to its entries.
Status<> apply_record_mode(const GameFile& file, const Places& places, const fs::Tree& tree) {
  const auto mode = record_mode(file);
  if (!mode || (file.uncompress && !file.uncompressed_crc32)) return Ok{};
  if (auto set = set_file_mode(tree, places.destination, *mode); !set)
    return with_code(ErrorCode::FileInstallMove,
                     Error::with_context(fmt::format("Failed to set file permissions. file: {}, "
                                                     "mode: {}",
                                                     text::debug(places.destination), *mode),
                                         std::move(set).error())
                         .detail("path", places.destination.string()));
  return Ok{};
}

// A record whose installed bytes the verification pass found right and whose mode it found
// wrong gets its mode and nothing else, when the bytes are still right.
Result<bool> fix_mode_only(const GameFile& file, const Places& places,
                           const PipelineContext& context) {
  auto tree = fs::Tree::open(context.install_directory);
  if (!tree) return false;
  auto fixed = fix_mode_in_place(file, *tree, places.destination);
  if (!fixed)
    return with_code(
        ErrorCode::FileInstallMove,
        Error::with_context(fmt::format("Failed to set file permissions. file: {}, mode: {}",
                                        text::debug(places.destination), *record_mode(file)),
                            std::move(fixed).error())
            .detail("path", places.destination.string()));
  if (*fixed)
    LOG_DEBUG(kFileLogTarget, "Set the mode of {} without downloading it",
              text::debug(places.destination));
  return *fixed;
}

// The bytes of one file's transfers: what came over the network in this run, and what the
// transfers kept from partial downloads that earlier runs left. Per key, as a patch and its
// fallback's full file are separate downloads. Used by one task at a time.
class TransferCount {
 public:
  void started(std::string_view key, std::uint64_t kept) {
    Key& k = find(key);
    // Kept bytes that an earlier attempt of this run fetched came over the network already.
    k.resumed = kept > k.transferred ? kept - k.transferred : 0;
    k.last = kept;
  }
  void bytes(std::string_view key, std::uint64_t done) {
    Key& k = find(key);
    if (done > k.last) k.transferred += done - k.last;
    k.last = done;
  }
  std::uint64_t transferred() const {
    std::uint64_t sum = 0;
    for (const Key& k : keys_) sum = platform::saturating_add(sum, k.transferred);
    return sum;
  }
  // A file built from chunks: only the attempt that built it says so, once.
  void built(std::string_view key, std::uint64_t reused, std::uint64_t resumed) {
    Key& k = find(key);
    k.reused = reused;
    k.resumed = platform::saturating_add(k.resumed, resumed);
  }
  std::uint64_t resumed() const {
    std::uint64_t sum = 0;
    for (const Key& k : keys_) sum = platform::saturating_add(sum, k.resumed);
    return sum;
  }
  // Of the keys built from chunks, the bytes taken from the installed files; none: no key was.
  std::optional<std::uint64_t> reused() const {
    std::optional<std::uint64_t> sum;
    for (const Key& k : keys_)
      if (k.reused) sum = platform::saturating_add(sum.value_or(0), *k.reused);
    return sum;
  }

 private:
  struct Key {
    std::string name;
    std::uint64_t transferred = 0, resumed = 0, last = 0;
    std::optional<std::uint64_t> reused = std::nullopt;
  };
  Key& find(std::string_view key) {
    for (Key& k : keys_)
      if (k.name == key) return k;
    return keys_.emplace_back(Key{std::string(key)});
  }
  std::vector<Key> keys_;
};

// The bytes that the partial downloads of `file` (and, for a patch, of its full file) keep for a
// later run to resume.
std::uint64_t partial_bytes_of(const GameFile& file, const PipelineContext& context) {
  if (context.partial_directory.empty()) return 0;
  std::uint64_t sum = 0;
  for (const GameFile* record : {&file, file.target ? &*file.target : nullptr}) {
    if (!record) continue;
    if (auto places = places_of(*record, context.install_directory, context.temp_directory))
      sum = platform::saturating_add(
          sum, resumable_bytes(context.partial_directory, *record, places->download));
  }
  return sum;
}

// One attempt, and whether a failed patch made it install the full file instead.
struct Attempt {
  GameFile file;
  bool fell_back = false;
};

Result<Attempt> install_attempt(const GameFile& file, const PipelineContext& context,
                                const ProgressCallback& progress,
                                platform::runtime::StopToken stop) {
  const auto places = places_of(file, context.install_directory, context.temp_directory);
  if (!places)
    return with_code(
        ErrorCode::FileInstallDownload,
        Error(fmt::format("Unsafe path in manifest. File: {}", text::debug(file.destination))));
  if (file.mode_only && !file.target) {
    auto fixed = fix_mode_only(file, *places, context);
    if (!fixed) return std::move(fixed).error();
    if (*fixed) {
      progress(file.destination, 1.0);
      return Attempt{file, false};
    }
    // The bytes changed since they were checked: the file is installed as any other.
  }

  // A patch record that cannot be fetched, unpacked or checked is no worse than a failed patch:
  // install the full file instead.
  auto fall_back = [&](const ErrorWithCode& error) -> Result<Attempt> {
    LOG_WARN(kFileLogTarget, "Failed to patch - fallback to full install, file: {}, error: {}",
             file.debug(), error.debug());
    // A launcher learns now, not when the full file is in place, that the file's work has grown
    // by the full download.
    events::falling_back(file, error);
    progress.fell_back(file.destination, file.target->destination,
                       static_cast<std::uint64_t>(download_size(*file.target)));
    // The patch, its archive and whatever the tool wrote are of no more use.
    if (auto tree = fs::Tree::open(context.install_directory))
      for (const auto* debris : {&places->patch_output, &places->destination, &places->download})
        (void)tree->unlink(*debris);
    auto full = install(*file.target, context, progress, stop);
    if (!full) return std::move(full).error();
    progress(file.destination, 1.0);
    return Attempt{file, true};
  };
  // The failure rules of one attempt: a patch record's own download, extraction or check
  // failing falls back to the full file; a failed move of a downloaded file ends the attempt
  // for every record (it is returned directly below, never through here).
  auto fail = [&](ErrorWithCode error) -> Result<Attempt> {
    if (file.target) return fall_back(error);
    return error;
  };

  // A full file that the chunk store builds from what the disk holds is fetched in pieces; when
  // that fails, it is downloaded whole as before.
  if (!file.target && built_from_chunks(file, context, *places, progress, stop)) {
    progress(file.destination, 1.0);
    return Attempt{file, false};
  }

  // An archive is inflated as it arrives, into a staging folder beside its partial download; its
  // files are moved into place below once the archive is complete and checked. The record's
  // uncompressed size bounds what the stream may inflate; without one, nothing is streamed.
  std::optional<ArchiveStream> stream;
  if (file.uncompress && file.uncompressed_size && *file.uncompressed_size > 0)
    stream.emplace(static_cast<std::uint64_t>(*file.uncompressed_size));
  if (auto downloaded = download_file(file, context, places->download, progress,
                                      stream ? &*stream : nullptr, stop);
      !downloaded)
    return fail(
        with_code(ErrorCode::FileInstallDownload, std::move(downloaded)
                                                      .error()
                                                      .detail("url", file_url(context, file))
                                                      .detail("path", places->download.string())));
  // Everything below the install directory is placed from its descriptor from here on.
  auto tree = fs::Tree::open(context.install_directory);
  if (!tree) return move_failure(places->download, places->destination, std::move(tree).error());

  // A moved file is the downloaded one, whose bytes the download hashed against the uncompressed
  // CRC: it needs no second read.
  bool checked_on_the_way = !file.uncompress;
  if (file.uncompress) {
    auto extracted = extract_download(file, *places, *tree, stream ? stream->finish() : nullptr);
    if (!extracted) return fail(std::move(extracted).error());
    checked_on_the_way = *extracted;
  } else if (auto moved = move_into_place(places->download, places->destination, *tree); !moved) {
    (void)tree->unlink(places->download);
    moved.error().error =
        std::move(moved.error().error).detail("path", places->destination.string());
    return std::move(moved).error();
  }
  if (auto checked = check_in_place(file, *places, *tree, checked_on_the_way); !checked)
    return fail(std::move(checked).error());
  if (!file.target)
    if (auto moded = apply_record_mode(file, *places, *tree); !moded)
      return std::move(moded).error();

  if (file.target) {
    if (auto patched = patch_file(file, context, stop); !patched) return fall_back(patched.error());
  }

  progress(file.destination, 1.0);
  return Attempt{file, false};
}

}  // namespace

std::string_view file_outcome_name(FileOutcome outcome) {
  switch (outcome) {
    case FileOutcome::Installed:
      return "installed";
    case FileOutcome::Patched:
      return "patched";
    case FileOutcome::FellBack:
      return "fellBack";
    case FileOutcome::Failed:
      return "failed";
    case FileOutcome::Stopped:
      return "stopped";
  }
  return "failed";
}

Result<GameFile> install(const GameFile& file, const PipelineContext& context,
                         const ProgressCallback& progress, platform::runtime::StopToken stop) {
  auto attempt = install_attempt(file, context, progress, stop);
  if (!attempt) return std::move(attempt).error();
  return std::move(attempt->file);
}

Result<GameFile> process(const GameFile& file, const PipelineContext& context,
                         const ProgressCallback& progress, platform::runtime::StopToken stop) {
  return std::move(process_reported(file, context, progress, stop).result);
}

Processed process_reported(const GameFile& file, const PipelineContext& context,
                           const ProgressCallback& progress, platform::runtime::StopToken stop) {
  TransferCount count;
  // Every report passes through to the batch; the transfers' own reports are also counted here.
  const ProgressCallback counting(
      [&progress](std::string_view key, double fraction) { progress(key, fraction); },
      [&progress, &count](std::string_view key, std::uint64_t done, std::uint64_t total) {
        count.bytes(key, done);
        progress.bytes(key, done, total);
      },
      [&progress, &count](std::string_view key, std::uint64_t kept) {
        count.started(key, kept);
        progress.started(key, kept);
      },
      [&progress](std::string_view key, std::string_view full_key, std::uint64_t full_bytes) {
        progress.fell_back(key, full_key, full_bytes);
      },
      [&progress, &count](std::string_view key, std::uint64_t reused, std::uint64_t resumed) {
        count.built(key, reused, resumed);
        progress.built(key, reused, resumed);
      });
  FileReport report;
  const RetrySubject subject{
      .what = "file", .url = {}, .path = file.path, .destination = file.destination};
  auto attempt = retry(
      [&] {
        ++report.attempts;
        return install_attempt(file, context, counting, stop);
      },
      RetryRule{.base_delay = context.retry_base_delay,
                .cap = context.retry_cap,
                .window = context.retry_window},
      stop, subject);
  report.bytes_transferred = count.transferred();
  report.bytes_resumed = count.resumed();
  report.bytes_reused = count.reused();
  if (!attempt) {
    ErrorWithCode failure = std::move(attempt).error();
    failure.error = std::move(failure.error).detail("destination", file.destination.str());
    report.outcome = stop.stop_requested() ? FileOutcome::Stopped : FileOutcome::Failed;
    report.bytes_left_partial = partial_bytes_of(file, context);
    return Processed{std::move(failure), report};
  }
  report.outcome = attempt->fell_back ? FileOutcome::FellBack
                   : file.target      ? FileOutcome::Patched
                                      : FileOutcome::Installed;
  return Processed{std::move(attempt->file), report};
}

}  // namespace fileherd
