// Partial downloads: whether kept bytes can be resumed, and their folder's upkeep.
#include "partial_download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/text.hpp"
#include "variant_paths.hpp"

namespace fileherd {
namespace {

namespace fs = platform::fs;
namespace http = platform::http;

constexpr std::string_view kValidatorKey = "validator ";

// The side record's first lines for `file`: what the kept bytes must be part of.
std::string identity_of(const GameFile& file) {
  const std::optional<std::int64_t>& crc =
      file.uncompress ? file.compressed_crc32 : file.uncompressed_crc32;
  return fmt::format("path {}\nsize {}\ncrc {}\n", platform::text::debug(file.path),
                     download_size(file), crc ? std::to_string(*crc) : "none");
}

// The validator a side record holds after `identity`: none when it is of another record or
// malformed.
std::optional<std::string> validator_in(std::string_view record, std::string_view identity) {
  if (!record.starts_with(identity)) return std::nullopt;
  std::string_view rest = record.substr(identity.size());
  if (!rest.starts_with(kValidatorKey) || !rest.ends_with('\n')) return std::nullopt;
  rest = rest.substr(kValidatorKey.size(), rest.size() - kValidatorKey.size() - 1);
  if (rest.empty() || rest.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Whatever is at `name` in `dir_fd` unless it is a regular file: removed, never followed.
// Whether a regular file is there.
bool regular_or_removed(int dir_fd, const std::string& name, struct stat& st) {
  auto found = fs::lstat_at(dir_fd, name);
  if (!found) return false;
  st = *found;
  if (S_ISREG(st.st_mode)) return true;
  (void)fs::remove_tree(dir_fd, name);
  return false;
}

}  // namespace

std::string partial_name(const std::filesystem::path& download_path) {
  return short_name_of(download_path.native());
}

std::string side_record_name(const std::string& name) { return name + ".meta"; }

std::string side_record_of(const GameFile& file, std::string_view validator) {
  return fmt::format("{}{}{}\n", identity_of(file), kValidatorKey, validator);
}

std::optional<ResumePoint> resume_point(const GameFile& file, const PartialOnDisk& on_disk) {
  const std::int64_t expected = download_size(file);
  if (expected <= 0 || !on_disk.regular || on_disk.size == 0 ||
      on_disk.size >= static_cast<std::uint64_t>(expected) || !on_disk.side_record)
    return std::nullopt;
  auto validator = validator_in(*on_disk.side_record, identity_of(file));
  if (!validator) return std::nullopt;
  return ResumePoint{on_disk.size, std::move(*validator)};
}

std::string validator_of(const http::Head& head) {
  if (!head.etag.empty() && !head.etag.starts_with("W/")) return head.etag;
  return head.last_modified;
}

HeadVerdict judge_head(const http::Head& head, const std::optional<ResumePoint>& resume) {
  if (head.status < 200 || head.status > 299) return HeadVerdict::BadStatus;
  if (head.status == 206) {
    if (!resume) return HeadVerdict::BadStatus;
    // Several ranges in one body, or a range that starts elsewhere (or is not said): the body is
    // not the rest of the kept bytes.
    const bool multipart = starts_with_nocase(head.content_type, "multipart/byteranges");
    if (multipart || head.range_start != resume->offset) return HeadVerdict::Unusable;
  }
  // Checked before the output file is touched, so an earlier file stays as it was.
  if (!head.content_length) return HeadVerdict::NoLength;
  return head.status == 206 ? HeadVerdict::Append : HeadVerdict::Restart;
}

bool keeps_bytes(const FailedAttempt& attempt) {
  if (!attempt.cut_by_transfer) return false;
  const std::uint64_t declared =
      attempt.expected > 0 ? static_cast<std::uint64_t>(attempt.expected) : 0;
  return attempt.on_disk <= declared;
}

Result<PartialFolder, platform::Error> PartialFolder::open(const std::filesystem::path& folder) {
  return open_at(fs::kCurrentDirectory, folder, folder);
}

Result<PartialFolder, platform::Error> PartialFolder::open_at(int dir_fd,
                                                              const std::filesystem::path& name,
                                                              std::filesystem::path path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
  auto opened = fs::open_at(dir_fd, name, kFlags);
  if (!opened) {
    const int err = opened.error().os_error();
    // A link, a file or anything else at the folder's place is not ours to use: it goes.
    if (err == ELOOP || err == ENOTDIR) (void)fs::remove_tree(dir_fd, name);
    if (err == ELOOP || err == ENOTDIR || err == ENOENT) {
      if (::mkdirat(dir_fd, name.c_str(), 0777) != 0 && errno != EEXIST)
        return platform::Error::from_errno(errno);
      opened = fs::open_at(dir_fd, name, kFlags);
    }
  }
  if (!opened) return std::move(opened).error();
  return PartialFolder(std::move(path), std::move(*opened));
}

Result<PartialFolder, platform::Error> PartialFolder::shard(const std::string& name) const {
  const std::string part = name.substr(0, 2);
  return open_at(fd(), part, path_ / part);
}

PartialOnDisk PartialFolder::look(const std::string& name) const {
  PartialOnDisk on_disk;
  struct stat st {};
  if (regular_or_removed(fd(), name, st)) {
    on_disk.regular = true;
    on_disk.size = static_cast<std::uint64_t>(st.st_size);
  }
  const std::string about = side_record_name(name);
  if (!regular_or_removed(fd(), about, st)) return on_disk;
  auto file = fs::open_at(fd(), about, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return on_disk;
  auto text = fs::read_bounded(file->get(), kSideRecordLimit);
  if (text && *text) {
    on_disk.side_record = std::move(**text);
  } else {
    (void)fs::unlink_at(fd(), about);  // too large to be ours: forgotten
  }
  return on_disk;
}

void PartialFolder::forget(const std::string& name) const {
  (void)fs::unlink_at(fd(), name);
  (void)fs::unlink_at(fd(), side_record_name(name));
}

void PartialFolder::remember(const std::string& name, std::string_view text) const {
  if (auto about = fs::create_fresh_at(fd(), side_record_name(name)))
    (void)fs::write_all(about->get(), text);
}

std::uint64_t resumable_bytes(const std::filesystem::path& folder, const GameFile& file,
                              const std::filesystem::path& download_path) {
  const std::string name = partial_name(download_path);
  const std::filesystem::path shard = folder / name.substr(0, 2);
  PartialOnDisk on_disk;
  auto st = fs::lstat(shard / name);
  if (!st || !S_ISREG(st->st_mode)) return 0;
  on_disk.regular = true;
  on_disk.size = static_cast<std::uint64_t>(st->st_size);
  auto about = fs::lstat(shard / side_record_name(name));
  if (about && S_ISREG(about->st_mode))
    if (auto opened = fs::open_at(AT_FDCWD, shard / side_record_name(name),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK))
      if (auto text = fs::read_bounded(opened->get(), kSideRecordLimit); text && *text)
        on_disk.side_record = std::move(**text);
  const std::optional<ResumePoint> resume = resume_point(file, on_disk);
  return resume ? resume->offset : 0;
}

void remove_staging_leftovers(const std::filesystem::path& folder) {
  // The folder and its subfolders are opened without following a link, and what goes is
  // removed through them: nothing outside the folder is touched.
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
  auto root = fs::open_at(fs::kCurrentDirectory, folder, kFlags);
  if (!root) return;
  std::error_code ec;
  for (const auto& shard : std::filesystem::directory_iterator(folder, ec)) {
    auto opened = fs::open_at(root->get(), shard.path().filename(), kFlags);
    if (!opened) continue;
    std::vector<std::string> staging;
    std::error_code inner;
    for (const auto& item : std::filesystem::directory_iterator(shard.path(), inner))
      if (const std::string name = item.path().filename().string(); name.ends_with(".unzip"))
        staging.push_back(name);
    for (const std::string& name : staging) (void)fs::remove_tree(opened->get(), name);
  }
}

void remove_partial_downloads(const std::filesystem::path& folder) {
  // A link at the folder's place is removed itself, never followed.
  (void)fs::remove_tree(fs::kCurrentDirectory, folder);
}

}  // namespace fileherd
