// HTTP GET over libcurl: sessions, the idle and crawl limits, streaming and cancellation.
#include "platform/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace fileherd::platform::http {

// Idle easy handles, and the share that holds their common TLS session and DNS caches. Open
// connections stay in the handle that opened them: curl does not support one connection cache
// shared by threads that transfer at once, while a handle used by one thread at a time keeps
// its connections across transfers.
//
// A server closes a connection after so many requests (nginx after 1000 by default). Calls take
// the idle handle whose connection has served the fewest, so the job's requests spread evenly
// over its connections and none reaches such a limit long before the job ends: the handles that
// meet it late are not opened again for the few requests still to come.
struct Session::Impl {
  struct Handle {
    CURL* curl = nullptr;
    std::uint64_t served = 0;  // requests on its current connection
  };

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;  // one per kind of shared data
  std::mutex mutex;
  std::vector<Handle> idle;  // guarded by mutex

  Handle take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto least =
            std::min_element(idle.begin(), idle.end(),
                             [](const Handle& a, const Handle& b) { return a.served < b.served; });
        Handle h = *least;
        *least = idle.back();
        idle.pop_back();
        // Options back to their defaults; live connections and caches stay with the handle.
        curl_easy_reset(h.curl);
        return h;
      }
    }
    return Handle{curl_easy_init(), 0};
  }

  void give_back(Handle h) {
    std::lock_guard lock(mutex);
    idle.push_back(h);
  }
};

Session::Impl& impl_of(Session& session) { return *session.impl_; }

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Session::Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<Session::Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

}  // namespace

Session::Session() : impl_(std::make_unique<Impl>()) {
  impl_->share = curl_share_init();
  if (!impl_->share) return;  // the handles then go without shared caches
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

Session::~Session() {
  // Every call has handed its handle back by now: calls hold the session while they run.
  for (const Impl::Handle& h : impl_->idle) curl_easy_cleanup(h.curl);
  if (impl_->share) curl_share_cleanup(impl_->share);
}

namespace {

constexpr std::string_view kLogTarget = "fileherd::http";

using Clock = std::chrono::steady_clock;

// The call's easy handle: cleaned up after the call, or handed back to its session.
class Easy {
 public:
  explicit Easy(const std::shared_ptr<Session>& session)
      : session_(session ? &impl_of(*session) : nullptr),
        handle_(session_ ? session_->take() : Session::Impl::Handle{curl_easy_init(), 0}) {
    if (handle_.curl && session_ && session_->share)
      curl_easy_setopt(handle_.curl, CURLOPT_SHARE, session_->share);
  }
  ~Easy() {
    if (!handle_.curl) return;
    if (session_)
      session_->give_back(handle_);
    else
      curl_easy_cleanup(handle_.curl);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* get() const { return handle_.curl; }

  // Counts the request that just ended on the handle's connection, a new one if it opened one.
  void count_request() {
    long opened = 0;
    if (curl_easy_getinfo(handle_.curl, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK && opened > 0)
      handle_.served = 0;
    ++handle_.served;
  }

 private:
  Session::Impl* session_;
  Session::Impl::Handle handle_;
};

enum class Abort { None, Timeout, Crawl, Stopped };

std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  std::string_view extra = detail;
  while (!extra.empty() && (extra.back() == '\n' || extra.back() == '\r')) extra.remove_suffix(1);
  if (!extra.empty() && extra != text) text = fmt::format("{}: {}", text, extra);
  return text;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Per-call state shared with curl's callbacks (all called on the calling thread).
struct Transfer {
  CURL* curl = nullptr;
  const StreamHandler* handler = nullptr;
  std::chrono::nanoseconds idle_limit{};
  throttle::Throttle* throttle = nullptr;  // the job's rate limit, if any
  std::chrono::nanoseconds crawl_window{};
  std::uint64_t crawl_rate = 0;
  runtime::StopToken stop;

  Clock::time_point last_activity = Clock::now();
  curl_off_t last_received = 0;
  Abort abort = Abort::None;

  // Head and body bytes so far, and a few (time, bytes) samples reaching back a little more than
  // one crawl window: enough to know the average rate over the last window at any moment.
  std::uint64_t bytes_seen = 0;
  struct Sample {
    Clock::time_point at;
    std::uint64_t bytes;
  };
  std::deque<Sample> samples;
  // Time spent waiting for the job's rate limit: our own wait, so the crawl clock leaves it out.
  Clock::duration throttled{};

  // The header block being received: curl hands every response of a redirect chain (and any
  // interim 1xx response) to the header callback, so the final head is the last complete block
  // that curl will not follow.
  bool block_complete = false;
  bool block_has_location = false;

  bool head_delivered = false;
  bool refused = false;     // on_head answered Stop, or a body to discard was too long
  bool discarding = false;  // on_head answered Discard: the body is read and dropped
  std::uint64_t discarded = 0;
  Clock::time_point discard_started;
  Head head;
  std::optional<Error> sink_error;

  void touch() { last_activity = Clock::now(); }

  // Whether the average over the last full crawl window fell below the crawl rate.
  bool crawling(Clock::time_point real_now) {
    const Clock::time_point now = real_now - throttled;
    if (crawl_window <= std::chrono::nanoseconds::zero() || crawl_rate == 0) return false;
    if (samples.empty() || now - samples.back().at >= crawl_window / 32)
      samples.push_back({now, bytes_seen});
    while (samples.size() >= 2 && now - samples[1].at >= crawl_window) samples.pop_front();
    const Sample& oldest = samples.front();
    const auto span = now - oldest.at;
    if (span < crawl_window) return false;
    const double seconds = std::chrono::duration<double>(span).count();
    return static_cast<double>(bytes_seen - oldest.bytes) <
           static_cast<double>(crawl_rate) * seconds;
  }

  // The caller's code runs inside curl's callbacks, through which no exception may pass.
  template <class F>
  bool guarded(F&& f) {
    try {
      return f();
    } catch (const std::exception& e) {
      sink_error = Error(e.what());
    } catch (...) {
      sink_error = Error("unknown exception");
    }
    return false;
  }

  bool final_head_ready() const {
    if (!block_complete) return false;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return false;
    bool followed = status >= 300 && status < 400 && status != 304 && block_has_location;
    return !followed;
  }

  // Calls on_head once; returns whether the body is wanted.
  bool deliver_head() {
    if (head_delivered) return !refused;
    head_delivered = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
      head.content_length = static_cast<std::uint64_t>(length);
    Next next = Next::Continue;
    if (handler->on_head && !guarded([&] {
          next = handler->on_head(head);
          return true;
        }))
      next = Next::Stop;  // it threw, which leaves sink_error set
    if (next == Next::Discard && head.content_length && *head.content_length > kDiscardLimit)
      next = Next::Stop;
    refused = next == Next::Stop;
    discarding = next == Next::Discard;
    discard_started = Clock::now();
    return !refused;
  }
};

// The value of a header line: after the colon, without the white space around it.
std::string header_value(std::string_view line) {
  line.remove_prefix(std::min(line.size(), line.find(':') + 1));
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() &&
         (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  return std::string(line);
}

// The first byte position of a Content-Range value "bytes first-last/length".
std::optional<std::uint64_t> range_start_of(std::string_view value) {
  if (!starts_with_nocase(value, "bytes ")) return std::nullopt;
  value.remove_prefix(6);
  std::uint64_t first = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), first);
  if (ec != std::errc() || end == value.data() || end == value.data() + value.size() || *end != '-')
    return std::nullopt;
  return first;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  t->touch();
  t->bytes_seen += bytes;
  if (starts_with_nocase(line, "HTTP/")) {
    t->block_complete = false;
    t->block_has_location = false;
    // Each response of a redirect chain has its own validators; the final one's count.
    t->head.etag.clear();
    t->head.last_modified.clear();
    t->head.range_start.reset();
    t->head.content_type.clear();
    t->head.retry_after.clear();
  } else if (starts_with_nocase(line, "etag:")) {
    t->head.etag = header_value(line);
  } else if (starts_with_nocase(line, "last-modified:")) {
    t->head.last_modified = header_value(line);
  } else if (starts_with_nocase(line, "content-range:")) {
    t->head.range_start = range_start_of(header_value(line));
  } else if (starts_with_nocase(line, "content-type:")) {
    t->head.content_type = header_value(line);
  } else if (starts_with_nocase(line, "retry-after:")) {
    t->head.retry_after = header_value(line);
  } else if (line == "\r\n" || line == "\n") {
    t->block_complete = true;
    // The head is complete: the caller decides now, before curl waits for a body that may
    // never come. Returning a short count makes curl end the transfer.
    if (!t->head_delivered && t->final_head_ready() && !t->deliver_head()) return 0;
  } else if (starts_with_nocase(line, "location:")) {
    t->block_has_location = true;
  }
  return bytes;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  t->touch();
  t->bytes_seen += bytes;
  // Normally delivered at the end of the header block already. Returning fewer bytes than given
  // makes curl end the transfer with CURLE_WRITE_ERROR.
  if (!t->deliver_head()) return 0;
  if (t->discarding) {
    t->discarded += bytes;
    if (t->discarded <= kDiscardLimit) return bytes;
    t->refused = true;  // longer than an error page: not worth the wait
    return 0;
  }
  if (bytes == 0 || !t->handler->on_chunk) return bytes;
  const bool taken = t->guarded([&] {
    auto status = t->handler->on_chunk(std::span<const char>(data, bytes));
    if (status.ok()) return true;
    t->sink_error = std::move(status.error());
    return false;
  });
  if (!taken) return 0;
  // Waiting for the job's rate limit here holds back curl's reads and so the sender; the wait
  // is ours, not the server's silence, so it does not count as idle time.
  if (t->throttle) {
    const auto before = Clock::now();
    const bool drawn = t->throttle->draw(bytes, t->stop);
    t->throttled += Clock::now() - before;
    if (!drawn) {
      t->abort = Abort::Stopped;
      return 0;
    }
  }
  t->touch();
  return bytes;
}

// curl calls this often while data flows and about once a second while it waits, which bounds
// how late a stop request or an expired idle limit is noticed.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) {
    t->abort = Abort::Stopped;
    return 1;
  }
  if (received != t->last_received) {
    t->last_received = received;
    t->touch();
  }
  const auto now = Clock::now();
  // An error page comes with its head; one that does not is not worth the connection.
  if (t->discarding && now - t->discard_started > kDiscardWait) {
    t->refused = true;
    return 1;
  }
  if (now - t->last_activity > t->idle_limit) {
    t->abort = Abort::Timeout;
    return 1;
  }
  if (t->crawling(now)) {
    t->abort = Abort::Crawl;
    return 1;
  }
  return 0;
}

// Why `url` (serialized as `serialized`) is not requested, or nothing when it may be.
std::optional<std::string> unrequestable(std::string_view url,
                                         const std::optional<std::string>& serialized) {
  if (!serialized)
    return fmt::format("Not an absolute URL (nothing requested): {}", text::debug(url));
  const std::string_view scheme = std::string_view(*serialized).substr(0, serialized->find(':'));
  if (scheme == "http" || scheme == "https") return std::nullopt;
  return fmt::format("Unsupported URL scheme {} (only http and https are requested): {}",
                     text::debug(scheme), text::debug(url));
}

HttpError make_error(ErrorKind kind, bool after_head, std::string message) {
  return HttpError{kind, after_head, Error(std::move(message))};
}

// The request headers of one call, freed with it.
struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
};

// Every option of one GET of `target` on the handle `h`, its callbacks bound to `t`.
void configure(CURL* h, const std::string& target, const Options& options, Transfer& t,
               char* detail, HeaderList& request_headers) {
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // HTTP/2 where the server offers it through ALPN, else HTTP/1.1.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  if (!options.ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_bundle.c_str());
  if (!options.ca_path.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, options.ca_path.c_str());
  for (const std::string& header : options.headers)
    request_headers.list = curl_slist_append(request_headers.list, header.c_str());
  if (request_headers.list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, request_headers.list);
  if (!options.user_agent.empty())
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
}

// The failed call's error: why the transfer was aborted, else curl's own description.
HttpError failure_of(const Transfer& t, CURLcode rc, const char* detail, const Options& options) {
  const bool after_head = t.head_delivered;

  switch (t.abort) {
    case Abort::Stopped:
      return make_error(
          ErrorKind::Stopped, after_head,
          fmt::format("{}: stop requested", curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK)));
    case Abort::Timeout:
      return make_error(
          after_head ? ErrorKind::Timeout : ErrorKind::Request, after_head,
          fmt::format("{}: no data received for {}", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                      text::duration(options.idle_limit)));
    case Abort::Crawl:
      return make_error(after_head ? ErrorKind::Timeout : ErrorKind::Request, after_head,
                        fmt::format("{}: less than {} bytes/s on average over {}",
                                    curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                                    options.crawl_rate, text::duration(options.crawl_window)));
    case Abort::None:
      break;
  }
  return make_error(after_head ? ErrorKind::Body : ErrorKind::Request, after_head,
                    describe(rc, detail));
}

}  // namespace

Result<Head, HttpError> get_stream(std::string_view url, const StreamHandler& handler,
                                   const Options& options, runtime::StopToken stop) {
  Easy curl(options.session);
  if (!curl.get())
    return make_error(ErrorKind::Request, false, curl_easy_strerror(CURLE_FAILED_INIT));

  // The serialized form is what a browser would send for the text (spaces and other characters
  // percent-encoded). Only http and https addresses are requested: curl would guess a scheme
  // for text without one ("localhost:18471" goes out as plain http), so that guess is never
  // left to it.
  std::optional<std::string> serialized = url::serialize(url);
  if (auto refusal = unrequestable(url, serialized))
    return make_error(ErrorKind::Request, false, *refusal);
  const std::string& target = *serialized;
  LOG_DEBUG(kLogTarget, "GET {}", target);

  Transfer t;
  t.curl = curl.get();
  t.handler = &handler;
  t.idle_limit = options.idle_limit;
  t.crawl_window = options.crawl_window;
  t.crawl_rate = options.crawl_rate;
  t.stop = std::move(stop);
  t.throttle = options.throttle.get();
  char detail[CURL_ERROR_SIZE] = {};

  HeaderList request_headers;
  configure(curl.get(), target, options, t, detail, request_headers);

  t.touch();
  t.samples.push_back({Clock::now(), 0});
  CURLcode rc = curl_easy_perform(curl.get());
  curl.count_request();

  if (rc == CURLE_OK) t.deliver_head();  // a body-less response never reached the write callback
  if (t.sink_error) return HttpError{ErrorKind::Sink, true, std::move(*t.sink_error)};
  if (rc == CURLE_OK || t.refused) return t.head;
  // The caller wanted the status alone: a body that did not arrive whole costs the connection,
  // not the answer.
  if (t.discarding && t.abort != Abort::Stopped) return t.head;

  return failure_of(t, rc, detail, options);
}

std::optional<std::chrono::seconds> retry_after_delay(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // A number too large for its type asks for longer than any wait there will be.
    if (ec == std::errc::result_out_of_range)
      return std::chrono::seconds(std::numeric_limits<std::int32_t>::max());
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return std::chrono::seconds(
        std::min<std::uint64_t>(seconds, std::numeric_limits<std::int32_t>::max()));
  }
  // curl's date parser reads the IMF-fixdate, RFC 850 and asctime forms HTTP allows.
  const std::string text(value);
  const time_t date = curl_getdate(text.c_str(), nullptr);
  if (date == -1) return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(date);
  if (at <= now) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(at - now);
}

Error document_too_large(std::uint64_t limit) {
  return Error(fmt::format("document too large: more than {} bytes", limit));
}

Result<Response, HttpError> get_body(std::string_view url, const Options& options,
                                     runtime::StopToken stop) {
  Response response;
  const std::uint64_t limit = options.document_limit;
  bool too_large = false;
  StreamHandler handler{
      .on_head =
          [&](const Head& head) {
            too_large = head.content_length && *head.content_length > limit;
            return too_large ? Next::Stop : Next::Continue;
          },
      .on_chunk = [&](std::span<const char> chunk) -> Status<Error> {
        if (chunk.size() > limit - response.body.size()) return document_too_large(limit);
        response.body.append(chunk.data(), chunk.size());
        return Ok{};
      },
  };
  auto head = get_stream(url, handler, options, std::move(stop));
  if (!head.ok()) return std::move(head.error());
  if (too_large) return HttpError{ErrorKind::Sink, true, document_too_large(limit)};
  response.status = head->status;
  response.retry_after = std::move(head->retry_after);
  return response;
}

}  // namespace fileherd::platform::http
