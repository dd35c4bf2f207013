// HTTP GET over libcurl, with one new easy handle per call: the whole body, or a stream whose
// response head (status, declared length) the caller sees before any body byte is taken.
//
// Every call follows redirects (at most 10) within http and https only, verifies TLS as curl
// does by default, sends no header of its own (no Accept-Encoding) and has no limit on its total
// duration. The one time limit is the idle limit: a wait for the response head or for the next
// body bytes that lasts longer fails the call. A stop request ends a call within about a second.
//
// The request goes to the WHATWG serialization of the URL text (percent-encoded the way a browser
// would send it), or to the text as given when it does not parse; callers' messages show their
// own text. curl_global_init must have run before the first call. Thread-safe: calls share
// nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/runtime.hpp"

namespace fileherd::platform::http {

inline constexpr std::chrono::nanoseconds kDefaultIdleLimit = std::chrono::seconds(120);

struct Options {
  // The longest wait for the response head or for the next body bytes.
  std::chrono::nanoseconds idle_limit = kDefaultIdleLimit;
  // A PEM file of trusted CAs instead of curl's default store; empty: the default store.
  std::string ca_bundle;
};

// The head of the final response (after redirects).
struct Head {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // absent when not declared (e.g. chunked)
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

struct Response {
  long status = 0;
  std::string body;
};

// GET `url` and read the whole body, whatever the status.
Result<Response, HttpError> get_body(std::string_view url, const Options& options = {},
                                     runtime::StopToken stop = {});

enum class Next { Continue, Stop };

// The streamed GET's visitor. `on_head` is called exactly once for a call that gets a final
// response head, before any body byte; returning Stop ends the call at once, successfully, without
// taking the body. `on_chunk` then receives the body in order, one piece at a time (the piece is
// only valid during the call); an error ends the call with ErrorKind::Sink.
struct StreamHandler {
  std::function<Next(const Head& head)> on_head;
  std::function<Status<Error>(std::span<const char> chunk)> on_chunk;
};

// GET `url`, handing head and body to `handler`. Yields the final head on success.
Result<Head, HttpError> get_stream(std::string_view url, const StreamHandler& handler,
                                   const Options& options = {}, runtime::StopToken stop = {});

}  // namespace fileherd::platform::http
