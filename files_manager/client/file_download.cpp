// download_file: one streamed download into the temporary directory.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "crc.hpp"
#include "file.hpp"
#include "platform/crc32.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/sha256.hpp"
#include "platform/text.hpp"

namespace fileherd {
namespace {

namespace http = platform::http;
namespace text = platform::text;
namespace fs = platform::fs;

// A record's path names a file: a raw '#' or '?' in it would otherwise start a fragment or a
// query and fetch another address.
std::string path_for_url(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '#')
      out += "%23";
    else if (c == '?')
      out += "%3F";
    else
      out += c;
  }
  return out;
}

// The body on its way to the file: collected into large blocks, so a fast transfer costs few
// writes, and hashed as it is written, so the file needs no second read for its check. What has
// arrived is on disk whenever the transfer ends, complete or not.
class BodyWriter {
 public:
  static constexpr std::size_t kBlock = 1 << 20;

  // `crc` is the CRC-32 of what the file holds already (a resumed download's kept bytes), `sha`
  // (when the record has a SHA-256 to check) the running SHA-256 of the same bytes.
  void open(fs::Fd fd, std::uint32_t crc, std::optional<platform::sha256::Hasher> sha) {
    fd_ = std::move(fd);
    crc_ = crc;
    sha_ = std::move(sha);
    buffer_.reserve(kBlock);
  }

  // Sets room aside for `length` more bytes after the `offset` the file holds, so the disk lays
  // the body out in one go; a disk without that much room fails here as the writes would.
  // A body smaller than a block reaches the disk in one write: nothing to lay out.
  Status<Error> reserve(std::uint64_t offset, std::uint64_t length) {
    if (length < kBlock) return Ok{};
    reserved_ = true;
    return fs::reserve(fd_.get(), offset, length);
  }

  // Gives back the room set aside beyond what the file holds (a transfer that ended early): the
  // partial file keeps the size of the bytes that arrived, which is where a later attempt
  // resumes.
  void release_reserved() {
    if (reserved_ && fd_.valid()) fs::release_reserved(fd_.get());
    reserved_ = false;
  }

  Status<Error> append(std::span<const char> chunk) {
    crc_ = platform::crc32::update(
        crc_, std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    if (sha_) sha_->update(std::string_view(chunk.data(), chunk.size()));
    // A chunk larger than the block goes straight through after what waits before it.
    if (buffer_.size() + chunk.size() > kBlock) {
      if (auto flushed = flush(); !flushed) return flushed;
      if (chunk.size() >= kBlock)
        return fs::write_all(fd_.get(), std::string_view(chunk.data(), chunk.size()));
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    return Ok{};
  }

  Status<Error> flush() {
    if (buffer_.empty() || !fd_.valid()) return Ok{};
    auto written = fs::write_all(fd_.get(), std::string_view(buffer_.data(), buffer_.size()));
    buffer_.clear();
    return written;
  }

  // The CRC-32 of every byte appended so far, and their SHA-256 if it was asked for.
  std::uint32_t crc() const { return crc_; }
  std::optional<platform::sha256::Digest> sha256() {
    if (!sha_) return std::nullopt;
    return sha_->finish();
  }
  fs::Fd& fd() { return fd_; }

 private:
  fs::Fd fd_;
  std::vector<char> buffer_;
  std::uint32_t crc_ = platform::crc32::kInitial;
  std::optional<platform::sha256::Hasher> sha_;
  bool reserved_ = false;
};

// What a download's bytes hash to: the CRC-32 always, the SHA-256 when the record has one.
struct Hashes {
  std::uint32_t crc = platform::crc32::kInitial;
  std::optional<platform::sha256::Digest> sha256;
};

// The SHA-256 that a record's download must have, if it says: the compressed one for an archive,
// the uncompressed one for a plain file, as with the CRC.
const std::optional<platform::SharedString>& expected_sha256(const GameFile& file) {
  return file.uncompress ? file.compressed_sha256 : file.uncompressed_sha256;
}

bool hashes_match(const Hashes& hashes, std::int64_t expected_crc,
                  const std::optional<platform::SharedString>& expected_sha) {
  if (!crc_matches(hashes.crc, expected_crc)) return false;
  return !expected_sha ||
         (hashes.sha256 && platform::sha256::to_hex(*hashes.sha256) == *expected_sha);
}

// The CRC-32 of the first `length` bytes of the file open on `fd`, read from its start (and their
// SHA-256 into `sha`, when given); the file is cut to exactly those bytes, so what follows them is
// what the transfer appends. An error when the file is shorter.
Result<std::uint32_t, Error> crc_of_prefix(int fd, std::uint64_t length,
                                           platform::sha256::Hasher* sha) {
  thread_local std::vector<std::uint8_t> buffer(BodyWriter::kBlock);
  std::uint32_t crc = platform::crc32::kInitial;
  for (std::uint64_t at = 0; at < length;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno);
    if (n == 0) return Error("The kept part of the download is shorter than it was");
    crc = platform::crc32::update(crc, std::span(buffer.data(), static_cast<std::size_t>(n)));
    if (sha) sha->update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return Error::from_errno(errno);
  return crc;
}

// A download that ends early keeps its bytes at <download path>.part, beside a small record of
// what they are: the record's path, expected size and CRC, and the server's validator. The next
// attempt, in this run or a later one, asks for the rest only when all of that still holds. The
// partial file never has the download path's name, so nothing takes it for a finished download or
// a kept archive; a finished download is renamed into place.
struct Partial {
  std::filesystem::path bytes;  // the partial file
  std::filesystem::path about;  // its side record
  std::string identity;         // the side record's first lines, for this record
};

Partial partial_of(const GameFile& file, const std::filesystem::path& download_path) {
  const std::optional<std::int64_t>& crc =
      file.uncompress ? file.compressed_crc32 : file.uncompressed_crc32;
  std::filesystem::path bytes = download_path;
  bytes += kPartialSuffix;
  std::filesystem::path about = download_path;
  about += kPartialRecordSuffix;
  return Partial{std::move(bytes), std::move(about),
                 fmt::format("path {}\nsize {}\ncrc {}\n", text::debug(file.path),
                             download_size(file), crc ? std::to_string(*crc) : "none")};
}

// Where a resumed request starts, and the validator that must still hold for it.
struct ResumePoint {
  std::uint64_t offset = 0;
  std::string validator;
};

// The resume point of an earlier partial download of this record: none when there is nothing
// to resume, or when what is there is of another record, has no validator, or is already as long
// as the whole file should be (or longer).
std::optional<ResumePoint> resume_point(const GameFile& file, const Partial& partial) {
  const std::int64_t expected = download_size(file);
  if (expected <= 0) return std::nullopt;
  auto st = fs::lstat(partial.bytes);
  if (!st || !S_ISREG(st->st_mode) || st->st_size <= 0 || st->st_size >= expected)
    return std::nullopt;
  auto about = fs::open(partial.about, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!about) return std::nullopt;
  auto content = fs::read_to_end(about->get());
  if (!content || content->size() > 4096 || !content->starts_with(partial.identity))
    return std::nullopt;
  std::string_view rest = std::string_view(*content).substr(partial.identity.size());
  constexpr std::string_view kValidator = "validator ";
  if (!rest.starts_with(kValidator) || !rest.ends_with('\n')) return std::nullopt;
  rest = rest.substr(kValidator.size(), rest.size() - kValidator.size() - 1);
  if (rest.empty() || rest.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return ResumePoint{static_cast<std::uint64_t>(st->st_size), std::string(rest)};
}

// A strong ETag is the validator to resume on; without one, Last-Modified. A weak ETag cannot
// be used for a range request.
std::string validator_of(const platform::http::Head& head) {
  if (!head.etag.empty() && !head.etag.starts_with("W/")) return head.etag;
  return head.last_modified;
}

void forget(const Partial& partial) {
  (void)fs::unlink(partial.bytes);
  (void)fs::unlink(partial.about);
}

// The body into the partial file, renamed to the download path once complete. Yields the hashes
// of the whole file: a resumed one's kept bytes are hashed once, before the rest arrives.
//
// A failed call leaves nothing behind (a body far longer than its record says could fill the disk
// for every later run), except a partial body cut short by the transfer, which a later attempt
// resumes while it is no larger than the record declares.
Result<Hashes, Error> fetch(const GameFile& file, const PipelineContext& context,
                            const std::filesystem::path& download_path, const Partial& partial,
                            std::optional<ResumePoint> resume, const ProgressCallback& progress,
                            platform::runtime::StopToken stop) {
  const std::string url = file_url(context, file);

  http::Options options = context.transfer;
  if (resume) {
    // If-Range: the server sends the rest only while the file is the one the bytes came from,
    // and the whole file otherwise.
    options.headers = {fmt::format("Range: bytes={}-", resume->offset),
                       fmt::format("If-Range: {}", resume->validator)};
  }

  BodyWriter output;  // closed on every path out of the download
  bool opened = false;
  std::optional<Error> refusal;  // why the body was not taken
  std::uint64_t total = 0;
  std::uint64_t written = 0;

  http::StreamHandler handler{
      .on_head =
          [&](const http::Head& head) {
            const bool resumed = resume && head.status == 206 && head.range_start == resume->offset;
            if (head.status < 200 || head.status > 299 || (head.status == 206 && !resumed)) {
              refusal = Error(fmt::format("Failed to download file. Status: {}. File: {}",
                                          head.status, text::debug(url)));
              return http::Next::Stop;
            }
            // Checked before the output file is touched, so an earlier file stays as it was.
            if (!head.content_length) {
              refusal = Error("Unable to determine file size");
              return http::Next::Stop;
            }
            Result<fs::Fd, Error> file_out = Error("");
            std::uint32_t crc = platform::crc32::kInitial;
            std::optional<platform::sha256::Hasher> sha;
            if (expected_sha256(file)) sha.emplace();
            if (resumed) {
              written = resume->offset;
              file_out = fs::open_own(partial.bytes, O_RDWR | O_APPEND);
              // The kept bytes are hashed once, here, through the descriptor the rest is appended
              // to; the rest is hashed as it arrives, so the finished file is not read again.
              if (file_out) {
                auto kept = crc_of_prefix(file_out->get(), resume->offset, sha ? &*sha : nullptr);
                if (kept)
                  crc = *kept;
                else
                  file_out = std::move(kept).error();
              }
              // A kept part that cannot be continued safely is dropped: the next attempt starts
              // from byte 0 instead of failing the same way.
              if (!file_out) forget(partial);
            } else {
              // From byte 0: whatever was kept before does not belong to this file (any more).
              // Created new: a link planted there (symbolic or hard) is replaced, never written
              // through.
              (void)fs::unlink(partial.about);
              file_out = fs::create_fresh(partial.bytes);
            }
            total = written + *head.content_length;
            if (!file_out) {
              refusal =
                  Error::with_context(fmt::format("Failed to create file to download. File {}",
                                                  text::debug(download_path)),
                                      std::move(file_out).error());
              return http::Next::Stop;
            }
            output.open(std::move(*file_out), crc, std::move(sha));
            opened = true;
            // Room for the body as declared, but never more than the record says the whole file
            // is: a server's word alone does not set the disk aside.
            std::uint64_t room = *head.content_length;
            if (const std::int64_t expected = download_size(file); expected > 0)
              room = std::min(room, static_cast<std::uint64_t>(expected) -
                                        std::min(written, static_cast<std::uint64_t>(expected)));
            if (auto reserved = output.reserve(written, room); !reserved) {
              refusal = Error::with_context(
                  fmt::format("Failed to write chunk into file: {}", text::debug(download_path)),
                  std::move(reserved).error());
              return http::Next::Stop;
            }
            // Without a validator the bytes could not be resumed safely: no side record, so a
            // later attempt starts over.
            if (!resumed) {
              if (std::string validator = validator_of(head); !validator.empty()) {
                if (auto about = fs::create_fresh(partial.about))
                  (void)fs::write_all(about->get(),
                                      partial.identity + "validator " + validator + "\n");
              }
            }
            progress.started(file.destination, written);
            progress.bytes(file.destination, written, total);
            if (written > 0 && total > 0)
              progress(file.destination,
                       static_cast<double>(written) / static_cast<double>(total) * 0.9);
            return http::Next::Continue;
          },
      .on_chunk = [&](std::span<const char> chunk) -> Status<Error> {
        auto status = output.append(chunk);
        if (!status.ok())
          return Error::with_context(
              fmt::format("Failed to write chunk into file: {}", text::debug(download_path)),
              std::move(status.error()));
        written += chunk.size();
        if (progress) {
          double fraction =
              total > 0 ? static_cast<double>(written) / static_cast<double>(total) * 0.9 : 0.9;
          progress(file.destination, fraction);
          progress.bytes(file.destination, written, total);
        }
        return Ok{};
      },
  };

  bool resumable = false;
  auto finish = [&]() -> Status<Error> {
    auto head = http::get_stream(url, handler, options, std::move(stop));
    // Whatever arrived goes to the file, also when the transfer failed part-way: it is what a
    // later attempt resumes from.
    auto flushed = output.flush();
    if (!head.ok() || !flushed || written < total) output.release_reserved();
    if (!head.ok()) {
      http::HttpError& failure = head.error();
      resumable = failure.kind != http::ErrorKind::Sink && failure.after_head;
      switch (failure.kind) {
        case http::ErrorKind::Sink:
          return std::move(failure.error);
        case http::ErrorKind::Timeout:
          return std::move(failure.error).context("Timeout while waiting for the next chunk");
        case http::ErrorKind::Body:
          return std::move(failure.error).context("Error while downloading a chunk");
        case http::ErrorKind::Request:
        case http::ErrorKind::Stopped:
          if (failure.after_head)
            return std::move(failure.error).context("Error while downloading a chunk");
          return std::move(failure.error)
              .context(fmt::format("Request failed: {}", text::debug(url)));
      }
    }
    if (refusal) return std::move(*refusal);
    if (!flushed)
      return Error::with_context(
          fmt::format("Failed to write chunk into file: {}", text::debug(download_path)),
          std::move(flushed.error()));

    // Nothing is buffered in the process, so the close, which reports the errors of delayed
    // writes, is the flush.
    if (auto closed = output.fd().close(); !closed)
      return Error::with_context(
          fmt::format("Failed to flush after download. File {}", text::debug(download_path)),
          std::move(closed).error());
    // Complete: the bytes take the download path's name, and their side record goes.
    if (auto moved = fs::rename(partial.bytes, download_path); !moved)
      return Error::with_context(
          fmt::format("Failed to create file to download. File {}", text::debug(download_path)),
          std::move(moved).error());
    (void)fs::unlink(partial.about);
    return Ok{};
  };
  Status<Error> result = finish();
  if (!result) {
    if (opened && !(resumable && written <= static_cast<std::uint64_t>(download_size(file)))) {
      output.fd().reset();
      forget(partial);
    }
    return std::move(result).error();
  }
  return Hashes{output.crc(), output.sha256()};
}

}  // namespace

void remove_partial_downloads(const std::filesystem::path& temp_directory) {
  // Links are listed, not followed (the temporary directory itself included): nothing outside
  // it is touched.
  if (auto st = fs::lstat(temp_directory); !st || !S_ISDIR(st->st_mode)) return;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(temp_directory, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kPartialSuffix) && !name.ends_with(kPartialRecordSuffix)) continue;
    std::error_code type_ec;
    if (!it->is_symlink(type_ec) && it->is_regular_file(type_ec)) (void)fs::unlink(it->path());
  }
}

std::string file_url(const PipelineContext& context, const GameFile& file) {
  // The path is joined as stored, leading slash and all; a path without one runs into the version.
  return context.files_address + path_for_url(file.path);
}

Status<Error> download_file(const GameFile& file, const PipelineContext& context,
                            const std::filesystem::path& download_path,
                            const ProgressCallback& progress, platform::runtime::StopToken stop) {
  if (download_path.has_parent_path()) {
    if (auto link =
            fs::first_link_beneath(context.install_directory, download_path.parent_path(), true))
      return Error::with_context(fmt::format("Failed to create file download dir: {}",
                                             text::debug(download_path.parent_path())),
                                 fs::link_in_path(*link));
    if (auto made = fs::create_directories(download_path.parent_path()); !made)
      return Error::with_context(fmt::format("Failed to create file download dir: {}",
                                             text::debug(download_path.parent_path())),
                                 std::move(made).error());
  }
  const Partial partial = partial_of(file, download_path);
  const std::optional<ResumePoint> resume = resume_point(file, partial);
  auto fetched = fetch(file, context, download_path, partial, resume, progress, stop);
  if (!fetched) return std::move(fetched).error();

  const std::optional<std::int64_t>& expected =
      file.uncompress ? file.compressed_crc32 : file.uncompressed_crc32;
  if (!expected) {
    (void)fs::unlink(download_path);
    return Error("Missing CRC for downloaded file.");
  }
  // The body was hashed on its way to the file, and a resumed one's kept bytes once before it:
  // no second read. A SHA-256 that the record carries must hold as the CRC must.
  if (hashes_match(*fetched, *expected, expected_sha256(file))) return Ok{};
  (void)fs::unlink(download_path);
  if (!resume) return Error("CRC mismatch for downloaded file.");
  // The bytes kept from before were not what they claimed to be: the whole file once more.
  auto again = fetch(file, context, download_path, partial, std::nullopt, progress, stop);
  if (!again) return std::move(again).error();
  if (hashes_match(*again, *expected, expected_sha256(file))) return Ok{};
  (void)fs::unlink(download_path);
  return Error("CRC mismatch for downloaded file.");
}

}  // namespace fileherd
