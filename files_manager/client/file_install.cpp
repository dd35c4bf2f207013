// The per-file pipeline: download, move or extract, check, patch with fallback, and retries.
#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "crc.hpp"
#include "file.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"
#include "utils.hpp"
#include "zip.hpp"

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
// version no longer has do not linger inside the bundle.
void remove_client_bundle(const std::filesystem::path& destination,
                          const std::filesystem::path& extraction_directory,
                          const std::filesystem::path& install_directory) {
  std::filesystem::path bundle = extraction_directory / kClientBundleName;
  LOG_DEBUG(kFileLogTarget, "Remove old QLMClient.app directory: {}", text::debug(bundle));
  int errnum = 0;
  // A directory on the way that is a link would lead the removal outside the tree.
  if (fs::first_link_beneath(install_directory, bundle, false)) {
    errnum = ELOOP;
  } else if (auto st = fs::lstat(bundle); !st) {
    errnum = st.error().os_error();
  } else if (!S_ISDIR(st->st_mode)) {
    errnum = ENOTDIR;
  } else {
    std::error_code ec;
    std::filesystem::remove_all(bundle, ec);
    errnum = ec.value();
  }
  if (errnum != 0)
    LOG_WARN(kFileLogTarget, "Failed to remove old QLMClientOSX directory: {}. Error {}",
             text::debug(destination), os_error_debug(errnum));
}

Status<> move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                         const std::filesystem::path& install_directory) {
  auto failure = [&](Error cause) {
    return with_code(
        ErrorCode::FileInstallMove,
        Error::with_context(fmt::format("Failed to move downloaded file. From: {}. To: {}",
                                        text::debug(from), text::debug(to)),
                            std::move(cause)));
  };
  if (auto link = fs::first_link_beneath(install_directory, to, false))
    return failure(fs::link_in_path(*link));
  // The destination's directory may not exist yet (a first install of a nested file).
  if (to.has_parent_path())
    if (auto made = fs::create_directories(to.parent_path()); !made)
      return failure(std::move(made).error());
  if (auto moved = fs::rename(from, to); !moved) return failure(std::move(moved).error());
  return Ok{};
}

// Extracts into `directory` unless a directory on the way there below the install directory is a
// link. Yields the files written, as unzip_file does.
Result<std::vector<std::filesystem::path>, Error> extract(
    const std::filesystem::path& archive, const std::filesystem::path& directory,
    const std::filesystem::path& install_directory, std::optional<std::int64_t> expected_crc) {
  if (auto link = fs::first_link_beneath(install_directory, directory, true))
    return Error::with_context(
        fmt::format("Failed to create directory: {}", text::debug(directory)),
        fs::link_in_path(*link));
  return unzip_file(archive, directory, expected_crc, kExecutableNames);
}

// What a failed extraction wrote goes, with the archive: an entry that inflated far past its
// size must not stay to fill the disk. Entries are named by the archive; those that sit below a
// link are left alone (the extraction never wrote through one).
void discard_extraction(const std::filesystem::path& archive,
                        const std::filesystem::path& directory,
                        const std::filesystem::path& install_directory) {
  if (auto names = extracted_names(archive)) {
    for (const auto& name : *names) {
      const std::filesystem::path entry = directory / name;
      if (fs::first_link_beneath(install_directory, entry, false)) continue;
      (void)fs::unlink(entry);
    }
  }
  (void)fs::unlink(archive);
}

}  // namespace

PipelineContext::PipelineContext(const Config& config)
    : install_directory(config.install_directory),
      temp_directory(config.temp_directory),
      files_address(config.game_files_endpoint + "/" + config.game_version),
      patch_tool(config.patch_bin_path),
      retry_base_delay(config.tuning.retry_base_delay) {
  transfer.idle_limit = config.tuning.idle_timeout;
  transfer.ca_bundle = config.tuning.ca_bundle;
  transfer.ca_path = config.tuning.ca_path;
  transfer.session = config.tuning.http_session;
  transfer.throttle = config.tuning.download_throttle;
}

namespace {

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
  std::uint64_t resumed() const {
    std::uint64_t sum = 0;
    for (const Key& k : keys_) sum = platform::saturating_add(sum, k.resumed);
    return sum;
  }

 private:
  struct Key {
    std::string name;
    std::uint64_t transferred = 0, resumed = 0, last = 0;
  };
  Key& find(std::string_view key) {
    for (Key& k : keys_)
      if (k.name == key) return k;
    return keys_.emplace_back(Key{std::string(key)});
  }
  std::vector<Key> keys_;
};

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
  const std::filesystem::path& download_path = places->download;
  const std::filesystem::path& destination_path = places->destination;
  const std::filesystem::path& extraction_directory = places->extraction_directory;

  // A patch record that cannot be fetched, unpacked or checked is no worse than a failed patch:
  // install the full file instead.
  auto fall_back = [&](const ErrorWithCode& error) -> Result<Attempt> {
    LOG_WARN(kFileLogTarget, "Failed to patch - fallback to full install, file: {}, error: {}",
             file.debug(), error.debug());
    // The patch, its archive and whatever the tool wrote are of no more use.
    for (const auto* debris : {&places->patch_output, &places->destination, &places->download})
      (void)fs::unlink(*debris);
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

  if (auto downloaded = download_file(file, context, download_path, progress, stop); !downloaded)
    return fail(
        with_code(ErrorCode::FileInstallDownload, std::move(downloaded)
                                                      .error()
                                                      .detail("url", file_url(context, file))
                                                      .detail("path", download_path.string())));

  // Whether the destination is a file that extraction has just hashed against the uncompressed
  // CRC as it wrote it; a moved file is the downloaded one, whose bytes the download hashed
  // against that same CRC. Either way the file needs no second read.
  bool checked_on_the_way = !file.uncompress;
  if (file.uncompress) {
    if (destination_path.filename() == kClientArchiveName)
      remove_client_bundle(destination_path, extraction_directory, context.install_directory);
    auto extracted = extract(download_path, extraction_directory, context.install_directory,
                             file.uncompressed_crc32);
    if (!extracted) {
      discard_extraction(download_path, extraction_directory, context.install_directory);
      return fail(with_code(ErrorCode::FileInstallUnzip,
                            std::move(extracted).error().detail("path", download_path.string())));
    }
    if (file.uncompressed_crc32)
      for (const auto& written : *extracted)
        if (written.lexically_normal() == destination_path.lexically_normal())
          checked_on_the_way = true;
  } else if (auto moved =
                 move_into_place(download_path, destination_path, context.install_directory);
             !moved) {
    (void)fs::unlink(download_path);
    moved.error().error = std::move(moved.error().error).detail("path", destination_path.string());
    return std::move(moved).error();
  }

  if (file.uncompressed_crc32 && !checked_on_the_way &&
      !verify_crc(destination_path, *file.uncompressed_crc32)) {
    discard_extraction(download_path, extraction_directory, context.install_directory);
    return fail(with_code(
        ErrorCode::FileInstallCrc,
        Error(fmt::format("CRC mismatch of unzipped file. File: {}", text::debug(destination_path)))
            .detail("path", destination_path.string())));
  }

  if (file.uncompress && file.uncompressed_crc32) {
    // Without an uncompressed CRC the archive stays: later verification checks the extracted
    // tree against it.
    if (auto removed = fs::unlink(download_path); !removed)
      LOG_WARN(kFileLogTarget, "Failed to remove downloaded file: {}. Error {}",
               text::debug(download_path), os_error_debug(removed.error().os_error()));
  }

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
      });
  FileReport report;
  const RetrySubject subject{
      .what = "file", .url = {}, .path = file.path, .destination = file.destination};
  auto attempt = escalating_retry(
      [&] {
        ++report.attempts;
        return install_attempt(file, context, counting, stop);
      },
      5, context.retry_base_delay, stop, subject);
  report.bytes_transferred = count.transferred();
  report.bytes_resumed = count.resumed();
  if (!attempt) {
    ErrorWithCode failure = std::move(attempt).error();
    failure.error = std::move(failure.error).detail("destination", file.destination.str());
    return Processed{std::move(failure), report};
  }
  report.outcome = attempt->fell_back ? FileOutcome::FellBack
                   : file.target      ? FileOutcome::Patched
                                      : FileOutcome::Installed;
  return Processed{std::move(attempt->file), report};
}

}  // namespace fileherd
