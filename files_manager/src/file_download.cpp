// GameFile::download_file: one streamed download into the temporary directory.
#include <fmt/format.h>

#include <optional>

#include "crc.hpp"
#include "file.hpp"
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

}  // namespace

Status<Error> GameFile::download_file(const Config& config,
                                      const std::filesystem::path& download_path,
                                      const ProgressCallback& progress,
                                      platform::runtime::StopToken stop) const {
  if (download_path.has_parent_path()) {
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

  fs::Fd output;                 // closed on every path out of the download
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
            auto created = fs::open(download_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (!created) {
              refusal =
                  Error::with_context(fmt::format("Failed to create file to download. File {}",
                                                  text::debug(download_path)),
                                      std::move(created).error());
              return http::Next::Stop;
            }
            output = std::move(*created);
            progress.bytes(destination, 0, total);
            return http::Next::Continue;
          },
      .on_chunk = [&](std::span<const char> chunk) -> Status<Error> {
        auto status = fs::write_all(output.get(), std::string_view(chunk.data(), chunk.size()));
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

  auto head = http::get_stream(url, handler, options, std::move(stop));
  if (!head.ok()) {
    http::HttpError& failure = head.error();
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

  // Nothing is buffered in the process, so the close, which reports the errors of delayed writes,
  // is the flush.
  if (auto closed = output.close(); !closed)
    return Error::with_context(
        fmt::format("Failed to flush after download. File {}", text::debug(download_path)),
        std::move(closed).error());

  const std::optional<std::int64_t>& expected = uncompress ? compressed_crc32 : uncompressed_crc32;
  if (!expected) return Error("Missing CRC for downloaded file.");
  if (!verify_crc(download_path, *expected)) return Error("CRC mismatch for downloaded file.");
  return Ok{};
}

}  // namespace fileherd
