// The command line of fileherd: its options, their validation, and what the job takes from them.
#include "config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "build_version.hpp"
#include "platform/cli.hpp"
#include "platform/command_line.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"
#include "platform/throttle.hpp"
#include "platform/url.hpp"
#include "variant_paths.hpp"

namespace fileherd {
namespace {

ErrorWithCode parse_failure(std::string cause) {
  return with_code(
      ErrorCode::ParsingArguments,
      Error::with_context("Failed to parse command line arguments", Error(std::move(cause))));
}

// What each option that validation can refuse takes, in words a player or a launcher's
// developer can act on: the JSON report's "reason" (the text report keeps its two lines).
constexpr std::string_view kEndpointReason =
    "an absolute http or https URL such as https://cdn.example.com/game";
constexpr std::string_view kVersionReason =
    "a version that is not empty or only white space, such as 2.5.0 or 2.5.0_a1b2c3d";
constexpr std::string_view kDirectoryReason =
    "an absolute path (beginning with /) such as /home/player/Games/Quillmere";
constexpr std::string_view kVariantReason =
    "one file name: not empty, not . or .., without / or \\, NUL or control characters, at most "
    "255 bytes, such as live";
constexpr std::string_view kPatchToolReason =
    "the absolute path (beginning with /) of the patch tool, such as /usr/local/bin/hpatchz";
constexpr std::string_view kSpeedReason =
    "a whole number of bytes per second with an optional K, M or G suffix (powers of 1024), such "
    "as 4M; 0 for no limit";
constexpr std::string_view kRetryWindowReason =
    "a whole number of seconds from 1 to 86400, such as 300";
constexpr std::string_view kCaBundleReason =
    "a readable PEM file of the CA certificates to trust, such as "
    "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kKeyReason =
    "a minisign public key: its text (RW followed by 54 more characters) or the path of its .pub "
    "file";

// The refusal of `option`'s `value`, with the option's name and what would be valid (`reason`)
// as facts of the JSON report.
ErrorWithCode validation_failure(std::string_view option, std::string_view value,
                                 std::string_view reason = {}) {
  Error error = Error::with_context(fmt::format("Failed to validate {}", option),
                                    Error(fmt::format("Invalid {}: {}", option, value)));
  if (!reason.empty())
    error = std::move(error)
                .detail("option", std::string(option))
                .detail("reason", std::string(reason));
  return with_code(ErrorCode::ParsingArguments, std::move(error));
}

// A --trustedPublicKey value as the report shows it: a secret key given in its place is never
// written out, since reports end up in logs.
std::string shown_key_value(const std::string& value) {
  return platform::minisign::is_secret_key(value)
             ? std::string(platform::minisign::kSecretKeyNotShown)
             : value;
}

// "Failed to validate trustedPublicKey" over "Invalid trustedPublicKey: <value>" over why.
ErrorWithCode key_failure(std::string_view value, Error why) {
  return with_code(
      ErrorCode::ParsingArguments,
      Error::with_context(
          "Failed to validate trustedPublicKey",
          Error::with_context(fmt::format("Invalid trustedPublicKey: {}", value), std::move(why)))
          .detail("option", "trustedPublicKey")
          .detail("reason", std::string(kKeyReason)));
}

}  // namespace

namespace {

using platform::command_line::KnownOption;

// Walks the arguments the way the parser will take them, before it does, so that a mistake is
// named before the parser's own complaints (a typo in a required option would otherwise read
// as that option missing). Also rewrites two forms the parser takes differently from what
// they say: "-h" is the help request, and "--name=" is the option with an empty value (the
// parser would take the next argument as the value instead). Returns the arguments to parse,
// program name excluded, or the text of the first unknown option.
Result<std::vector<std::string>, std::string> prepare_arguments(
    const std::vector<std::string>& arguments, const std::vector<KnownOption>& known) {
  std::vector<std::string> prepared;
  auto find = [&known](std::string_view name) -> const KnownOption* {
    for (const KnownOption& option : known)
      if (option.name == name) return &option;
    return nullptr;
  };
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") {  // the rest is positional; the parser rejects it
      prepared.insert(prepared.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i),
                      arguments.end());
      break;
    }
    if (argument == "-h") {
      prepared.push_back("--help");
      continue;
    }
    if (argument.size() < 2 || argument[0] != '-') {
      prepared.push_back(argument);  // a stray value; the parser names it
      continue;
    }
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const KnownOption* option = argument.rfind("--", 0) == 0 ? find(name) : nullptr;
    if (option == nullptr) {
      return platform::command_line::unknown_option_text(name, known);
    }
    if (equals == std::string::npos) {
      prepared.push_back(argument);
      // The parser takes the next argument as the value whatever it looks like.
      if (option->takes_value && i + 1 < arguments.size()) prepared.push_back(arguments[++i]);
    } else if (equals + 1 == argument.size() && option->takes_value) {
      prepared.push_back(name);
      prepared.push_back("");
    } else {
      prepared.push_back(argument);
    }
  }
  return prepared;
}

}  // namespace

std::string version_text() {
  // The parser's own line first, then the build: which version of the program this is, and
  // which checkout it was built from.
  std::string text = fmt::format("Quillmere Files Manager 1.0\nfileherd {}", kBuildVersion);
  if (std::string_view(kBuildDescribe).empty()) return text;
  return text + fmt::format(" ({})", kBuildDescribe);
}

std::optional<std::uint64_t> parse_rate(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k':
        unit = 1024;
        break;
      case 'M':
      case 'm':
        unit = 1024 * 1024;
        break;
      case 'G':
      case 'g':
        unit = 1024 * 1024 * 1024;
        break;
      default:
        break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
  return value * unit;
}

Result<platform::minisign::PublicKey, Error> trusted_key_from(std::string_view value) {
  auto key = platform::minisign::public_key_from(value);
  if (key) return *key;
  platform::minisign::PublicKeyRefusal& refusal = key.error();
  // A secret key's own text is why it is refused; as a path it is only noise.
  if (platform::minisign::is_secret_key(value)) return std::move(refusal.as_text);
  if (!refusal.file_read)
    return Error::with_context(fmt::format("Neither a public key ({}) nor a file that holds one",
                                           refusal.as_text.message()),
                               std::move(refusal.as_file));
  return std::move(refusal.as_file).context(fmt::format("No public key in {}", value));
}

PipelineContext pipeline_context(const Config& config) {
  PipelineContext context;
  context.install_directory = config.install_directory;
  context.temp_directory = config.temp_directory;
  context.partial_directory = config.partial_directory;
  context.files_address = config.game_files_endpoint + "/" + config.game_version;
  context.transfer = transfer_options(config.tuning);
  context.patch_tool = config.patch_bin_path;
  context.retry_base_delay = config.tuning.retry_base_delay;
  context.retry_cap = config.tuning.retry_cap;
  context.retry_window = config.tuning.retry_window;
  return context;
}

FetchSettings fetch_settings(const Tuning& tuning) {
  return FetchSettings{.transfer = transfer_options(tuning),
                       .retry_base_delay = tuning.retry_base_delay,
                       .retry_cap = tuning.retry_cap,
                       .retry_window = tuning.retry_window,
                       .document_limit = tuning.document_limit};
}

platform::http::Options transfer_options(const Tuning& tuning) {
  platform::http::Options options;
  options.idle_limit = tuning.idle_timeout;
  options.ca_bundle = tuning.ca_bundle;
  options.ca_path = tuning.ca_path;
  options.session = tuning.http_session;
  options.throttle = tuning.download_throttle;
  // An operator tells the fleet and its versions apart in a CDN's logs by this name.
  options.user_agent = fmt::format("fileherd/{}", kBuildVersion);
  return options;
}

std::optional<std::chrono::seconds> parse_retry_window(std::string_view text) {
  if (text.empty() || text.size() > 6 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t seconds = 0;
  for (char c : text) seconds = seconds * 10 + (c - '0');
  if (seconds < 1 || seconds > kLongestRetryWindow.count()) return std::nullopt;
  return std::chrono::seconds(seconds);
}

RetryRule retry_rule(const Tuning& tuning) {
  return RetryRule{.base_delay = tuning.retry_base_delay,
                   .cap = tuning.retry_cap,
                   .window = tuning.retry_window};
}

Trust trust_for(const std::optional<std::string>& option, const char* curl_ca_bundle,
                const char* ssl_cert_file, const char* ssl_cert_dir) {
  auto set = [](const char* value) { return value != nullptr && value[0] != '\0'; };
  if (option) return Trust{*option, {}};
  if (set(curl_ca_bundle)) return Trust{curl_ca_bundle, {}};
  return Trust{set(ssl_cert_file) ? ssl_cert_file : "", set(ssl_cert_dir) ? ssl_cert_dir : ""};
}

namespace {

// Whether `path` names a file this process can read: a bundle that cannot be read would fail
// every request of the job, after the retries, with a TLS message that hides the cause.
bool is_readable_file(const std::string& path) {
  if (path.empty()) return false;
  auto st = platform::fs::stat(path);
  return st && !S_ISDIR(st->st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// The option values as the command line gives them, before validation.
struct Arguments {
  std::string endpoint, version, directory, variant, patch_bin, level = "info", max_speed = "0",
                                                                format = "text";
  std::optional<std::string> ca_bundle;
  std::optional<std::string> retry_window;
  // Present once given, even empty.
  std::optional<std::string> trusted_key;
  bool verify = false;
  bool quick_check = false;
};

std::vector<std::string> level_names() {
  return {std::begin(platform::command_line::kLevelNames),
          std::end(platform::command_line::kLevelNames)};
}

// The parser with its help text and every option, bound to `values`.
void describe_options(CLI::App& app, Arguments& values) {
  app.set_version_flag("--version", version_text(), "Print the version and exit");
  app.set_help_flag("--help", "Print this help message and exit");
  app.footer(
      "Installs, updates, repairs or verifies the game files of one client variant.\n"
      "  --gameFilesEndpoint  absolute URL; a version's files are under <endpoint>/<gameVersion>/\n"
      "  --gameVersion        the wanted version; may end in a commit suffix such as _a1b2c3d\n"
      "  --gameDirectory      absolute path; holds manifest.json, the record of installed "
      "versions\n"
      "  --gameClientVariant  files are installed in <gameDirectory>/<gameClientVariant>\n"
      "  --patchBinPath       absolute path of an HDiffPatch patch applier (run as: old patch out "
      "-f)\n"
      "  --verify             only check the files: exit 0 when complete, 70 when files are "
      "missing\n"
      "  --quickCheck         trust files unchanged since fileherd last wrote or checked them\n"
      "Exit status: 0 on success, otherwise the error code (10 bad command line, 20-23 local\n"
      "manifest, 30-31 remote manifest, 32 its signature, 40 disk space, 50-53 installing a\n"
      "file, 60 another job on this variant, 70 verify found files to download, 100 internal task\n"
      "failure, 128+n stopped by signal n). See man fileherd.");
  app.add_option("--gameFilesEndpoint", values.endpoint, "The endpoint for game files")->required();
  app.add_option("--gameVersion", values.version, "The game version")->required();
  app.add_option("--gameDirectory", values.directory, "The game directory")->required();
  app.add_option("--gameClientVariant", values.variant, "Game client variant")->required();
  app.add_option("--patchBinPath", values.patch_bin, "Path to the patch binary")->required();
  app.add_flag("--verify", values.verify,
               "Whether execute in files verify mode - will perform only files consistency check");
  app.add_flag("--quickCheck", values.quick_check,
               "Trusts a file whose identity (device, inode, size, modification and change times) "
               "is unchanged since fileherd last wrote or fully checked it, instead of reading it");
  app.add_option("--logFormat", values.format,
                 "Sets the log format (text, json): json writes each log record as one JSON "
                 "object per line and the error report as one JSON object")
      ->check(CLI::IsMember({"text", "json"}, CLI::ignore_case))
      ->default_str("text");
  app.add_option("--maxDownloadSpeed", values.max_speed,
                 "Limits the download speed of the whole job, in bytes per second with an optional "
                 "K, M or G suffix (powers of 1024); 0: no limit");
  app.add_option("--caBundle", values.ca_bundle,
                 "A PEM file of the CAs to trust for HTTPS instead of the system's (also "
                 "CURL_CA_BUNDLE, SSL_CERT_FILE and SSL_CERT_DIR, as curl reads them)");
  app.add_option("--retryWindow", values.retry_window,
                 "Retries a failing manifest fetch or file until this many seconds have passed "
                 "since its first failure, with jittered exponential waits (at most 30 s) and the "
                 "server's Retry-After; without it: five retries after 1, 2, 3, 4 and 5 s");
  app.add_option("--trustedPublicKey", values.trusted_key,
                 "The studio's minisign public key (its text, or the path of its .pub file): the "
                 "manifests must be signed by it for their version, and every downloaded file "
                 "must carry its SHA-256");
  app.add_option("--logLevel", values.level, "Sets the log level (trace, debug, info, warn, error)")
      ->check(CLI::IsMember(level_names(), CLI::ignore_case))
      ->default_str("info");
}

// Runs the parser. Its exceptions, help and version requests included, end here as failures.
Status<> parse(CLI::App& app, const std::vector<std::string>& arguments) {
  auto prepared = prepare_arguments(arguments, platform::cli::known_options(app));
  if (!prepared.ok()) return parse_failure(std::move(prepared.error()));
  // The parser takes its arguments last first.
  std::vector<std::string> args(prepared->rbegin(), prepared->rend());
  if (auto refused = platform::cli::parse(app, args)) return parse_failure(std::move(*refused));
  return Ok{};
}

// The configuration of parsed values, or the first value that does not hold.
Result<Config> validated(const Arguments& values) {
  Config config;
  config.log_level = platform::command_line::level_from_name(values.level);
  config.log_format = platform::command_line::format_from_name(values.format);
  config.game_files_endpoint = values.endpoint;
  config.game_version = values.version;
  config.game_directory = values.directory;
  config.game_client_variant = values.variant;
  config.patch_bin_path = values.patch_bin;
  config.verify = values.verify;
  config.quick_check = values.quick_check;

  if (!platform::url::is_absolute_url(values.endpoint))
    return validation_failure("gameFilesEndpoint", values.endpoint, kEndpointReason);
  if (platform::text::trim_unicode_whitespace(values.version).empty())
    return validation_failure("gameVersion", values.version, kVersionReason);
  if (values.directory.empty() || values.directory.front() != '/')
    return validation_failure("gameDirectory", values.directory, kDirectoryReason);
  // The variant becomes a folder of the game directory (and its lock, and its partial
  // downloads): it must be one name there and nothing else.
  if (!is_variant_name(values.variant))
    return validation_failure("gameClientVariant", values.variant, kVariantReason);
  if (values.patch_bin.empty() || values.patch_bin.front() != '/')
    return validation_failure("patchBinPath", values.patch_bin, kPatchToolReason);
  auto speed = parse_rate(values.max_speed);
  if (!speed) return validation_failure("maxDownloadSpeed", values.max_speed, kSpeedReason);
  if (values.retry_window) {
    auto window = parse_retry_window(*values.retry_window);
    if (!window) return validation_failure("retryWindow", *values.retry_window, kRetryWindowReason);
    config.tuning.retry_window = *window;
  }
  if (values.ca_bundle && !is_readable_file(*values.ca_bundle))
    return validation_failure("caBundle", *values.ca_bundle, kCaBundleReason);
  Trust trust = trust_for(values.ca_bundle, std::getenv("CURL_CA_BUNDLE"),
                          std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"));
  config.tuning.ca_bundle = std::move(trust.ca_bundle);
  config.tuning.ca_path = std::move(trust.ca_path);
  if (*speed > 0)
    config.tuning.download_throttle = std::make_shared<platform::throttle::Throttle>(*speed);
  // Given at all, even empty, the key must hold: a launcher that meant to pass one must not run
  // unchecked because its text went missing.
  if (values.trusted_key) {
    auto key = trusted_key_from(*values.trusted_key);
    if (!key) return key_failure(shown_key_value(*values.trusted_key), std::move(key).error());
    config.trusted_public_key = *key;
  }
  // Once the variant is known to be a name of its own, its places are made, all at once.
  VariantPlaces places = *variant_places(config.game_directory, config.game_client_variant);
  config.install_directory = std::move(places.install);
  config.temp_directory = std::move(places.temp);
  config.partial_directory = std::move(places.partial);
  config.identities_file = std::move(places.identities);
  return config;
}

}  // namespace

Result<Config> Config::build(const std::vector<std::string>& arguments) {
  CLI::App app("Manage Quillmere files", "Quillmere Files Manager");
  Arguments values;
  describe_options(app, values);
  if (auto parsed = parse(app, arguments); !parsed) return std::move(parsed).error();
  return validated(values);
}

}  // namespace fileherd
