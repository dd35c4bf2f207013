// HTTP GET over libcurl: the whole body, or a stream whose response head (status, declared
// length) the caller sees before any body byte is taken. A call uses a new easy handle, or one
// lent by the caller's Session, whose open connections it then reuses.
//
// Every call follows redirects (at most 10) within http and https only, verifies TLS as curl
// does by default, sends no header of its own (no Accept-Encoding; a User-Agent only when the
// caller names one) and has no limit on its total duration. The one time limit is the idle limit: a
// wait for the response head or for the next body bytes that lasts longer fails the call. A stop
// request ends a call within about a second.
//
// The request goes to the WHATWG serialization of the URL text (percent-encoded the way a browser
// would send it); callers' messages show their own text. Text that does not parse as an absolute
// URL, or whose scheme is neither http nor https (such as "localhost:18471", whose scheme is
// "localhost"), fails with ErrorKind::Request before anything is sent. Each request is logged at
// Debug level under "fileherd::http" with its method and address. curl_global_init must have
// run before the first call. Thread-safe: calls share nothing but the Session they are given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/throttle.hpp"

namespace fileherd::platform::http {

inline constexpr std::chrono::nanoseconds kDefaultIdleLimit = std::chrono::seconds(120);
inline constexpr std::chrono::nanoseconds kDefaultCrawlWindow = std::chrono::seconds(120);
inline constexpr std::uint64_t kDefaultCrawlRate = 1024;  // bytes per second
// The largest document get_body (and a caller that collects a document) takes in memory.
inline constexpr std::uint64_t kDefaultDocumentLimit = std::uint64_t{512} << 20;

// The connections of one job. Each call given a Session borrows one of its idle easy handles for
// its duration (the one whose connection has served the fewest requests, so that the requests
// spread evenly and no connection meets a server's per-connection limit long before the others;
// a new one when all are busy) and hands it back afterwards, so the handle's
// open connections, HTTP/2 included, serve the next call to the same host; TLS sessions and name
// lookups are shared by all its handles. A job that runs N transfers at once thus opens about N
// connections, not one per file, and resumes TLS sessions on the ones it has to open again.
// Thread-safe. Outlives every call that uses it (callers hold it by shared_ptr).
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  struct Impl;

 private:
  friend Impl& impl_of(Session& session);
  std::unique_ptr<Impl> impl_;
};

struct Options {
  // The longest wait for the response head or for the next body bytes.
  std::chrono::nanoseconds idle_limit = kDefaultIdleLimit;
  // A transfer that keeps trickling is as stuck as a silent one: fewer than
  // `crawl_rate` bytes per second on average (head and body bytes counted) over any
  // `crawl_window` ends the call like the idle limit.
  std::chrono::nanoseconds crawl_window = kDefaultCrawlWindow;
  std::uint64_t crawl_rate = kDefaultCrawlRate;
  // get_body fails with ErrorKind::Sink once the body would grow past this many bytes.
  std::uint64_t document_limit = kDefaultDocumentLimit;
  // A PEM file of trusted CAs instead of curl's default one, and a directory of hashed CA
  // certificates to search as well; empty: curl's default.
  std::string ca_bundle;
  std::string ca_path;
  // Connections to reuse; null: a fresh handle and fresh connections for this call alone.
  std::shared_ptr<Session> session;
  // The job's download rate limit, drawn from by every body byte received; null: no limit.
  std::shared_ptr<throttle::Throttle> throttle;
  // Request headers to send, each as "Name: value" (a resumed download's Range and If-Range).
  std::vector<std::string> headers;
  // The User-Agent header's value ("fileherd/1.2.0"); empty: none is sent.
  std::string user_agent;
};

// The most bytes of a body that Next::Discard reads to its end (an error page): more than this
// and the connection is given up instead.
inline constexpr std::uint64_t kDiscardLimit = 64 * 1024;
inline constexpr std::chrono::nanoseconds kDiscardWait = std::chrono::seconds(1);

// The head of the final response (after redirects).
struct Head {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // absent when not declared (e.g. chunked)
  // The validators of the body, empty when not sent.
  std::string etag;
  std::string last_modified;
  // Where the body starts in the whole resource: the first byte of a 206's Content-Range
  // ("bytes 100-199/200" gives 100); absent without a Content-Range of that form.
  std::optional<std::uint64_t> range_start;
  // The Retry-After value as sent (seconds or an HTTP-date), empty when not sent.
  std::string retry_after;
  // The Content-Type value as sent ("multipart/byteranges; boundary=..." for a 206 of several
  // ranges), empty when not sent.
  std::string content_type;
};

enum class ErrorKind {
  Request,  // no final response head: address, connection, TLS, protocol, redirect, idle limit
  Timeout,  // after the head, the idle limit expired while waiting for more body bytes
  Body,     // after the head, the body could not be received
  Sink,     // the caller's on_chunk failed; `error` is the caller's error unchanged
  Stopped,  // the stop token was requested
};

// A failed call. Except for Sink, the message is curl's description of the failure (its
// curl_easy_strerror text, then ": " and the detail curl wrote to its error buffer, if any).
struct HttpError {
  ErrorKind kind;
  bool after_head;  // whether the final response head had arrived
  Error error;
};

// The error of a document that would grow past `limit` bytes.
Error document_too_large(std::uint64_t limit);

struct Response {
  long status = 0;
  std::string body;
  std::string retry_after;  // the Retry-After value as sent, empty when not sent
};

// The wait that a Retry-After value asks for, at `now`: delay-seconds ("120"), or an HTTP-date
// (any of the three forms HTTP allows) less `now`, never below zero. Nothing for another text.
std::optional<std::chrono::seconds> retry_after_delay(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// GET `url` and read the whole body, whatever the status. A body longer than
// `options.document_limit` (declared or received) fails with ErrorKind::Sink, "document too large".
Result<Response, HttpError> get_body(std::string_view url, const Options& options = {},
                                     runtime::StopToken stop = {});

// Continue: the body goes to on_chunk. Stop: the call ends at once, and the connection with it
// (over HTTP/1.1 the unread body makes it unusable). Discard: the body is read to its end and
// dropped, so that the connection serves the next call of the session; what a 404 or a 503 sends
// is a few hundred bytes, while a new connection is a round trip more and, over HTTPS, a TLS
// handshake, at the moment the server is busiest. A body declared or found to be longer than
// kDiscardLimit, or that has not arrived whole within kDiscardWait, is not waited for: the call
// ends as with Stop.
enum class Next { Continue, Stop, Discard };

// The streamed GET's visitor. `on_head` is called exactly once for a call that gets a final
// response head, before any body byte; returning Stop or Discard ends the call successfully
// without handing the body to on_chunk. `on_chunk` then receives the body in order, one piece at a
// time (the piece is only valid during the call); an error ends the call with ErrorKind::Sink. An
// exception thrown by either is caught on the way out of curl's callback and also ends the call
// with Sink.
struct StreamHandler {
  std::function<Next(const Head& head)> on_head;
  std::function<Status<Error>(std::span<const char> chunk)> on_chunk;
};

// GET `url`, handing head and body to `handler`. Yields the final head on success.
Result<Head, HttpError> get_stream(std::string_view url, const StreamHandler& handler,
                                   const Options& options = {}, runtime::StopToken stop = {});

}  // namespace fileherd::platform::http
