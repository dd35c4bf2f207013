// The local manifest file: read, recorded, merged under its lock, written crash-safely.
#include "manifest.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace fileherd {
namespace {

namespace fs = platform::fs;

Result<std::string, Error> read_whole_file(const std::filesystem::path& path) {
  // A FIFO or a device in its place would hold the run before its first line.
  auto file = fs::open_regular(path, true);
  if (!file) return std::move(file).error();
  return fs::read_to_end(file->get());
}

// Where a write to `path` lands: the end of its chain of symbolic links, so that a link keeps
// pointing at the manifest instead of being replaced by a plain file.
std::filesystem::path resolve_links(std::filesystem::path path) {
  for (int i = 0; i < 40; ++i) {
    auto st = fs::lstat(path);
    if (!st || !S_ISLNK(st->st_mode)) break;
    auto link = fs::read_link(path);
    if (!link) break;
    path = link->is_absolute() ? *link : path.parent_path() / *link;
  }
  return path;
}

}  // namespace

Status<Error> replace_file(const std::filesystem::path& path, std::string_view text,
                           bool follow_links) {
  const std::filesystem::path target = follow_links ? resolve_links(path) : path;
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";

  static std::atomic<unsigned> counter{0};
  std::random_device random;
  std::filesystem::path temp;
  fs::Fd file;
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    temp = directory / fmt::format(".{}.{}.{}.{:08x}.tmp", target.filename().string(), ::getpid(),
                                   counter++, random());
    // 0666 lets the umask decide, as for any newly created file.
    auto created = fs::open(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (created) {
      file = std::move(*created);
    } else if (created.error().os_error() != EEXIST) {
      return std::move(created).error();
    }
  }
  if (!file.valid()) return Error::from_errno(EEXIST);

  // Every failure from here on leaves no temporary file behind.
  auto fail = [&](Error error) {
    file.reset();
    (void)fs::unlink(temp);
    return error;
  };
  if (auto old = fs::stat(target))
    if (auto kept = fs::fchmod(file.get(), old->st_mode & 07777); !kept)
      return fail(std::move(kept).error());
  if (auto written = fs::write_all(file.get(), text); !written)
    return fail(std::move(written).error());
  if (auto synced = fs::fsync(file.get()); !synced) return fail(std::move(synced).error());
  if (auto closed = file.close(); !closed) return fail(std::move(closed).error());
  if (auto renamed = fs::rename(temp, target); !renamed) return fail(std::move(renamed).error());
  // The rename itself is durable once the directory is flushed.
  if (auto dir = fs::open(directory, O_RDONLY | O_DIRECTORY)) (void)fs::fsync(dir->get());
  return Ok{};
}

Result<LocalManifest> LocalManifest::read(const std::filesystem::path& game_directory) {
  LocalManifest local;
  local.path = game_directory / "manifest.json";

  if (auto st = fs::stat(local.path); !st) {
    // A missing file, or a link to one, means nothing is installed yet.
    if (st.error().os_error() == ENOENT) return local;
    return with_code(ErrorCode::LocalManifestReadCheckIfFileExists,
                     std::move(st).error().context("Failed to check if file exists"));
  }

  auto content = read_whole_file(local.path);
  if (!content) {
    return with_code(ErrorCode::LocalManifestRead,
                     std::move(content).error().context("Failed to read file content"));
  }
  if (!platform::text::is_valid_utf8(*content)) {
    return with_code(
        ErrorCode::LocalManifestRead,
        Error("stream did not contain valid UTF-8").context("Failed to read file content"));
  }

  auto parsed = parse_local_manifest(*content);
  if (!parsed) {
    LOG_WARN(kManifestLogTarget, "Failed to parse JSON. Fallback to empty file, error: {}",
             parsed.error().message());
    return local;
  }
  local.manifest = std::move(*parsed);
  return local;
}

std::optional<std::string> LocalManifest::get_version(std::string_view name) const {
  if (!manifest) return std::nullopt;
  auto it = manifest->find(std::string(name));
  if (it == manifest->end()) return std::nullopt;
  return it->second.version;
}

std::optional<std::string> LocalManifest::get_version_without_commit_hash(
    std::string_view name) const {
  auto version = get_version(name);
  if (!version) return std::nullopt;
  return strip_commit_suffix(*version);
}

void LocalManifest::record_variant(std::string_view variant, std::string_view version) {
  if (!manifest) manifest.emplace();
  (*manifest)[std::string(variant)] = ManifestEntry{std::string(variant), std::string(version)};
}

std::string LocalManifest::to_json() const { return local_manifest_to_json(manifest); }

Status<> LocalManifest::write() const {
  // Serializing a map of text entries cannot fail; LocalManifestWriteToJSON stays unused.
  const std::string text = to_json();
  auto written = replace_file(path, text);
  if (!written) {
    return with_code(ErrorCode::LocalManifestWrite,
                     std::move(written).error().context("Failed to write file content"));
  }
  return Ok{};
}

namespace {

// The exclusive lock on "manifest.json.lock" beside `manifest_path`, waited for at most
// `limit` and no longer than the job runs. An empty descriptor: the lock file is there but the
// file system cannot lock it, and the write goes on unguarded, as the variant's job does.
Result<fs::Fd> lock_manifest(const std::filesystem::path& manifest_path,
                             std::chrono::nanoseconds limit, platform::runtime::StopToken stop) {
  std::filesystem::path path = manifest_path;
  path += ".lock";
  auto file = fs::open_lock_file(path);
  if (!file) {
    // A link, a directory or a FIFO in the lock's place guards nothing: refused, never skipped.
    if (file.error().os_error() == 0)
      return with_code(
          ErrorCode::GameDirectoryBusy,
          Error::with_context("The lock file of the local manifest is not a regular file",
                              Error(path.string() + ": " + file.error().message())));
    // A lock that cannot be made (a game directory this user may not write, a lock file of
    // another user's) would let two jobs rewrite the manifest at once, one losing the other's
    // entry: refused, as the variant's lock is.
    return with_code(ErrorCode::GameDirectoryBusy,
                     Error::with_context("The lock file of the local manifest cannot be created",
                                         Error(path.string() + ": " + file.error().message())));
  }
  auto state = fs::lock(file->get());
  if (state && *state == fs::LockState::Busy) {
    LOG_DEBUG(kManifestLogTarget, "Waiting for the lock {}", platform::text::debug(path));
    state = fs::lock(file->get(), {limit, stop});
  }
  if (!state) return fs::Fd();
  switch (*state) {
    case fs::LockState::Held:
      return std::move(*file);
    case fs::LockState::Stopped:
      return with_code(ErrorCode::Interrupted,
                       Error("Stopped while waiting for the lock of the local manifest"));
    case fs::LockState::Busy:
      break;
  }
  return with_code(ErrorCode::GameDirectoryBusy,
                   Error::with_context(fmt::format("Another job has held the lock of the local "
                                                   "manifest for more than {}",
                                                   platform::text::duration(limit)),
                                       Error(path.string())));
}

}  // namespace

Status<> LocalManifest::write_variant(std::string_view variant, std::string_view version,
                                      std::chrono::nanoseconds wait,
                                      platform::runtime::StopToken stop) {
  // Held only for the read and the write: jobs of other variants wait for each other here, and
  // nowhere else.
  auto lock = lock_manifest(path, wait, std::move(stop));
  if (!lock) return std::move(lock).error();
  if (lock->valid()) {
    // What the other jobs wrote since this one read the file: their entries stay. A file that
    // is gone or no longer a manifest keeps what this job read (a malformed file
    // falls back to this variant's entry alone, which the read at the start already did).
    if (auto content = read_whole_file(path); content && platform::text::is_valid_utf8(*content)) {
      if (auto parsed = parse_local_manifest(*content)) manifest = std::move(*parsed);
    }
  }
  record_variant(variant, version);
  return write();
}

}  // namespace fileherd
