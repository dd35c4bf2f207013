// RemoteManifest::fetch_manifest and RemoteManifest::get: one version's document from the
// game files endpoint, retried with growing waits.
#include <fmt/format.h>

#include <string>

#include "manifest.hpp"
#include "platform/http.hpp"
#include "utils.hpp"

namespace fileherd {

Result<RemoteManifest> RemoteManifest::fetch_manifest(std::string_view endpoint,
                                                      std::string_view version, bool hdiffpatch,
                                                      const Tuning& tuning,
                                                      platform::runtime::StopToken stop) {
  namespace http = platform::http;
  // Plain concatenation: an endpoint ending in "/" gives "//" before the version, as configured.
  const std::string address = fmt::format(
      "{}/{}/{}", endpoint, version, hdiffpatch ? "Manifest.hdiffpatch.json" : "Manifest.json");

  http::Options options;
  options.idle_limit = tuning.idle_timeout;
  options.ca_bundle = tuning.ca_bundle;
  options.session = tuning.http_session;
  options.throttle = tuning.download_throttle;

  std::string body;
  http::StreamHandler handler{
      // The body of a failed status is never read.
      .on_head =
          [](const http::Head& head) {
            return head.status >= 200 && head.status <= 299 ? http::Next::Continue
                                                            : http::Next::Stop;
          },
      .on_chunk = [&body](std::span<const char> chunk) -> Status<Error> {
        body.append(chunk.data(), chunk.size());
        return Ok{};
      },
  };
  auto head = http::get_stream(address, handler, options, std::move(stop));
  if (!head.ok()) {
    http::HttpError& failure = head.error();
    if (failure.after_head)
      return with_code(ErrorCode::RemoteManifestParseToJSON,
                       std::move(failure.error).context("Failed to parse manifest"));
    return with_code(ErrorCode::RemoteManifestFetch,
                     std::move(failure.error).context("Failed to fetch manifest"));
  }
  if (head->status < 200 || head->status > 299)
    return with_code(ErrorCode::RemoteManifestFetch,
                     Error(fmt::format("Failed to fetch manifest. Status: {}", head->status)));

  auto manifest = RemoteManifest::from_json(body);
  if (!manifest.ok())
    return with_code(ErrorCode::RemoteManifestParseToJSON,
                     std::move(manifest.error()).context("Failed to parse manifest"));
  return std::move(manifest.value());
}

Result<RemoteManifest> RemoteManifest::get(std::string_view endpoint, std::string_view version,
                                           bool hdiffpatch, const Tuning& tuning,
                                           platform::runtime::StopToken stop) {
  return escalating_retry(
      [&] { return fetch_manifest(endpoint, version, hdiffpatch, tuning, stop); }, 5,
      tuning.retry_base_delay, stop);
}

}  // namespace fileherd
