// Resuming downloads: the decisions that say whether the bytes of an earlier attempt can be
// continued, and the folder those bytes wait in.
//
// A download is written into the variant's partial folder (<gameDirectory>/<variant>.partial,
// beside its lock and outside its install directory) under a short name derived from its
// download path (in a subfolder named by the name's first two digits), and moved to the download
// path once complete. One that ends early stays there, beside a side record of what it is: the
// record's path, expected size and CRC, and the server's validator. No record's download path,
// destination, extraction directory or patch output can ever be one of these files, whatever its
// name, and names of any legal length fit.
//
// The decisions are functions of plain values (what is on disk, the side record's text, the
// response head); PartialFolder is the thin shell that asks the disk for those values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "file.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"

namespace fileherd {

// A side record larger than this is not one we wrote: no resume, and it is forgotten.
inline constexpr std::size_t kSideRecordLimit = 4096;

// The partial's name in the folder; its side record is that name plus ".meta".
std::string partial_name(const std::filesystem::path& download_path);

// What is where a record's partial would be, seen without following a link.
struct PartialOnDisk {
  bool regular = false;    // a regular file (anything else has been removed, or was not there)
  std::uint64_t size = 0;  // of a regular file
  // The side record's text; none when absent, unreadable, not a regular file or larger than
  // kSideRecordLimit.
  std::optional<std::string> side_record;
};

// Where a resumed request starts, and the validator that must still hold for it.
struct ResumePoint {
  std::uint64_t offset = 0;
  std::string validator;
};

// The side record's text for `file` and the server's `validator`.
std::string side_record_of(const GameFile& file, std::string_view validator);

// Where to resume `file` from: none (start from byte 0) when there are no kept bytes, when the
// side record is of another record or has no validator, when the record declares no size, or when
// the kept bytes are already as many as the whole file should be (or more).
std::optional<ResumePoint> resume_point(const GameFile& file, const PartialOnDisk& on_disk);

// The validator to resume on: a strong ETag, else Last-Modified; empty when there is neither (a
// weak ETag cannot serve a range request).
std::string validator_of(const platform::http::Head& head);

// What a response head means for a download that asked to resume from `resume` (or did not).
enum class HeadVerdict : std::uint8_t {
  Append,     // a 206 that continues the kept bytes exactly where they end
  Restart,    // the whole body: written from byte 0, whatever was kept
  Unusable,   // a 206 that does not continue the kept bytes (no Content-Range, another start, a
              // multipart/byteranges body): the kept bytes go and the file is asked for whole
  BadStatus,  // refused: a status outside 200-299, or a 206 that nobody asked for
  NoLength,   // refused: no Content-Length
};
HeadVerdict judge_head(const platform::http::Head& head, const std::optional<ResumePoint>& resume);

// How a failed attempt ended, for the keep-or-forget rule.
struct FailedAttempt {
  bool cut_by_transfer = false;  // the transfer broke off after the head (not our own failure)
  std::uint64_t on_disk = 0;     // bytes the partial holds
  std::int64_t expected = 0;     // the record's download size
};

// Whether a failed attempt keeps its bytes for a later one: only a body cut short by the
// transfer, and only while it is no larger than the record declares (a body far longer than its
// record says must not stay to fill the disk for every later run).
bool keeps_bytes(const FailedAttempt& attempt);

// The open partial folder of one variant. Move-only.
class PartialFolder {
 public:
  // Opens the folder, creating it when missing. Whatever else is at its place (a file, a link)
  // is removed first, never followed.
  static Result<PartialFolder, platform::Error> open(const std::filesystem::path& folder);

  // The subfolder that the partial `name` waits in, opened (made when missing) the same way:
  // the partials are spread over 256 subfolders by the first two digits of their names, so that
  // the downloads running at once seldom wait for the same directory.
  Result<PartialFolder, platform::Error> shard(const std::string& name) const;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // What is at `name` and its side record. A directory or any other non-regular file where the
  // partial should be is removed (never followed); so is a side record that is not a regular
  // file or is too large.
  PartialOnDisk look(const std::string& name) const;

  // Removes the partial `name` and its side record.
  void forget(const std::string& name) const;

  // Writes the side record of `name` (a new file, never one opened through what is there).
  void remember(const std::string& name, std::string_view text) const;

 private:
  static Result<PartialFolder, platform::Error> open_at(int dir_fd,
                                                        const std::filesystem::path& name,
                                                        std::filesystem::path path);
  PartialFolder(std::filesystem::path path, platform::fs::Fd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  platform::fs::Fd fd_;
};

// The bytes that a later download of `file` to `download_path` would resume from the partial
// folder `folder` (resume_point over what is there): 0 when there is nothing to resume. Reads
// only; nothing is made or removed.
std::uint64_t resumable_bytes(const std::filesystem::path& folder, const GameFile& file,
                              const std::filesystem::path& download_path);

// The name of a partial's side record.
std::string side_record_name(const std::string& name);

// Removes the partial folder `folder` with everything in it (never through a link). Called after
// a batch has succeeded: every planned record was fetched whole by then, so what is left belongs
// to records that are no longer planned. Nothing outside the folder is touched.
void remove_partial_downloads(const std::filesystem::path& folder);

// Removes every staging folder (a partial's name with ".unzip") that a job killed while it
// inflated an archive left in the partial folder `folder`. Such a folder is never resumed, and
// what it holds would otherwise count against the disk space of every later job until one
// succeeds. The partials themselves are kept.
void remove_staging_leftovers(const std::filesystem::path& folder);

}  // namespace fileherd
