// remote_manifest::fetch_manifest and remote_manifest::get: one version's document from the
// game files endpoint, retried with growing waits.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "manifest.hpp"
#include "platform/http.hpp"
#include "platform/paged_text.hpp"
#include "platform/text.hpp"
#include "utils.hpp"

namespace fileherd {
namespace {

// A JSON document as it arrives, held to `limit` bytes in all. White space after a top-level
// object or array is counted against the limit but not kept: a document followed by endless
// blanks costs no more memory than the document. Should anything but white space follow, the
// blanks are put back (as many line breaks, then as many blanks as the last line had), so the
// reader reports the stray character where it stands; what comes after it is not needed.
class DocumentBuffer {
 public:
  explicit DocumentBuffer(std::uint64_t limit)
      : limit_(limit),
        text_(static_cast<std::size_t>(
            std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max()))) {}

  Status<Error> append(std::span<const char> piece) {
    if (piece.size() > limit_ - received_) return platform::http::document_too_large(limit_);
    received_ += piece.size();
    const std::size_t before = kept_;
    std::size_t i = 0;
    while (i < piece.size() && state_ == State::Value) {
      // Inside a string only a quote or a backslash matters: skipped to with memchr, since the
      // strings are most of a manifest's bytes.
      if (in_string_ && !escaped_) i = next_quote_or_backslash(piece, i);
      if (i < piece.size()) {
        const char c = piece[i++];
        track(c);
        // Just after a closing bracket outside a string, no token is cut short.
        if (!in_string_ && (c == '}' || c == ']')) boundary_ = before + i;
      }
    }
    std::unique_lock lock(mutex_, std::defer_lock);
    if (streaming_) lock.lock();
    text_.append(std::string_view(piece.data(), i));
    if (i < piece.size() && state_ == State::After) skip_blanks(piece.subspan(i));
    kept_ = text_.size();
    if (streaming_ && boundary_ > published_) {
      published_ = boundary_;
      arrived_.notify_all();
    }
    return Ok{};
  }

  // The whole text, once it has arrived (not while it is read as it arrives).
  std::string_view text() const { return text_.view(); }
  // Gives back the memory of the text before `offset`, which is not read again.
  void release_before(std::size_t offset) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (streaming_) lock.lock();
    text_.release_before(offset);
  }
  // Objects opened two levels inside the document's top-level object: in a manifest, the
  // records of "files" and the patch sets, so about as many as "files" will hold.
  std::size_t records_seen() const { return records_seen_; }
  std::uint64_t received() const { return received_; }

  // Reading while the text arrives: the text never moves as it grows (it is reserved whole)
  // unless the reservation failed, when it is an ordinary string that may.
  bool can_stream() const { return text_.reserved(); }
  // From now on the text is shown to `more` as it arrives, up to just after the last closing
  // bracket so far (outside a string), and whole once `complete` is called. Called before the
  // reading starts, by the thread that appends.
  void stream() {
    std::lock_guard lock(mutex_);
    streaming_ = true;
    published_ = boundary_;
  }
  // The text shown so far, once it is longer than `have` bytes or the text is complete.
  std::string_view more(std::size_t have) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return published_ > have || complete_; });
    return text_.view().substr(0, published_);
  }
  // No more comes, whether the transfer ended well or not: the reader sees all there is.
  void complete() {
    std::lock_guard lock(mutex_);
    complete_ = true;
    published_ = text_.size();
    arrived_.notify_all();
  }

 private:
  // Counts the blanks of `rest` (libc's scans: gigabytes of them may come), up to a stray
  // character, which puts the blanks back.
  void skip_blanks(std::span<const char> rest) {
    scratch_.assign(rest.data(), rest.size());  // NUL-terminated for strspn; a NUL is stray
    const std::size_t blanks = std::strspn(scratch_.c_str(), " \t\r\n");
    const char* begin = scratch_.data();
    const char* last_break = nullptr;
    for (const char* p = begin;
         (p = static_cast<const char*>(std::memchr(p, '\n', begin + blanks - p))) != nullptr; ++p) {
      ++blank_lines_;
      last_break = p;
    }
    blank_columns_ = last_break ? static_cast<std::size_t>(begin + blanks - last_break - 1)
                                : blank_columns_ + blanks;
    if (blanks == rest.size()) return;
    text_.append(blank_lines_, '\n');
    text_.append(blank_columns_, ' ');
    text_.append(1, rest[blanks]);
    state_ = State::Stray;
  }

  // The position of the first '"' or '\\' in `piece` from `from`, or its size.
  static std::size_t next_quote_or_backslash(std::span<const char> piece, std::size_t from) {
    const char* begin = piece.data() + from;
    const std::size_t left = piece.size() - from;
    const void* quote = std::memchr(begin, '"', left);
    const std::size_t until =
        quote ? static_cast<std::size_t>(static_cast<const char*>(quote) - begin) : left;
    const void* backslash = std::memchr(begin, '\\', until);
    const char* stop = backslash ? static_cast<const char*>(backslash) : begin + until;
    return from + static_cast<std::size_t>(stop - begin);
  }

  // Follows strings and nesting to see where a top-level object or array ends.
  void track(char c) {
    if (in_string_) {
      if (escaped_)
        escaped_ = false;
      else if (c == '\\')
        escaped_ = true;
      else if (c == '"')
        in_string_ = false;
      return;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
      if (c == '{' && depth_ == 3) ++records_seen_;
    } else if (c == '}' || c == ']') {
      if (!scalar_ && depth_ > 0 && --depth_ == 0) state_ = State::After;
    } else if (depth_ == 0 && c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      scalar_ = true;  // a bare value at the top: keep everything, the reader decides
    }
  }

  enum class State { Value, After, Stray };
  std::uint64_t limit_;
  std::uint64_t received_ = 0;
  std::size_t kept_ = 0;      // text_.size(), known to the appending thread without the lock
  std::size_t boundary_ = 0;  // just after the last closing bracket outside a string
  // While the text is read as it arrives: text_ is appended to, shown and given back under the
  // lock, and a reader waits on arrived_ for more of it.
  std::mutex mutex_;
  std::condition_variable arrived_;
  bool streaming_ = false;     // set once, by the appending thread
  std::size_t published_ = 0;  // guarded by mutex_: how much of text_ the reader may read
  bool complete_ = false;      // guarded by mutex_
  platform::PagedText text_;
  State state_ = State::Value;
  int depth_ = 0;
  std::size_t records_seen_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool scalar_ = false;
  std::size_t blank_lines_ = 0;
  std::size_t blank_columns_ = 0;  // blanks since the last line break
  std::string scratch_;
};

namespace minisign = platform::minisign;

// A signature file is a few hundred bytes; minisign's longest comments fit well within this.
constexpr std::uint64_t kSignatureLimit = 64 * 1024;

ErrorWithCode signature_failure(Error error) {
  return with_code(ErrorCode::ManifestSignature, std::move(error));
}

// The failure names the address it concerns, like the manifest's own failures.
ErrorWithCode at_address(ErrorWithCode failure, const std::string& address) {
  failure.error = std::move(failure.error).detail("url", address);
  return failure;
}

Result<minisign::Signature> fetch_signature(const std::string& address,
                                            platform::http::Options options,
                                            platform::runtime::StopToken stop) {
  options.document_limit = kSignatureLimit;
  auto response = platform::http::get_body(address, options, std::move(stop));
  if (!response.ok())
    return signature_failure(
        std::move(response.error().error).context("Failed to fetch manifest signature"));
  if (response->status < 200 || response->status > 299)
    return signature_failure(asking_retry_after(
        Error(fmt::format("Failed to fetch manifest signature. Status: {}", response->status))
            .detail("httpStatus", static_cast<std::uint64_t>(response->status)),
        response->status, response->retry_after));
  auto signature = minisign::parse_signature(response->body);
  if (!signature)
    return signature_failure(std::move(signature).error().context("Malformed manifest signature"));
  return std::move(signature).value();
}

// The document's bytes as they arrive, in the form its signature needs: their BLAKE2b-512 hash
// for minisign's default signatures, the bytes themselves for its legacy ones.
class SignedBytes {
 public:
  explicit SignedBytes(minisign::Algorithm algorithm) : algorithm_(algorithm) {}

  void add(std::span<const char> piece) {
    if (algorithm_ == minisign::Algorithm::Legacy)
      bytes_.append(piece.data(), piece.size());
    else
      prehash_.update(piece);
  }

  Status<> check(const ManifestTrust& trust, const records::SignedVersion& bound,
                 const minisign::Signature& signature) {
    // A legacy signature is checked over the bytes, and the hash is not looked at.
    const std::array<std::uint8_t, 64> hash = algorithm_ == minisign::Algorithm::Prehashed
                                                  ? prehash_.finish()
                                                  : std::array<std::uint8_t, 64>{};
    if (auto verified = minisign::verify(trust.key, signature, hash, bytes_); !verified)
      return signature_failure(
          std::move(verified).error().context("Failed to verify manifest signature"));
    if (!minisign::comment_has_field(signature.trusted_comment, bound.comment_field))
      return signature_failure(Error(fmt::format(
          "Manifest signature is for another version. Trusted comment: {}. Expected: {}",
          platform::text::debug(signature.trusted_comment),
          platform::text::debug(bound.comment_field))));
    return Ok{};
  }

 private:
  minisign::Algorithm algorithm_;
  minisign::Prehash prehash_;
  std::string bytes_;
};

// Download paths keep only one directory level; records of the manifest (full files and patches
// alike) that would meet in one file get places of their own.
void mark_shared_download_paths(RemoteManifest& manifest) {
  std::vector<GameFile*> all;
  for (GameFile& file : manifest.files) all.push_back(&file);
  for (Patch& patch : manifest.patches)
    for (GameFile& file : patch.files) all.push_back(&file);
  fileherd::mark_shared_download_paths(std::move(all));
}

}  // namespace

Result<RemoteManifest> remote_manifest::fetch_manifest(std::string_view endpoint,
                                                       std::string_view version, bool hdiffpatch,
                                                       const FetchSettings& settings,
                                                       platform::runtime::StopToken stop,
                                                       const std::optional<ManifestTrust>& trust) {
  namespace http = platform::http;
  // Plain concatenation: an endpoint ending in "/" gives "//" before the version, as configured.
  const std::string address = fmt::format(
      "{}/{}/{}", endpoint, version, hdiffpatch ? "Manifest.hdiffpatch.json" : "Manifest.json");

  const http::Options& options = settings.transfer;
  // What a signature of this folder's documents binds.
  const records::SignedVersion bound = records::signed_version_of(version);

  // Every failure names the address it concerns, for programs that read the report.
  auto at = [&address](ErrorCode code, Error error) {
    return with_code(code, std::move(error).detail("url", address));
  };

  // The signature first, so that the document is taken in the form it needs; a signature that
  // cannot be had is reported only once the document could be, so a missing document keeps its
  // own failure.
  std::optional<Result<minisign::Signature>> signature;
  if (trust) signature = fetch_signature(address + ".minisig", options, stop);
  SignedBytes signed_bytes(signature && signature->ok() ? (*signature)->algorithm
                                                        : minisign::Algorithm::Prehashed);

  // A document too large to hold is a fetch failure, like a refused connection: the reader never
  // sees it.
  auto too_large = [&] {
    return at(
        ErrorCode::RemoteManifestFetch,
        http::document_too_large(settings.document_limit).context("Failed to fetch manifest"));
  };
  DocumentBuffer body(settings.document_limit);
  bool declared_too_large = false;
  // A large document without a signature to check first is read while it arrives, on a task of
  // its own; its outcome is taken only once the transfer has ended, so that every failure of the
  // transfer comes first, as for a document read whole.
  std::optional<std::uint64_t> content_length;
  std::optional<platform::Result<RemoteManifest>> streamed;
  std::exception_ptr reading_threw;
  bool reading_started = false;
  platform::runtime::JoinHandle reading;
  // However the attempt ends, a reading task is shown the end of the text and joined before the
  // text goes.
  struct JoinReading {
    DocumentBuffer& body;
    bool& started;
    platform::runtime::JoinHandle& task;
    ~JoinReading() {
      if (!started) return;
      body.complete();
      (void)task.join();
    }
  } join_reading{body, reading_started, reading};
  auto read_while_arriving = [&] {
    // About as many records as the part that has come promises for the whole, and never more
    // than the declared length could hold (as for a document read whole, about 60 bytes each).
    std::size_t expected = 0;
    if (content_length && body.received() > 0)
      expected = std::min(static_cast<std::size_t>(static_cast<double>(body.records_seen()) *
                                                   static_cast<double>(*content_length) /
                                                   static_cast<double>(body.received()) * 1.05) +
                              16,
                          static_cast<std::size_t>(*content_length / 60));
    body.stream();
    reading_started = true;
    reading = platform::runtime::spawn(
        [&body, &streamed, &reading_threw, expected](platform::runtime::StopToken) {
          try {
            std::size_t have = 0;
            streamed = RemoteManifest::from_json(
                std::string_view(), expected,
                [&body](std::size_t offset) { body.release_before(offset); },
                [&body, &have] {
                  const std::string_view text = body.more(have);
                  have = text.size();
                  return text;
                });
          } catch (...) {
            reading_threw = std::current_exception();
          }
        });
  };
  http::StreamHandler handler{
      // The body of a failed status is never read as a document; it is drained so that the
      // connection serves the next attempt.
      .on_head =
          [&](const http::Head& head) {
            if (head.status < 200 || head.status > 299) return http::Next::Discard;
            declared_too_large =
                head.content_length && *head.content_length > settings.document_limit;
            content_length = head.content_length;
            return declared_too_large ? http::Next::Stop : http::Next::Continue;
          },
      .on_chunk = [&](std::span<const char> chunk) -> Status<Error> {
        auto appended = body.append(chunk);
        if (appended.ok() && trust) signed_bytes.add(chunk);
        if (appended.ok() && !trust && !reading_started && body.can_stream() &&
            body.received() > settings.read_while_arriving_after)
          read_while_arriving();
        return appended;
      },
  };
  auto head = http::get_stream(address, handler, options, std::move(stop));
  if (reading_started) {
    body.complete();
    (void)reading.join();
    reading_started = false;
    if (reading_threw) std::rethrow_exception(reading_threw);
  }
  if (!head.ok()) {
    http::HttpError& failure = head.error();
    if (failure.kind == http::ErrorKind::Sink) return too_large();
    if (failure.after_head)
      return at(ErrorCode::RemoteManifestParseToJSON,
                std::move(failure.error).context("Failed to parse manifest"));
    return at(ErrorCode::RemoteManifestFetch,
              std::move(failure.error).context("Failed to fetch manifest"));
  }
  if (head->status < 200 || head->status > 299)
    return at(
        ErrorCode::RemoteManifestFetch,
        asking_retry_after(Error(fmt::format("Failed to fetch manifest. Status: {}", head->status))
                               .detail("httpStatus", static_cast<std::uint64_t>(head->status)),
                           head->status, head->retry_after));
  if (declared_too_large) return too_large();
  // Checked over the bytes as they came, before the reader sees them.
  if (trust) {
    if (!signature->ok()) return at_address(std::move(*signature).error(), address + ".minisig");
    if (auto checked = signed_bytes.check(*trust, bound, **signature); !checked)
      return at_address(std::move(checked).error(), address);
  }

  auto manifest = streamed ? std::move(*streamed)
                           : RemoteManifest::from_json(
                                 body.text(), body.records_seen(),
                                 [&body](std::size_t offset) { body.release_before(offset); });
  if (!manifest.ok())
    return at(ErrorCode::RemoteManifestParseToJSON,
              std::move(manifest.error()).context("Failed to parse manifest"));
  if (trust && manifest->version != bound.document_version)
    return at_address(signature_failure(Error(fmt::format(
                          "Signed manifest describes another version. Version: {}. Expected: {}",
                          platform::text::debug(manifest->version),
                          platform::text::debug(bound.document_version)))),
                      address);
  mark_shared_download_paths(manifest.value());
  return std::move(manifest.value());
}

Result<RemoteManifest> remote_manifest::get(std::string_view endpoint, std::string_view version,
                                            bool hdiffpatch, const FetchSettings& settings,
                                            platform::runtime::StopToken stop,
                                            const std::optional<ManifestTrust>& trust) {
  const std::string address = fmt::format(
      "{}/{}/{}", endpoint, version, hdiffpatch ? "Manifest.hdiffpatch.json" : "Manifest.json");
  return retry([&] { return fetch_manifest(endpoint, version, hdiffpatch, settings, stop, trust); },
               RetryRule{.base_delay = settings.retry_base_delay,
                         .cap = settings.retry_cap,
                         .window = settings.retry_window},
               stop, RetrySubject{.what = "manifest", .url = address});
}

}  // namespace fileherd
