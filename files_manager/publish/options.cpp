// The command line of fileherd-publish and its --config document.
#include "options.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>

#include "platform/cli.hpp"
#include "platform/command_line.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace fileherd::publish {
namespace {

constexpr std::string_view kFooter =
    "Writes <outputDirectory>/<gameVersion>/ from the build folder: every file (as a ZIP archive\n"
    "when that saves a tenth, or when it is an executable), patches from each previous version,\n"
    "and Manifest.json and Manifest.hdiffpatch.json last.\n"
    "  --check SITE/V   re-reads a published version and reports every fault (with\n"
    "                   --patchBinPath, also each patch that does not apply; with\n"
    "                   --trustedPublicKey, also the documents' signatures)\n"
    "  --signingKey KEY signs both documents (<document>.minisig beside each) for their\n"
    "                   version; a protected key reads --signingKeyPassword FILE or asks\n"
    "  --sign SITE/V    signs a published version with --signingKey KEY, once it passes\n"
    "                   --check; nothing else in it changes\n"
    "Exit status: 0 on success, 10 bad command line, 11 bad --config file, 12 --signingKey cannot\n"
    "be opened, 20 build folder cannot be published, 21 previous version not published, 30\n"
    "version already published (see --replace), 40 writing failed, 50 --check found faults, 51\n"
    "--check cannot read the version, 128+n stopped by signal n.";

Failure parse_failure(std::string cause) {
  return fail(Code::ParsingArguments, Error::with_context("Failed to parse command line arguments",
                                                          Error(std::move(cause))));
}

// Names an unknown option before the parser sees it (a typo in a required option would else
// read as that option missing), with the closest known one as a tip.
std::optional<std::string> unknown_option(const std::vector<std::string>& arguments,
                                          const CLI::App& app) {
  const std::vector<platform::command_line::KnownOption> known = platform::cli::known_options(app);
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument.size() < 2 || argument[0] != '-' || argument == "-h") continue;
    const std::string name = argument.substr(0, argument.find('='));
    auto option = std::find_if(known.begin(), known.end(),
                               [&name](const auto& option) { return option.name == name; });
    if (option != known.end()) {
      if (option->takes_value && name.size() == argument.size()) ++i;
      continue;
    }
    return platform::command_line::unknown_option_text(name, known);
  }
  return std::nullopt;
}

Failure config_failure(const std::filesystem::path& path, Error error) {
  return fail(Code::ConfigFile,
              std::move(error).context(
                  fmt::format("Failed to read the configuration {}", platform::text::debug(path))));
}

// The key --trustedPublicKey gives: its text (the key line or the whole file), else the path of
// its file. Malformed is a bad command line.
Step<platform::minisign::PublicKey> trusted_key_of(const std::string& value) {
  auto key = platform::minisign::public_key_from(value);
  if (key) return *key;
  // A secret key given as the key's text is refused for what it is, and never written into the
  // report, which ends up in CI logs.
  const bool secret = platform::minisign::is_secret_key(value);
  return fail(Code::ParsingArguments,
              Error::with_context(
                  "Failed to validate trustedPublicKey",
                  Error::with_context(
                      fmt::format("Invalid trustedPublicKey: {}",
                                  secret ? platform::minisign::kSecretKeyNotShown : value),
                      secret ? std::move(key.error().as_text) : std::move(key.error().as_file))));
}

}  // namespace

Step<std::vector<std::string>> read_config(const std::filesystem::path& path) {
  auto fd = platform::fs::open_regular(path, true);
  if (!fd) return config_failure(path, std::move(fd).error());
  auto text = platform::fs::read_to_end(fd->get());
  if (!text) return config_failure(path, std::move(text).error());
  platform::json::Reader r(*text);
  std::vector<std::string> bundles;
  if (r.peek() != '{') r.invalid_type("a configuration object");
  if (!r.failed() && r.begin_object()) {
    while (auto key = r.next_key()) {
      const bool is_bundles = *key == "bundles";
      if (!is_bundles) {
        r.fail(fmt::format("unknown field `{}`, expected `bundles`", *key));
        break;
      }
      if (!r.colon()) break;
      if (r.peek() != '[') r.invalid_type("a list of folders");
      if (r.failed() || !r.begin_array()) break;
      while (r.next_element()) {
        std::string bundle = r.read_string("a folder path");
        while (!bundle.empty() && bundle.back() == '/') bundle.pop_back();
        bundles.push_back(std::move(bundle));
      }
      if (!r.failed()) r.end_array();
    }
    if (!r.failed()) r.end_object();
    if (!r.failed()) r.finish();
  }
  if (r.failed()) return config_failure(path, Error(r.error_text()));
  return bundles;
}

Step<CommandLine> parse_command_line(const std::vector<std::string>& arguments) {
  CLI::App app("Publish a release of Quillmere files", "fileherd-publish");
  app.set_version_flag("--version", "Quillmere Files Publisher 1.0", "Print the version and exit");
  app.set_help_flag("--help", "Print this help message and exit");
  app.footer(std::string(kFooter));
  CommandLine line;
  std::string build, output, diff, config, check, patch,
      level = "info", format = "text", signing_key, password_file, trusted_key, reuse = "clone",
      sign;
  ReleaseOptions& release = line.release;
  app.add_option("--buildDirectory", build, "The folder of the build to publish");
  app.add_option("--gameVersion", release.game_version, "The version to publish");
  app.add_option("--outputDirectory", output, "The endpoint's folder (SITE)");
  app.add_option("--previousVersion", release.previous_versions,
                 "A version published in SITE to make patches from (repeatable)");
  app.add_option("--diffBinPath", diff, "The diff tool, run as: old new out (default hdiffz)");
  std::int64_t diff_timeout = 0;
  app.add_option("--diffTimeout", diff_timeout,
                 "Seconds the diff tool may take for one file (default 60 + 2 per MiB)")
      ->check(CLI::PositiveNumber);
  app.add_option("--platform", release.platform, "The documents' platform text")
      ->default_str("OSX");
  app.add_option("--config", config, "A JSON document naming the bundles");
  app.add_flag("--replace", release.replace, "Publish over a version that is already there");
  app.add_option("--chunkAverage", release.chunk_average,
                 "The chunk store's average chunk in bytes, a power of two (default 16384)")
      ->check([](const std::string& text) -> std::string {
        const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
        const bool power = value >= 256 && value <= (1ul << 22) && (value & (value - 1)) == 0;
        return power ? "" : "a power of two from 256 to 4194304";
      });
  app.add_flag("--chunksOnly", release.chunks_only,
               "Store the files as chunks alone (no copies, no patches): for endpoints whose "
               "players' fileherd all read the chunk store");
  app.add_option("--reuse", reuse,
                 "clone (default): an unchanged file is a copy-on-write clone or a copy of the "
                 "earlier version's; link: a hard link to it, shared by both versions")
      ->check(CLI::IsMember({"clone", "link"}, CLI::ignore_case));
  app.add_option("--check", check, "Check the published version SITE/V instead");
  app.add_option("--sign", sign,
                 "Sign the published version SITE/V with --signingKey instead (once it passes "
                 "--check)");
  app.add_flag("--requireSigned", release.require_signed,
               "Refuse to publish a release without --signingKey");
  app.add_option("--patchBinPath", patch,
                 "The patch applier (old patch out -f) that every patch must pass before it is "
                 "published (default hpatchz); with --check it applies every patch");
  app.add_option("--signingKey", signing_key,
                 "A minisign secret key: the documents are signed with it for their version");
  app.add_option("--signingKeyPassword", password_file,
                 "A file whose first line is the signing key's password (else it is asked for)");
  const CLI::Option* trusted_option = app.add_option(
      "--trustedPublicKey", trusted_key,
      "With --check: the minisign public key (text or .pub file) the signatures must verify with");
  app.add_option("--logFormat", format, "text or json")
      ->check(CLI::IsMember({"text", "json"}, CLI::ignore_case));
  app.add_option("--logLevel", level, "trace, debug, info, warn or error")
      ->check(
          CLI::IsMember(std::vector<std::string>(std::begin(platform::command_line::kLevelNames),
                                                 std::end(platform::command_line::kLevelNames)),
                        CLI::ignore_case));
  if (auto unknown = unknown_option(arguments, app)) return parse_failure(*unknown);
  std::vector<std::string> args;
  for (auto it = arguments.rbegin(); it + 1 != arguments.rend(); ++it)
    args.push_back(*it == "-h" ? "--help" : *it);
  if (auto refused = platform::cli::parse(app, args)) return parse_failure(std::move(*refused));
  line.log_level = platform::command_line::level_from_name(level);
  line.log_format = platform::command_line::format_from_name(format);
  line.check = check;
  line.patch_bin_path = patch;
  if (trusted_option->count() > 0) {
    auto key = trusted_key_of(trusted_key);
    if (!key) return std::move(key).error();
    line.trusted_key = *key;
  }
  if (!check.empty() && !sign.empty())
    return parse_failure("--check and --sign cannot be given together");
  if (!check.empty() && !signing_key.empty())
    return parse_failure(
        "--check verifies signatures with the studio's public key: give --trustedPublicKey "
        "KEY.pub instead of --signingKey (the secret key is for publishing and --sign)");
  if (!check.empty()) return line;
  if (!sign.empty()) {
    if (signing_key.empty())
      return parse_failure("--sign needs --signingKey KEY, the studio's minisign secret key");
    line.sign = sign;
    release.signing_key = signing_key;
    release.signing_key_password = password_file;
    return line;
  }
  for (auto [name, value] :
       {std::pair<std::string_view, const std::string&>{"--buildDirectory", build},
        {"--gameVersion", release.game_version},
        {"--outputDirectory", output}}) {
    if (value.empty()) return parse_failure(fmt::format("{} is required", name));
  }
  release.build_directory = build;
  release.output_directory = output;
  release.diff_bin_path = diff;
  release.reuse = platform::text::ascii_lower(reuse) == "link" ? ReuseMode::Link : ReuseMode::Clone;
  release.patch_bin_path = patch;
  release.diff_timeout = std::chrono::seconds(diff_timeout);
  release.signing_key = signing_key;
  release.signing_key_password = password_file;
  if (release.require_signed && signing_key.empty())
    return fail(Code::ParsingArguments,
                Error::with_context("Failed to validate requireSigned",
                                    Error("--requireSigned is given and no --signingKey: the "
                                          "release would be published unsigned; give "
                                          "--signingKey KEY")));
  line.config_file = config;
  if (!config.empty()) {
    auto bundles = read_config(config);
    if (!bundles) return std::move(bundles).error();
    release.bundles = std::move(*bundles);
  }
  return line;
}

}  // namespace fileherd::publish
