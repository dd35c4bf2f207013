// GameFile::download_file: one streamed download into the temporary directory.
#include <fmt/format.h>

#include <optional>

#include "file.hpp"
#include "platform/crc32.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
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

  void open(fs::Fd fd) {
    fd_ = std::move(fd);
    buffer_.reserve(kBlock);
  }

  Status<Error> append(std::span<const char> chunk) {
    crc_ = platform::crc32::update(
        crc_, std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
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

  // The CRC-32 of every byte appended so far.
  std::uint32_t crc() const { return crc_; }
  fs::Fd& fd() { return fd_; }

 private:
  fs::Fd fd_;
  std::vector<char> buffer_;
  std::uint32_t crc_ = platform::crc32::kInitial;
};

}  // namespace

Status<Error> GameFile::download_file(const Config& config,
                                      const std::filesystem::path& download_path,
                                      const ProgressCallback& progress,
                                      platform::runtime::StopToken stop) const {
  if (download_path.has_parent_path()) {
    if (auto link =
            fs::first_link_beneath(config.install_directory, download_path.parent_path(), true))
      return Error::with_context(fmt::format("Failed to create file download dir: {}",
                                             text::debug(download_path.parent_path())),
                                 fs::link_in_path(*link));
    if (auto made = fs::create_directories(download_path.parent_path()); !made)
      return Error::with_context(fmt::format("Failed to create file download dir: {}",
                                             text::debug(download_path.parent_path())),
                                 std::move(made).error());
  }

  // The path is joined as stored, leading slash and all; a path without one runs into the version.
  const std::string url =
      config.game_files_endpoint + "/" + config.game_version + path_for_url(path);

  http::Options options;
  options.idle_limit = config.tuning.idle_timeout;
  options.ca_bundle = config.tuning.ca_bundle;
  options.session = config.tuning.http_session;
  options.throttle = config.tuning.download_throttle;

  BodyWriter output;  // closed on every path out of the download
  bool created = false;
  std::optional<Error> refusal;  // why the body was not taken
  std::uint64_t total = 0;
  std::uint64_t written = 0;

  http::StreamHandler handler{
      .on_head =
          [&](const http::Head& head) {
            if (head.status < 200 || head.status > 299) {
              refusal = Error(fmt::format("Failed to download file. Status: {}. File: {}",
                                          head.status, text::debug(url)));
              return http::Next::Stop;
            }
            // Checked before the output file is touched, so an earlier file stays as it was.
            if (!head.content_length) {
              refusal = Error("Unable to determine file size");
              return http::Next::Stop;
            }
            total = *head.content_length;
            // Created new: a link planted at the download path (symbolic or hard) is replaced,
            // never written through.
            auto fresh = fs::create_fresh(download_path);
            if (!fresh) {
              refusal =
                  Error::with_context(fmt::format("Failed to create file to download. File {}",
                                                  text::debug(download_path)),
                                      std::move(fresh).error());
              return http::Next::Stop;
            }
            output.open(std::move(*fresh));
            created = true;
            progress.bytes(destination, 0, total);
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
          progress(destination, fraction);
          progress.bytes(destination, written, total);
        }
        return Ok{};
      },
  };

  // A failed attempt leaves nothing behind (a body far longer than its record says could fill
  // the disk for every later run), except a partial body cut short by the transfer, which a
  // later attempt may resume while it is no larger than the record declares.
  bool resumable = false;
  auto finish = [&]() -> Status<Error> {
    auto head = http::get_stream(url, handler, options, std::move(stop));
    // Whatever arrived goes to the file, also when the transfer failed part-way.
    auto flushed = output.flush();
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

    // Nothing is buffered in the process, so the close, which reports the errors of delayed writes,
    // is the flush.
    if (auto closed = output.fd().close(); !closed)
      return Error::with_context(
          fmt::format("Failed to flush after download. File {}", text::debug(download_path)),
          std::move(closed).error());

    const std::optional<std::int64_t>& expected =
        uncompress ? compressed_crc32 : uncompressed_crc32;
    if (!expected) return Error("Missing CRC for downloaded file.");
    // The bytes hashed on the way are the bytes written: no second read of the file.
    if (*expected < 0 || *expected > 0xFFFFFFFFLL ||
        output.crc() != static_cast<std::uint32_t>(*expected))
      return Error("CRC mismatch for downloaded file.");
    return Ok{};
  };
  Status<Error> result = finish();
  if (!result && created &&
      !(resumable && written <= static_cast<std::uint64_t>(download_size(*this)))) {
    output.fd().reset();
    (void)fs::unlink(download_path);
  }
  return result;
}

}  // namespace fileherd
