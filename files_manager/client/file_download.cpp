// download_file: one streamed download, through the variant's partial folder, into
// the temporary directory. The resume rules are partial_download's; this is the HTTP story:
// request, open, chunks, commit.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "block_pipe.hpp"
#include "crc.hpp"
#include "file.hpp"
#include "partial_download.hpp"
#include "platform/crc32.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/sha256.hpp"
#include "platform/text.hpp"
#include "utils.hpp"
#include "variant_paths.hpp"
#include "zip_stream.hpp"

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
// arrived is on disk whenever the transfer ends, complete or not. A body of a few blocks or more
// is hashed and written beside the transfer (see BlockPipe), so the receive loop only copies.
class BodyWriter {
 public:
  static constexpr std::size_t kBlock = 1 << 20;

  // `crc` is the CRC-32 of what the file holds already (a resumed download's kept bytes).
  // `sha` (when the record has a SHA-256 to check) is the running SHA-256 of the same bytes.
  // `length` is how many more bytes the body is declared to have. `written`, when given, hears
  // of the bytes as they reach the file (a body too short for the pipe does not call it).
  void open(fs::Fd fd, std::uint32_t crc, std::optional<platform::sha256::Hasher> sha,
            std::uint64_t length, BlockPipe::Written written = {}) {
    fd_ = std::move(fd);
    if (length >= BlockPipe::kWorthFrom) {
      pipe_.emplace(fd_.get(), crc, std::move(sha), std::move(written));
      return;
    }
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
  // resumes. After flush.
  void release_reserved() {
    if (reserved_ && fd_.valid()) fs::release_reserved(fd_.get());
    reserved_ = false;
  }

  Status<Error> append(std::span<const char> chunk) {
    if (pipe_) return pipe_->append(chunk);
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

  // Writes what waits: then the file holds every byte appended, and crc and sha256 cover them.
  Status<Error> flush() {
    if (pipe_) return pipe_->drain();
    if (buffer_.empty() || !fd_.valid()) return Ok{};
    auto written = fs::write_all(fd_.get(), std::string_view(buffer_.data(), buffer_.size()));
    buffer_.clear();
    return written;
  }

  // The CRC-32 of every byte appended so far (after flush).
  std::uint32_t crc() const { return pipe_ ? pipe_->crc() : crc_; }
  // Their SHA-256, if it was asked for (after flush).
  std::optional<platform::sha256::Digest> sha256() {
    std::optional<platform::sha256::Hasher>& sha = pipe_ ? pipe_->sha() : sha_;
    if (!sha) return std::nullopt;
    return sha->finish();
  }
  // The file; not to be closed or reset before flush.
  fs::Fd& fd() { return fd_; }

 private:
  fs::Fd fd_;
  std::vector<char> buffer_;
  std::uint32_t crc_ = platform::crc32::kInitial;
  std::optional<platform::sha256::Hasher> sha_;
  bool reserved_ = false;
  std::optional<BlockPipe> pipe_;  // declared last: gone before the file it writes to
};

// The SHA-256 that a record's download must have, if it says: the compressed one for an archive,
// the uncompressed one for a plain file, as with the CRC.
const records::Sha256Text& expected_sha256(const GameFile& file) {
  return file.uncompress ? file.compressed_sha256 : file.uncompressed_sha256;
}

// The CRC-32 of the first `length` bytes of the file open on `fd`, read from its start; the file
// is cut to exactly those bytes, so what follows them is what the transfer appends. An error when
// the file is shorter. Their SHA-256 goes into `sha`, when given.
Result<std::uint32_t, Error> crc_of_prefix(int fd, std::uint64_t length,
                                           platform::sha256::Hasher* sha) {
  thread_local std::vector<std::uint8_t> buffer(BodyWriter::kBlock);
  std::uint32_t crc = platform::crc32::kInitial;
  for (std::uint64_t at = 0; at < length;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
    auto n = fs::read_at(fd, std::span(buffer.data(), want), at);
    if (!n) return std::move(n).error();
    if (*n == 0) return Error("The kept part of the download is shorter than it was");
    crc = platform::crc32::update(crc, std::span(buffer.data(), *n));
    if (sha) sha->update(std::span(buffer.data(), *n));
    at += *n;
  }
  if (auto cut = fs::truncate(fd, length); !cut) return std::move(cut).error();
  return crc;
}

std::string create_message(const std::filesystem::path& download_path) {
  return fmt::format("Failed to create file to download. File {}", text::debug(download_path));
}

std::string write_message(const std::filesystem::path& download_path) {
  return fmt::format("Failed to write chunk into file: {}", text::debug(download_path));
}

// Where one download goes: its partial in the variant's folder, and the open directory of its
// download path with the name it takes there once complete.
struct Target {
  PartialFolder folder;
  std::string name;  // the partial's, in the folder
  fs::Tree::Place place;
  std::filesystem::path download_path;  // for messages
};

// What one transfer left in the partial: the CRC-32 of the whole file, the bytes kept from an
// earlier attempt and those received now, and the file's identity, by which the commit knows
// it is still the file that was written.
struct Fetched {
  std::uint32_t crc = platform::crc32::kInitial;
  std::optional<platform::sha256::Digest> sha256;  // when the record carries one
  std::uint64_t kept = 0;
  std::uint64_t transferred = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

// The failure of a transfer in the words of a download.
Error transfer_failure(http::HttpError failure, const std::string& url) {
  switch (failure.kind) {
    case http::ErrorKind::Sink:
      return std::move(failure.error);
    case http::ErrorKind::Timeout:
      return std::move(failure.error).context("Timeout while waiting for the next chunk");
    case http::ErrorKind::Body:
      return std::move(failure.error).context("Error while downloading a chunk");
    case http::ErrorKind::Request:
    case http::ErrorKind::Stopped:
      break;
  }
  if (failure.after_head)
    return std::move(failure.error).context("Error while downloading a chunk");
  return std::move(failure.error).context(fmt::format("Request failed: {}", text::debug(url)));
}

// One GET of the file into its partial: from byte 0, or after the kept bytes of `resume`.
class Transfer {
 public:
  Transfer(const GameFile& file, const PipelineContext& context, const Target& target,
           std::optional<ResumePoint> resume, const ProgressCallback& progress,
           ArchiveStream* stream)
      : file_(file),
        context_(context),
        target_(target),
        resume_(std::move(resume)),
        progress_(progress),
        stream_(stream),
        url_(file_url(context, file)) {}

  // A 206 that could not be used: the caller forgets the kept bytes and asks for the whole file.
  bool unusable() const { return unusable_; }

  Result<Fetched, Error> run(platform::runtime::StopToken stop);

 private:
  http::Options options() const;
  http::Next on_head(const http::Head& head);
  Status<Error> open_output(const http::Head& head, bool append);
  Status<Error> on_chunk(std::span<const char> chunk);
  Result<Fetched, Error> finish(Result<http::Head, http::HttpError> head, Status<Error> flushed);
  void report() const;

  const GameFile& file_;
  const PipelineContext& context_;
  const Target& target_;
  const std::optional<ResumePoint> resume_;
  const ProgressCallback& progress_;
  ArchiveStream* const stream_;  // inflates the archive as it arrives; may be null
  bool streaming_ = false;
  const std::string url_;

  BodyWriter output_;  // closed on every path out of the transfer
  bool opened_ = false;
  bool unusable_ = false;
  std::optional<Error> refusal_;  // why the body was not taken
  std::uint64_t kept_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t written_ = 0;
};

http::Options Transfer::options() const {
  http::Options options = context_.transfer;
  if (resume_) {
    // If-Range: the server sends the rest only while the file is the one the bytes came from,
    // and the whole file otherwise.
    options.headers = {fmt::format("Range: bytes={}-", resume_->offset),
                       fmt::format("If-Range: {}", resume_->validator)};
  }
  return options;
}

void Transfer::report() const {
  progress_.bytes(file_.destination, written_, total_);
  if (written_ > 0 && total_ > 0)
    progress_(file_.destination, static_cast<double>(written_) / static_cast<double>(total_) * 0.9);
}

http::Next Transfer::on_head(const http::Head& head) {
  switch (judge_head(head, resume_)) {
    case HeadVerdict::BadStatus:
      refusal_ =
          asking_retry_after(Error(fmt::format("Failed to download file. Status: {}. File: {}",
                                               head.status, text::debug(url_)))
                                 .detail("httpStatus", static_cast<std::uint64_t>(head.status)),
                             head.status, head.retry_after);
      // An error page is small: read to its end, it leaves the connection to the next attempt.
      return http::Next::Discard;
    case HeadVerdict::NoLength:
      refusal_ = Error("Unable to determine file size")
                     .detail("httpStatus", static_cast<std::uint64_t>(head.status));
      return http::Next::Stop;
    case HeadVerdict::Unusable:
      unusable_ = true;
      return http::Next::Stop;
    case HeadVerdict::Append:
    case HeadVerdict::Restart:
      break;
  }
  const bool append = head.status == 206;
  if (auto opened = open_output(head, append); !opened) {
    refusal_ = std::move(opened).error();
    return http::Next::Stop;
  }
  // Without a validator the bytes could not be resumed safely: no side record, so a later
  // attempt starts over.
  if (!append) {
    if (std::string validator = validator_of(head); !validator.empty())
      target_.folder.remember(target_.name, side_record_of(file_, validator));
    else
      (void)fs::unlink_at(target_.folder.fd(), side_record_name(target_.name));
  }
  progress_.started(file_.destination, written_);
  report();
  return http::Next::Continue;
}

Status<Error> Transfer::open_output(const http::Head& head, bool append) {
  const int dir = target_.folder.fd();
  Result<fs::Fd, Error> out = Error::from_errno(EBADF);
  std::uint32_t crc = platform::crc32::kInitial;
  std::optional<platform::sha256::Hasher> sha;
  if (expected_sha256(file_)) sha.emplace();
  if (append) {
    kept_ = written_ = resume_->offset;
    out = fs::open_own_at(dir, target_.name, O_RDWR | O_APPEND);
    // The kept bytes are hashed once, here, through the descriptor the rest is appended to; the
    // rest is hashed as it arrives, so the finished file is not read again.
    if (out) {
      auto prefix = crc_of_prefix(out->get(), kept_, sha ? &*sha : nullptr);
      if (prefix)
        crc = *prefix;
      else
        out = std::move(prefix).error();
    }
    // A kept part that cannot be continued safely is dropped: the next attempt starts from
    // byte 0 instead of failing the same way.
    if (!out) target_.folder.forget(target_.name);
  } else {
    // From byte 0: whatever was kept before does not belong to this file (any more); its side
    // record is replaced or removed once the head says what to resume on. Created new: a link
    // planted there (symbolic or hard) is replaced, never written through.
    out = fs::create_fresh_at(dir, target_.name);
  }
  total_ = written_ + *head.content_length;
  if (!out)
    return Error::with_context(create_message(target_.download_path), std::move(out).error());
  // Only a body written from its first byte, and large enough to go through the pipe, is
  // followed by the stream: a resumed one's entries began in another run.
  BlockPipe::Written written;
  streaming_ = stream_ && !append && *head.content_length >= BlockPipe::kWorthFrom;
  if (streaming_) {
    stream_->begin(out->get(), target_.folder.fd(), target_.name + ".unzip");
    written = [stream = stream_](std::uint64_t bytes) { stream->arrived(bytes); };
  }
  output_.open(std::move(*out), crc, std::move(sha), *head.content_length, std::move(written));
  opened_ = true;
  // Room for the body as declared, but never more than the record says the whole file is: a
  // server's word alone does not set the disk aside.
  std::uint64_t room = *head.content_length;
  if (const std::int64_t expected = download_size(file_); expected > 0)
    room = std::min(room, static_cast<std::uint64_t>(expected) -
                              std::min(written_, static_cast<std::uint64_t>(expected)));
  if (auto reserved = output_.reserve(written_, room); !reserved)
    return Error::with_context(write_message(target_.download_path), std::move(reserved).error());
  return Ok{};
}

Status<Error> Transfer::on_chunk(std::span<const char> chunk) {
  if (auto status = output_.append(chunk); !status)
    return Error::with_context(write_message(target_.download_path), std::move(status.error()));
  written_ += chunk.size();
  if (progress_) {
    const double fraction =
        total_ > 0 ? static_cast<double>(written_) / static_cast<double>(total_) * 0.9 : 0.9;
    progress_(file_.destination, fraction);
    progress_.bytes(file_.destination, written_, total_);
  }
  return Ok{};
}

Result<Fetched, Error> Transfer::run(platform::runtime::StopToken stop) {
  const http::StreamHandler handler{
      .on_head = [this](const http::Head& head) { return on_head(head); },
      .on_chunk = [this](std::span<const char> chunk) { return on_chunk(chunk); },
  };
  auto head = http::get_stream(url_, handler, options(), std::move(stop));
  // Whatever arrived goes to the file, also when the transfer failed part-way: it is what a
  // later attempt resumes from.
  Status<Error> flushed = output_.flush();
  if (streaming_) stream_->end();
  if (!head.ok() || !flushed || written_ < total_) output_.release_reserved();
  const bool cut =
      !head.ok() && head.error().kind != http::ErrorKind::Sink && head.error().after_head;
  auto fetched = finish(std::move(head), std::move(flushed));
  if (!fetched && opened_ &&
      !keeps_bytes(
          {.cut_by_transfer = cut, .on_disk = written_, .expected = download_size(file_)})) {
    output_.fd().reset();
    target_.folder.forget(target_.name);
  }
  return fetched;
}

Result<Fetched, Error> Transfer::finish(Result<http::Head, http::HttpError> head,
                                        Status<Error> flushed) {
  if (!head.ok()) return transfer_failure(std::move(head.error()), url_);
  if (refusal_) return std::move(*refusal_);
  if (unusable_) return Error("The server's partial content does not continue the kept bytes");
  if (!flushed)
    return Error::with_context(write_message(target_.download_path), std::move(flushed.error()));
  Fetched fetched{.crc = output_.crc(),
                  .sha256 = output_.sha256(),
                  .kept = kept_,
                  .transferred = written_ - kept_};
  struct stat st {};
  if (::fstat(output_.fd().get(), &st) == 0) {
    fetched.device = st.st_dev;
    fetched.inode = st.st_ino;
  }
  // Nothing is buffered in the process, so the close, which reports the errors of delayed
  // writes, is the flush.
  if (auto closed = output_.fd().close(); !closed)
    return Error::with_context(
        fmt::format("Failed to flush after download. File {}", text::debug(target_.download_path)),
        std::move(closed).error());
  return fetched;
}

// Copies the partial into a new file at the download path: the rename's fallback when the two
// are on different file systems (an install directory that is a link to another disk).
Status<Error> copy_into_place(const Target& target) {
  auto from = fs::open_own_at(target.folder.fd(), target.name, O_RDONLY);
  if (!from) return std::move(from).error();
  auto to = fs::create_fresh_at(target.place.directory.get(), target.place.name);
  if (!to) return std::move(to).error();
  std::vector<std::uint8_t> buffer(BodyWriter::kBlock);
  while (true) {
    auto n = fs::read_full(from->get(), buffer);
    if (!n) return std::move(n).error();
    if (*n == 0) break;
    if (auto w = fs::write_all(to->get(), std::span(buffer.data(), *n)); !w) return w;
  }
  if (auto closed = to->close(); !closed) return closed;
  target.folder.forget(target.name);
  return Ok{};
}

// The checked file takes the download path's name, moved by descriptor from the partial folder
// into the directory opened for it, once the name in the folder is known to still be the file
// that was written; its side record goes.
Status<Error> commit(const Target& target, const Fetched& fetched) {
  auto st = fs::lstat_at(target.folder.fd(), target.name);
  if (!st || !S_ISREG(st->st_mode) || st->st_dev != fetched.device || st->st_ino != fetched.inode)
    return Error::with_context(create_message(target.download_path),
                               Error("The partial download was replaced while it was written"));
  auto moved = fs::rename_at(target.folder.fd(), target.name, target.place.directory.get(),
                             target.place.name);
  if (!moved && moved.error().os_error() == EXDEV) moved = copy_into_place(target);
  if (!moved)
    return Error::with_context(create_message(target.download_path), std::move(moved).error());
  (void)fs::unlink_at(target.folder.fd(), side_record_name(target.name));
  return Ok{};
}

// One fetch of the file into its partial: resumed where the kept bytes allow, asked for whole
// again when the server's partial answer cannot be used.
Result<Fetched, Error> fetch(const GameFile& file, const PipelineContext& context,
                             const Target& target, std::optional<ResumePoint> resume,
                             const ProgressCallback& progress, ArchiveStream* stream,
                             platform::runtime::StopToken stop) {
  Transfer transfer(file, context, target, std::move(resume), progress, stream);
  auto fetched = transfer.run(stop);
  if (!transfer.unusable()) return fetched;
  target.folder.forget(target.name);
  return Transfer(file, context, target, std::nullopt, progress, stream).run(std::move(stop));
}

// The partial folder and the download path's directory, both open.
Result<Target, Error> target_of(const PipelineContext& context,
                                const std::filesystem::path& download_path) {
  const std::filesystem::path directory = download_path.parent_path();
  auto failure_at = [](const std::filesystem::path& folder, Error cause) {
    return Error::with_context(
        fmt::format("Failed to create file download dir: {}", text::debug(folder)),
        std::move(cause));
  };
  auto dir_failure = [&](Error cause) { return failure_at(directory, std::move(cause)); };
  auto tree = fs::Tree::open(context.install_directory, true);
  if (!tree) return dir_failure(std::move(tree).error());
  auto place = tree->place(download_path, true);
  if (!place) return dir_failure(std::move(place).error());
  // Empty only for a variant that names no folder of its own, which the command line refuses.
  if (context.partial_directory.empty())
    return dir_failure(Error("The variant names no folder of its own"));
  // The download waits in the partial folder, beside the install directory: a failure there
  // names that folder, which is what cannot be made (a read-only game directory, say).
  auto base = PartialFolder::open(context.partial_directory);
  if (!base) return failure_at(context.partial_directory, std::move(base).error());
  std::string name = partial_name(download_path);
  auto folder = base->shard(name);
  if (!folder)
    return failure_at(context.partial_directory / name.substr(0, 2), std::move(folder).error());
  return Target{std::move(*folder), std::move(name), std::move(*place), download_path};
}

}  // namespace

std::string file_url(const PipelineContext& context, const GameFile& file) {
  // The path is joined as stored, leading slash and all; a path without one runs into the version.
  return context.files_address + path_for_url(file.path);
}

namespace {

// Whether a download's bytes are the record's: the CRC-32 always, the SHA-256 when it has one.
bool hashes_match(const Fetched& fetched, std::int64_t expected_crc,
                  const records::Sha256Text& expected_sha) {
  if (!crc_matches(fetched.crc, expected_crc)) return false;
  return !expected_sha ||
         (fetched.sha256 && platform::sha256::to_hex(*fetched.sha256) == *expected_sha);
}

}  // namespace

Status<Error> download_file(const GameFile& file, const PipelineContext& context,
                            const std::filesystem::path& download_path,
                            const ProgressCallback& progress, platform::runtime::StopToken stop) {
  return download_file(file, context, download_path, progress, nullptr, std::move(stop));
}

Status<Error> download_file(const GameFile& file, const PipelineContext& context,
                            const std::filesystem::path& download_path,
                            const ProgressCallback& progress, ArchiveStream* stream,
                            platform::runtime::StopToken stop) {
  auto target = target_of(context, download_path);
  if (!target) return std::move(target).error();
  std::optional<ResumePoint> resume = resume_point(file, target->folder.look(target->name));
  auto fetched = fetch(file, context, *target, resume, progress, stream, stop);
  if (!fetched) return std::move(fetched).error();

  const std::optional<std::int64_t>& expected =
      file.uncompress ? file.compressed_crc32 : file.uncompressed_crc32;
  // The body was hashed on its way to the file, and a resumed one's kept bytes once before it:
  // no second read. A SHA-256 that the record carries must hold as the CRC must. Only checked
  // bytes are moved into place.
  if (expected && !hashes_match(*fetched, *expected, expected_sha256(file)) && fetched->kept > 0) {
    // The bytes kept from before were not what they claimed to be: the whole file once more.
    target->folder.forget(target->name);
    fetched = fetch(file, context, *target, std::nullopt, progress, stream, stop);
    if (!fetched) return std::move(fetched).error();
  }
  if (expected && hashes_match(*fetched, *expected, expected_sha256(file)))
    return commit(*target, *fetched);
  // Nothing is left at the download path either: an earlier file there is no more this
  // record's than the bytes that failed.
  target->folder.forget(target->name);
  (void)fs::unlink_at(target->place.directory.get(), target->place.name);
  if (!expected) return Error("Missing CRC for downloaded file.");
  // The CRC held and the strong hash did not: bytes made to match the CRC, said as what they are.
  if (crc_matches(fetched->crc, *expected)) return Error("SHA-256 mismatch for downloaded file.");
  return Error("CRC mismatch for downloaded file.");
}

}  // namespace fileherd
