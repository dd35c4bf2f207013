// The validated command line of fileherd, the variant's places made from it once it holds, and what
// the job's parts take from it: pipeline_context, fetch_settings and the start record's fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "file.hpp"
#include "manifest.hpp"
#include "platform/command_line.hpp"
#include "platform/log.hpp"
#include "platform/minisign.hpp"
#include "utils.hpp"

namespace fileherd::platform::http {
class Session;
struct Options;
}  // namespace fileherd::platform::http
namespace fileherd::platform::throttle {
class Throttle;
}

namespace fileherd {

// Waits and trust settings that the command line never sets. The program always runs with
// these defaults; tests shorten the waits and trust a CA made for the test.
struct Tuning {
  std::chrono::nanoseconds retry_base_delay = std::chrono::seconds(1);
  // The longest jittered wait of a retry window.
  std::chrono::nanoseconds retry_cap = std::chrono::seconds(30);
  // "--retryWindow": how long after its first failure an operation is still retried; none: the
  // escalating schedule of five retries.
  std::optional<std::chrono::nanoseconds> retry_window;
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  // Trusted CAs: a PEM file and a hashed directory of them (see trust_for); empty: the HTTP
  // client's default trust store.
  std::string ca_bundle;
  std::string ca_path;
  // The job's open connections, shared by every copy of the configuration so that the
  // transfers of one job reuse them; null: each transfer opens its own.
  std::shared_ptr<platform::http::Session> http_session;
  // The job's download rate limit ("--maxDownloadSpeed"), shared the same way so that one
  // limit holds for all transfers together; null: no limit.
  std::shared_ptr<platform::throttle::Throttle> download_throttle;
  // The largest remote document taken in memory.
  std::uint64_t document_limit = std::uint64_t{512} << 20;
  // How long a job waits for another job's lock on the local manifest (held by others only for
  // a read and a write) before it gives up.
  std::chrono::nanoseconds lock_wait_limit = std::chrono::seconds(30);
};

// The job's transfer settings (idle limit, trust, connections, speed limit) as every request of
// the job makes it: the manifests, their signatures and the files alike.
platform::http::Options transfer_options(const Tuning& tuning);

// The longest "--retryWindow": a day.
inline constexpr std::chrono::seconds kLongestRetryWindow{86400};

// A "--retryWindow" value: whole seconds in decimal digits, from 1 to kLongestRetryWindow.
// Nothing for any other text.
std::optional<std::chrono::seconds> parse_retry_window(std::string_view text);

// The job's retry rule, the same for the manifest fetch and every file.
RetryRule retry_rule(const Tuning& tuning);

struct Config {
  platform::log::Level log_level = platform::log::Level::Info;
  platform::log::Format log_format = platform::log::Format::Text;
  std::string game_files_endpoint;
  std::string game_version;  // as given, not trimmed; may carry a commit suffix
  std::string game_directory;
  std::string game_client_variant;
  std::filesystem::path install_directory;  // game_directory / game_client_variant
  std::filesystem::path temp_directory;     // install_directory / "temp"
  // "<gameDirectory>/<gameClientVariant>.partial": where unfinished downloads wait.
  std::filesystem::path partial_directory;
  // "<gameDirectory>/<gameClientVariant>.identities": the side file of "--quickCheck".
  std::filesystem::path identities_file;
  std::string patch_bin_path;
  bool verify = false;
  // "--quickCheck": a file whose identity is unchanged since fileherd last wrote or read it whole
  // and found it intact is trusted without a read.
  bool quick_check = false;
  // The studio's signing key: when present, the remote manifests must carry its signature for
  // their version, and every file the job downloads its SHA-256.
  std::optional<platform::minisign::PublicKey> trusted_public_key;
  Tuning tuning;

  // Parses and validates `arguments` (program name first). Every failure has the code
  // ParsingArguments; help and version requests are failures whose cause is their text.
  static Result<Config> build(const std::vector<std::string>& arguments);
};

// What the per-file pipeline uses of the job's configuration.
PipelineContext pipeline_context(const Config& config);

// What the manifest fetches use of the job's tuning.
FetchSettings fetch_settings(const Tuning& tuning);

// The text of "--version": the parser's name and version, then the build's version and, when
// built from a git checkout, what git described it as.
std::string version_text();

// The log format that `arguments` ask for with "--logFormat", also when they fail to build a
// Config (the rule both programs share).
using platform::command_line::requested_log_format;

// Where the CAs to trust come from, as curl's command line chooses them: "--caBundle" first;
// else CURL_CA_BUNDLE; else SSL_CERT_FILE and SSL_CERT_DIR (either or both). Empty values count
// as unset; null pointers stand for unset variables. Empty fields: the default store.
struct Trust {
  std::string ca_bundle;
  std::string ca_path;
  friend bool operator==(const Trust&, const Trust&) = default;
};
Trust trust_for(const std::optional<std::string>& option, const char* curl_ca_bundle,
                const char* ssl_cert_file, const char* ssl_cert_dir);

// The key that "--trustedPublicKey" gives: minisign's public key text (the key line alone or the
// whole file), else the path of a file that holds it.
Result<platform::minisign::PublicKey, Error> trusted_key_from(std::string_view value);

// A rate in bytes per second: decimal digits with an optional K, M or G suffix (either case,
// powers of 1024), as "--maxDownloadSpeed" takes it. Nothing for any other text or an overflow.
std::optional<std::uint64_t> parse_rate(std::string_view text);

}  // namespace fileherd
