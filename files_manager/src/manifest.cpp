// Manifest records: the remote manifest document, and the local manifest file with its
// versions.
#include "manifest.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <random>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "record_json.hpp"

namespace fileherd {
namespace {

namespace json = platform::json;
namespace fs = platform::fs;

constexpr std::array<std::string_view, 2> kEntryFields = {"name", "version"};
constexpr std::array<std::string_view, 2> kPatchFields = {"version", "files"};
constexpr std::array<std::string_view, 4> kRemoteFields = {"version", "platform", "files",
                                                           "patches"};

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
  read_record(r, "RemoteManifest", kRemoteFields, kRemoteFields.size(), [&](std::size_t field) {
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
    }
  });
  return manifest;
}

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

// Replaces the file at `path` with `text` so that a crash leaves either the old or the new
// content, never a truncated file: a uniquely named file in the same directory is written,
// flushed to disk and renamed over the target.
Status<Error> replace_file(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path target = resolve_links(path);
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

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

Result<std::optional<std::map<std::string, ManifestEntry>>, Error> parse_local_manifest(
    std::string_view text) {
  json::Reader r(text);
  std::optional<std::map<std::string, ManifestEntry>> result;
  const int c = r.peek();
  if (c == 'n') {
    r.take_null();
  } else if (c == '{') {
    std::map<std::string, ManifestEntry> entries;
    if (r.begin_object()) {
      while (auto key = r.next_key()) {
        std::string name(*key);
        if (!r.colon()) break;
        ManifestEntry entry = read_manifest_entry(r);
        if (r.failed()) break;
        // A key given twice keeps its last entry, as for any JSON map.
        entries.insert_or_assign(std::move(name), std::move(entry));
      }
      if (!r.failed()) r.end_object();
    }
    result = std::move(entries);
  } else {
    r.invalid_type("a map");
  }
  r.finish();
  if (r.failed()) return Error(r.error_text());
  return result;
}

Result<RemoteManifest, Error> RemoteManifest::from_json(
    std::string_view text, std::size_t expected_files,
    std::function<void(std::size_t)> release_before) {
  // No record takes fewer than about 60 bytes of JSON: a hint of more (a document of empty
  // objects, say) makes no more room than the text could fill.
  constexpr std::size_t kShortestRecord = 60;
  expected_files = std::min(expected_files, text.size() / kShortestRecord);
  json::Reader r(text);
  // Every few MiB between records: often enough that the text read and the records made from it
  // are hardly ever held at once, seldom enough to cost nothing.
  constexpr std::size_t kReleasePeriod = std::size_t{8} << 20;
  if (release_before) r.release_passed_text(kReleasePeriod, std::move(release_before));
  RemoteManifest manifest = read_remote_manifest(r, expected_files);
  r.finish();
  if (r.failed()) return Error(r.error_text());
  // Download paths keep only one directory level; records of the manifest (full files and patches
  // alike) that would meet in one file get places of their own.
  std::vector<GameFile*> all;
  for (GameFile& file : manifest.files) all.push_back(&file);
  for (Patch& patch : manifest.patches)
    for (GameFile& file : patch.files) all.push_back(&file);
  mark_shared_download_paths(std::move(all));
  return manifest;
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

void LocalManifest::record_variant(const Config& config) {
  if (!manifest) manifest.emplace();
  (*manifest)[config.game_client_variant] =
      ManifestEntry{config.game_client_variant, config.game_version};
}

std::string LocalManifest::to_json() const {
  if (!manifest) return "null";
  json::Writer w;
  w.begin_object();
  for (const auto& [key, entry] : *manifest) {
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
// `limit` and no longer than the job runs. An empty descriptor: no lock could be had, and the
// write goes on unguarded, as it always did (a read-only directory, say; the write itself then
// reports what is wrong).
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
    return fs::Fd();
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

Status<> LocalManifest::write_variant(const Config& config, platform::runtime::StopToken stop) {
  // Held only for the read and the write: jobs of other variants wait for each other here, and
  // nowhere else.
  auto lock = lock_manifest(path, config.tuning.lock_wait_limit, std::move(stop));
  if (!lock) return std::move(lock).error();
  if (lock->valid()) {
    // What the other jobs wrote since this one read the file: their entries stay. A file that
    // is gone or no longer a manifest keeps what this job read (a malformed file
    // falls back to this variant's entry alone, which the read at the start already did).
    if (auto content = read_whole_file(path); content && platform::text::is_valid_utf8(*content)) {
      if (auto parsed = parse_local_manifest(*content)) manifest = std::move(*parsed);
    }
  }
  record_variant(config);
  return write();
}

std::string strip_commit_suffix(std::string_view version) {
  // Compiled on every call: the pattern is constant and the call is rare.
  static constexpr char kPattern[] = "_[a-zA-Z\\d]+$";
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  std::unique_ptr<pcre2_code, CodeDeleter> code(pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error_code, &error_offset, nullptr));
  std::string result(version);
  if (!code) return result;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
      pcre2_match_data_create_from_pattern(code.get(), nullptr));
  if (!match) return result;
  const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(version.data()),
                             version.size(), 0, 0, match.get(), nullptr);
  if (rc <= 0) return result;  // no match, or text the engine refuses (not UTF-8)
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
  result.erase(ovector[0], ovector[1] - ovector[0]);
  return result;
}

}  // namespace fileherd
