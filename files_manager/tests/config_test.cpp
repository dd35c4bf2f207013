// The command line as the launcher meets it: the real binary, its streams and exit status.
#include "config.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/throttle.hpp"
#include "test_support.hpp"
#include "variant_paths.hpp"

namespace fileherd {
namespace {

// What one run of the binary left behind: its exit code, or -1 when the command did not exit
// normally, and the whole text of its standard output and standard error.
struct CliRun {
  int status;
  std::string out, err;
};

// args goes into a shell command as it stands, so the shell splits it at spaces; a value holding a
// space or a shell character must bring its own quotes. The tests that need such values call
// Config::build with a vector instead.
CliRun run_fileherd(const std::string& args) {
  // A directory of its own per run: the tests run in parallel processes.
  fileherd::testing::TempDir dir;
  // The two streams go to separate files, so that a test can demand an empty standard output while
  // it compares the error text exactly.
  const std::string out_file = (dir / "cli_out").string(), err_file = (dir / "cli_err").string();
  std::string cmd = std::string(FILEHERD_BINARY) + " " + args + " >" + out_file + " 2>" + err_file;
  // std::system returns a wait status, not the exit code: a program that exits with 10 gives 2560
  // on Linux. WIFEXITED and WEXITSTATUS turn that back into 10.
  int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, fileherd::testing::read_file(out_file),
          fileherd::testing::read_file(err_file)};
}

// The two literals join to three spaces and one, the four-space indent that a cause has in the
// report. The parser's own text follows directly after it.
const std::string kReportStart =
    "ErrorCode: ParsingArguments. Error: Failed to parse command line arguments\n\nCaused by:\n   "
    " ";

// Asking for help or the version counts as a failed parse: status 10, the text on standard error
// inside the usual error report, and nothing on standard output.
TEST(CliTest, NoArgumentsHelpAndVersionFailWithTheParserText) {
  for (const char* args : {"", "--help", "--version"}) {
    CliRun r = run_fileherd(args);
    EXPECT_EQ(r.status, 10) << args;
    EXPECT_EQ(r.out, "") << args;
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // "begins with". The same idiom serves the prefix checks further down.
    EXPECT_EQ(r.err.rfind(kReportStart, 0), 0u) << args << "\n" << r.err;
  }
  EXPECT_NE(run_fileherd("--help").err.find("--gameFilesEndpoint"), std::string::npos);
  EXPECT_NE(run_fileherd("--version").err.find("1.0"), std::string::npos);
}

// Builds an argument vector as main would receive it, with the program name at index 0, because
// Config::build expects the options to begin at index 1.
std::vector<std::string> args(std::initializer_list<std::string> extra) {
  std::vector<std::string> v{"fileherd"};
  v.insert(v.end(), extra);
  return v;
}

// A command line with several bad values reports just the first one in a fixed order. The third
// case shows it: both the directory and the patch tool are "rel", and the report names
// gameDirectory.
TEST(ConfigTest, ValidationFailuresInOrder) {
  struct Case {
    std::vector<std::string> argv;
    std::string expected_long_form;
  };
  // A refused value is echoed unchanged. For the version of three spaces the expected text
  // therefore ends in four: one that follows the colon and three from the value.
  const Case cases[] = {
      {args({"--gameFilesEndpoint", "game-files", "--gameVersion", "1", "--gameDirectory", "/g",
             "--gameClientVariant", "c", "--patchBinPath", "/p"}),
       "Failed to validate gameFilesEndpoint\n\nCaused by:\n    Invalid gameFilesEndpoint: "
       "game-files"},
      {args({"--gameFilesEndpoint", "https://h/x", "--gameVersion", "   ", "--gameDirectory", "/g",
             "--gameClientVariant", "c", "--patchBinPath", "/p"}),
       "Failed to validate gameVersion\n\nCaused by:\n    Invalid gameVersion:    "},
      {args({"--gameFilesEndpoint", "https://h/x", "--gameVersion", "1", "--gameDirectory", "rel",
             "--gameClientVariant", "c", "--patchBinPath", "rel"}),
       "Failed to validate gameDirectory\n\nCaused by:\n    Invalid gameDirectory: rel"},
      {args({"--gameFilesEndpoint", "https://h/x", "--gameVersion", "1", "--gameDirectory", "/g",
             "--gameClientVariant", "c", "--patchBinPath", "p"}),
       "Failed to validate patchBinPath\n\nCaused by:\n    Invalid patchBinPath: p"},
  };
  for (const auto& c : cases) {
    auto config = Config::build(c.argv);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().code, ErrorCode::ParsingArguments);
    EXPECT_EQ(config.error().error.long_form(), c.expected_long_form);
  }
}

// The value a refused option would need, in words a player can act on: the JSON report's
// "reason" beside the option's name, while the text report keeps its two lines.
TEST(ConfigTest, EachRefusedOptionSaysWhatWouldBeValid) {
  // The option is held without its dashes, because that is how the messages and the "option"
  // detail spell it; the dashes are added where the command line is built.
  struct Case {
    std::string option, value, reason_start;
  };
  const Case cases[] = {
      {"gameFilesEndpoint", "127.0.0.1:23410",
       "an absolute http or https URL such as https://cdn.example.com/game"},
      {"gameVersion", " ", "a version that is not empty or only white space"},
      {"gameDirectory", "games", "an absolute path (beginning with /)"},
      {"gameClientVariant", "../evil", "one file name: not empty, not . or .., without / or \\"},
      {"patchBinPath", "hpatchz", "the absolute path (beginning with /) of the patch tool"},
      {"maxDownloadSpeed", "fast", "a whole number of bytes per second"},
      {"caBundle", "/nonexistent/ca.pem", "a readable PEM file of the CA certificates"},
      {"trustedPublicKey", "RWnot-a-key", "a minisign public key"},
  };
  for (const Case& c : cases) {
    // A command line on which every value is valid. Each case spoils a single option of it, so the
    // order of validation cannot hide the option under test behind another failure.
    std::vector<std::string> argv =
        args({"--gameFilesEndpoint", "https://h/x", "--gameVersion", "1", "--gameDirectory", "/g",
              "--gameClientVariant", "c", "--patchBinPath", "/p"});
    bool replaced = false;
    // Index 0 is the program name, and i + 1 must exist because the value follows its option. For
    // gameVersion the option is found at 3 and the blank value is written to 4.
    for (std::size_t i = 1; i + 1 < argv.size(); ++i)
      if (argv[i] == "--" + c.option) {
        argv[i + 1] = c.value;
        replaced = true;
      }
    // The optional settings (maxDownloadSpeed, caBundle, trustedPublicKey) are not in the valid
    // command line, so they are appended. Appending a required one would give it twice and test
    // something else.
    if (!replaced) argv.insert(argv.end(), {"--" + c.option, c.value});
    auto config = Config::build(argv);
    ASSERT_FALSE(config.ok()) << c.option;
    const Error& error = config.error().error;
    // chain()[0] is the "Failed to validate" message and chain()[1] its cause, which names the
    // option and repeats the value.
    EXPECT_EQ(error.chain()[1].rfind("Invalid " + c.option + ": " + c.value, 0), 0u)
        << error.long_form();
    // Looking details up through a map makes a missing key read as an empty string, so the
    // comparisons below fail with a message instead of the test crashing.
    std::map<std::string, std::string> details;
    for (const Error::Detail& d : error.details()) details[d.key] = d.text;
    EXPECT_EQ(details["option"], c.option);
    EXPECT_EQ(details["reason"].rfind(c.reason_start, 0), 0u)
        << c.option << ": " << details["reason"];
    EXPECT_NE(config.error().json_fields().find(R"("reason": )"), std::string::npos) << c.option;
  }
}

// Parsing comes before validation, both spellings "--name value" and "--name=value" may be mixed,
// and the accepted values are then turned into the paths and addresses the rest of the program
// uses.
TEST(ConfigTest, ParsingRules) {
  // A missing variant fails at parsing even though the endpoint is invalid too.
  auto missing = Config::build(args({"--gameFilesEndpoint", "bad", "--gameVersion", "1",
                                     "--gameDirectory", "rel", "--patchBinPath", "p"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().error.message(), "Failed to parse command line arguments");

  // Everything else here is valid, so the failure comes from "off", which is not one of the level
  // names. It is a parse error, not a validation error, as the message shows.
  auto off =
      Config::build(args({"--gameFilesEndpoint=https://h", "--gameVersion=1", "--gameDirectory=/g",
                          "--gameClientVariant=c", "--patchBinPath=/p", "--logLevel=off"}));
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().error.message(), "Failed to parse command line arguments");

  // The version has a space at both ends on purpose: a version of nothing but white space is
  // refused, but one that merely contains some is kept untrimmed. "DEBUG" shows that the level
  // ignores case.
  auto ok = Config::build(args({"--gameFilesEndpoint=https://h", "--gameVersion", " 2.5.0_a1 ",
                                "--gameDirectory", "/games/q", "--gameClientVariant", "client",
                                "--patchBinPath", "/p", "--logLevel=DEBUG", "--verify"}));
  ASSERT_TRUE(ok.ok()) << ok.error().error.long_form();
  EXPECT_EQ(ok->log_level, platform::log::Level::Debug);
  EXPECT_EQ(ok->game_version, " 2.5.0_a1 ");
  // The install directory is the game directory joined with the variant. The temp directory lies
  // inside it, while the partial directory and the identities file are siblings made by adding a
  // suffix to the same path.
  EXPECT_EQ(ok->install_directory, "/games/q/client");
  EXPECT_EQ(ok->temp_directory, "/games/q/client/temp");
  EXPECT_EQ(ok->partial_directory, "/games/q/client.partial");
  EXPECT_EQ(ok->identities_file, "/games/q/client.identities");
  EXPECT_EQ(pipeline_context(*ok).partial_directory, "/games/q/client.partial");
  // The address is the endpoint, a slash and the raw version. Nothing is trimmed or
  // percent-encoded at this stage, so the two spaces of the version show up in it.
  EXPECT_EQ(pipeline_context(*ok).files_address, "https://h/ 2.5.0_a1 ");
  EXPECT_TRUE(ok->verify);

  auto defaults =
      Config::build(args({"--gameFilesEndpoint=https://h", "--gameVersion=1", "--gameDirectory=/g",
                          "--gameClientVariant=c", "--patchBinPath=/p"}));
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->log_level, platform::log::Level::Info);
  EXPECT_FALSE(defaults->verify);
}

// The command line names its mistakes: an unknown option before anything the parser would say
// (with the option it most likely meant), "--name=" as an empty value, "-h" as help.
TEST(ConfigTest, MistakesAreNamed) {
  const std::vector<std::string> rest = {"--gameFilesEndpoint=https://h", "--gameVersion=1",
                                         "--gameDirectory=/g", "--gameClientVariant=c",
                                         "--patchBinPath=/p"};
  // Puts the extra arguments between the program name and a complete valid set, so a mistake
  // stands first and no missing option can be the reason for the failure.
  auto with = [&rest](std::initializer_list<std::string> extra) {
    std::vector<std::string> v{"fileherd"};
    v.insert(v.end(), extra);
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };
  // The cause is indented by four spaces, and so is each further line of it. The tip line, which
  // begins with two spaces in the parser's text, is therefore expected with six.
  const std::string parse = "Failed to parse command line arguments\n\nCaused by:\n    ";
  struct Case {
    std::vector<std::string> argv;
    std::string expected;  // the long form, or empty for success
  };
  const Case cases[] = {
      // Reported first, even though the variant is then missing too.
      {args({"--gameClientVarient", "demo"}),
       parse + "unexpected argument '--gameClientVarient' found\n      tip: a similar argument "
               "exists: '--gameClientVariant'"},
      {with({"--loglevel=debug"}), parse + "unexpected argument '--loglevel' found\n      tip: a "
                                           "similar argument exists: '--logLevel'"},
      {with({"--gameDir", "/g"}), parse + "unexpected argument '--gameDir' found\n      tip: a "
                                          "similar argument exists: '--gameDirectory'"},
      {with({"--quiet"}), parse + "unexpected argument '--quiet' found"},
      {with({"-x"}), parse + "unexpected argument '-x' found"},
      // A value that looks like an option is still the value of the option before it.
      {args({"--gameVersion", "--notAnOption", "--gameFilesEndpoint=https://h",
             "--gameDirectory=/g", "--gameClientVariant=c", "--patchBinPath=/p"}),
       ""},
      // "--name=" is the empty value, never the next argument.
      {args({"--gameFilesEndpoint=", "--gameVersion=1.0", "--gameDirectory=/g",
             "--gameClientVariant=c", "--patchBinPath=/p"}),
       "Failed to validate gameFilesEndpoint\n\nCaused by:\n    Invalid gameFilesEndpoint: "},
      {args({"--gameFilesEndpoint=https://h", "--gameVersion=", "--gameDirectory=/g",
             "--gameClientVariant=c", "--patchBinPath=/p"}),
       "Failed to validate gameVersion\n\nCaused by:\n    Invalid gameVersion: "},
      {with({"--logLevel="}), parse + "--logLevel:  not in {trace,debug,info,warn,error}"},
      // A value holding "=" keeps everything after the first one.
      {args({"--gameFilesEndpoint=https://h/?a=b", "--gameVersion=1", "--gameDirectory=/g",
             "--gameClientVariant=c", "--patchBinPath=/p"}),
       ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.argv) shown += a + " ";
    auto config = Config::build(c.argv);
    if (c.expected.empty()) {
      // The text after << is evaluated only if the expectation fails, so error() is not called on
      // a configuration that was built successfully. The other success checks rely on the same
      // behaviour.
      EXPECT_TRUE(config.ok()) << shown << config.error().error.long_form();
      continue;
    }
    ASSERT_FALSE(config.ok()) << shown;
    EXPECT_EQ(config.error().code, ErrorCode::ParsingArguments) << shown;
    EXPECT_EQ(config.error().error.long_form(), c.expected) << shown;
  }

  // "-h" is the help request: the same report as "--help", wherever it stands.
  auto help = Config::build(args({"--help"}));
  // All required options are present and valid here, yet the result is still an error: a help
  // request never yields a configuration.
  auto short_help = Config::build(with({"-h"}));
  ASSERT_FALSE(help.ok());
  ASSERT_FALSE(short_help.ok());
  EXPECT_EQ(short_help.error().error.long_form(), help.error().error.long_form());
  EXPECT_NE(help.error().error.long_form().find("--gameFilesEndpoint"), std::string::npos);
}

TEST(ConfigTest, RatesInBytesPerSecondWithBinarySuffixes) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> expected;
  };
  // K, M and G multiply by 2^10, 2^20 and 2^30, so "100K" is 100 * 1024 = 102400. The largest
  // 64-bit number is accepted and the next one is refused rather than wrapped. In the G case the
  // digits alone would fit; it is the multiplication that overflows. A lone suffix, a second
  // letter, a space, a sign or a fraction is refused too.
  const Case cases[] = {
      {"0", 0},
      {"4M", 4u << 20},
      {"4m", 4u << 20},
      {"512", 512},
      {"100K", 102400},
      {"2G", 2ull << 30},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"17179869184G", std::nullopt},  // 2^34 GiB: past 64 bits
      {"", std::nullopt},
      {"M", std::nullopt},
      {"4MB", std::nullopt},
      {"4 M", std::nullopt},
      {"-1", std::nullopt},
      {"1.5M", std::nullopt},
      {"4T", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rate(c.text), c.expected) << c.text;

  const std::vector<std::string> base = {
      "fileherd",           "--gameFilesEndpoint=https://h", "--gameVersion=1",
      "--gameDirectory=/g", "--gameClientVariant=c",         "--patchBinPath=/p"};
  auto with_speed = [&base](std::string speed) {
    std::vector<std::string> v = base;
    v.push_back("--maxDownloadSpeed");
    v.push_back(std::move(speed));
    return v;
  };
  auto none = Config::build(base);
  ASSERT_TRUE(none.ok());
  // No limit is represented by a null throttle, and an explicit "0" below gives the same result.
  // Code that uses the throttle has to allow for null.
  EXPECT_EQ(none->tuning.download_throttle, nullptr);
  auto zero = Config::build(with_speed("0"));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->tuning.download_throttle, nullptr);
  auto limited = Config::build(with_speed("4M"));
  ASSERT_TRUE(limited.ok());
  ASSERT_NE(limited->tuning.download_throttle, nullptr);
  EXPECT_EQ(limited->tuning.download_throttle->bytes_per_second(), 4u << 20);
  // Copies of the configuration share the one limit.
  Config copy = *limited;
  // This compares the pointers, not the rates: two separate throttles of 4 MiB per second would
  // fail here, and together they would let through twice the limit.
  EXPECT_EQ(copy.tuning.download_throttle, limited->tuning.download_throttle);

  // The empty string is refused as well, so an option given without a usable value is not mistaken
  // for "no limit"; that needs "0" or leaving the option out.
  for (std::string bad : {"fast", "", "4X", "-5"}) {
    auto failed = Config::build(with_speed(bad));
    ASSERT_FALSE(failed.ok()) << bad;
    EXPECT_EQ(failed.error().code, ErrorCode::ParsingArguments) << bad;
    EXPECT_EQ(
        failed.error().error.long_form(),
        "Failed to validate maxDownloadSpeed\n\nCaused by:\n    Invalid maxDownloadSpeed: " + bad)
        << bad;
  }
  // The other options are validated first.
  std::vector<std::string> both = with_speed("fast");
  // Index 5 is the patchBinPath entry of base, counting the program name as 0. Reordering base
  // would make this line overwrite a different option. With both values bad, the patch tool must
  // be the one reported.
  both[5] = "--patchBinPath=p";
  auto first = Config::build(both);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().error.message(), "Failed to validate patchBinPath");
}

TEST(ConfigTest, RetryWindowInWholeSecondsOptIn) {
  struct Case {
    std::string_view text;
    std::optional<std::chrono::seconds> expected;
  };
  // The range is 1 to 86400 seconds, which is one day, both ends included. Unlike the download
  // rate, 0 is refused and no suffix is known, so "5m" fails. The last value does not fit in 64
  // bits and must be refused, not wrapped into the range.
  const Case cases[] = {
      {"300", std::chrono::seconds(300)},
      {"1", std::chrono::seconds(1)},
      {"86400", std::chrono::seconds(86400)},
      {"0", std::nullopt},
      {"86401", std::nullopt},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"5m", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_retry_window(c.text), c.expected) << c.text;

  const std::vector<std::string> base = {
      "fileherd",           "--gameFilesEndpoint=https://h", "--gameVersion=1",
      "--gameDirectory=/g", "--gameClientVariant=c",         "--patchBinPath=/p"};
  // Without the option the escalating schedule stays: no window.
  auto none = Config::build(base);
  ASSERT_TRUE(none.ok());
  // Absence is kept as an empty optional all the way from the tuning to the retry rule and the
  // pipeline context, never as a zero duration.
  EXPECT_EQ(none->tuning.retry_window, std::nullopt);
  EXPECT_EQ(retry_rule(none->tuning).window, std::nullopt);
  std::vector<std::string> with = base;
  with.insert(with.end(), {"--retryWindow", "300"});
  auto windowed = Config::build(with);
  ASSERT_TRUE(windowed.ok());
  // The option counts seconds and the rule holds nanoseconds, so 300 must arrive as 300 seconds
  // after the conversion, not as 300 nanoseconds.
  EXPECT_EQ(retry_rule(windowed->tuning).window,
            std::chrono::nanoseconds(std::chrono::seconds(300)));
  EXPECT_EQ(retry_rule(windowed->tuning).cap, std::chrono::nanoseconds(std::chrono::seconds(30)));
  // Both users of the rule get the window: the manifest fetch and every file.
  EXPECT_EQ(fetch_settings(windowed->tuning).retry_window, retry_rule(windowed->tuning).window);
  EXPECT_EQ(pipeline_context(*windowed).retry_window, retry_rule(windowed->tuning).window);
  EXPECT_EQ(pipeline_context(*none).retry_window, std::nullopt);
  for (std::string bad : {"0", "soon", "-1"}) {
    std::vector<std::string> v = base;
    v.insert(v.end(), {"--retryWindow", bad});
    auto failed = Config::build(v);
    ASSERT_FALSE(failed.ok()) << bad;
    EXPECT_EQ(failed.error().code, ErrorCode::ParsingArguments) << bad;
    EXPECT_EQ(failed.error().error.long_form(),
              "Failed to validate retryWindow\n\nCaused by:\n    Invalid retryWindow: " + bad)
        << bad;
  }
}

TEST(ConfigTest, LogFormat) {
  using platform::log::Format;
  struct Case {
    std::vector<std::string> argv;
    Format expected;
  };
  // requested_log_format reads the raw arguments by itself: no case has the required options, and
  // it still answers. The last recognised value wins, so json then text gives Text. An unknown
  // value is passed over, so json then xml stays Json, and a trailing option without a value
  // leaves the default.
  const Case cases[] = {
      {args({}), Format::Text},
      {args({"--logFormat", "json"}), Format::Json},
      {args({"--logFormat=JSON"}), Format::Json},
      {args({"--logFormat", "json", "--logFormat=text"}), Format::Text},
      {args({"--logFormat", "json", "--logFormat=xml"}), Format::Json},
      {args({"--logFormat"}), Format::Text},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.argv) shown += a + " ";
    EXPECT_EQ(requested_log_format(c.argv), c.expected) << shown;
  }
  auto json =
      Config::build(args({"--gameFilesEndpoint=https://h", "--gameVersion=1", "--gameDirectory=/g",
                          "--gameClientVariant=c", "--patchBinPath=/p", "--logFormat", "Json"}));
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->log_format, Format::Json);
  auto xml =
      Config::build(args({"--gameFilesEndpoint=https://h", "--gameVersion=1", "--gameDirectory=/g",
                          "--gameClientVariant=c", "--patchBinPath=/p", "--logFormat", "xml"}));
  // The same "xml" that requested_log_format passes over is an error for the full parser. A
  // failing command line can thus still have a format to be reported in.
  ASSERT_FALSE(xml.ok());
  EXPECT_EQ(xml.error().error.message(), "Failed to parse command line arguments");
}

// A variant names one folder of the game directory; names that would name another place, or
// none, are refused at validation with the other values' form of report.
TEST(ConfigTest, VariantNamesThatAreNotOneOrdinaryNameAreRefused) {
  struct Case {
    std::string variant;
    bool accepted;
  };
  // Only the exact names "." and ".." are refused for their dots, so "..client" and ".hidden"
  // pass. The embedded zero needs the constructor with a length, or the string would end at "a"
  // and be accepted. The bytes c2 85 are the UTF-8 form of the control character U+0085, while the
  // letters of "Quillmère" are fine. "live.partial" is refused because variant "live" keeps its
  // partial directory under that very name.
  const Case cases[] = {
      {"client", true},
      {"live-2.5_beta", true},
      {"..client", true},
      {".hidden", true},
      {"Quillmère", true},
      {std::string(255, 'v'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"../evil", false},
      {"/abs", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"tab\there", false},
      {"line\nbreak", false},
      {"del\x7f", false},
      {"c1\xc2\x85", false},
      {std::string(256, 'v'), false},
      {"live.partial", false},
      {"live.lock", false},
  };
  for (const Case& c : cases) {
    auto config = Config::build(
        args({"--gameFilesEndpoint=https://h", "--gameVersion=1", "--gameDirectory=/g",
              "--gameClientVariant", c.variant, "--patchBinPath=/p"}));
    EXPECT_EQ(config.ok(), c.accepted) << c.variant;
    // The standalone check and the full configuration must give the same answer for each name, so
    // a change to one of them alone shows up here.
    EXPECT_EQ(is_variant_name(c.variant), c.accepted) << c.variant;
    if (config.ok()) {
      // Joining with an absolute path replaces the left side: "/g" joined with "/abs" is "/abs".
      // That is why a variant beginning with a slash has to be refused before this join.
      EXPECT_EQ(config->install_directory, std::filesystem::path("/g") / c.variant);
      continue;
    }
    EXPECT_EQ(config.error().code, ErrorCode::ParsingArguments) << c.variant;
    EXPECT_EQ(config.error().error.chain(),
              (std::vector<std::string>{"Failed to validate gameClientVariant",
                                        "Invalid gameClientVariant: " + c.variant}))
        << c.variant;
  }
  // In the options' order: a bad directory is named first, a bad patch tool after the variant.
  auto both =
      Config::build(args({"--gameFilesEndpoint=https://h", "--gameVersion=1", "--gameDirectory=rel",
                          "--gameClientVariant=..", "--patchBinPath=p"}));
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().error.message(), "Failed to validate gameDirectory");
  auto then =
      Config::build(args({"--gameFilesEndpoint=https://h", "--gameVersion=1", "--gameDirectory=/g",
                          "--gameClientVariant=..", "--patchBinPath=p"}));
  ASSERT_FALSE(then.ok());
  EXPECT_EQ(then.error().error.message(), "Failed to validate gameClientVariant");
}

// The CAs to trust, chosen as curl's command line chooses them.
TEST(ConfigTest, TrustFollowsTheOptionThenCurlsVariables) {
  struct Case {
    std::optional<std::string> option;
    const char *curl_ca_bundle, *ssl_cert_file, *ssl_cert_dir;
    Trust expected;
  };
  // The option beats all variables and leaves the directory empty. Next comes CURL_CA_BUNDLE,
  // again alone. Only without both are SSL_CERT_FILE and SSL_CERT_DIR taken, and those two apply
  // together. A variable set to the empty string counts as unset: in the sixth row the empty first
  // variable lets the file behind it through.
  const Case cases[] = {
      {std::nullopt, nullptr, nullptr, nullptr, {"", ""}},
      {"/opt/ca.pem", "/env/curl.pem", "/env/file.pem", "/env/dir", {"/opt/ca.pem", ""}},
      {std::nullopt, "/env/curl.pem", "/env/file.pem", "/env/dir", {"/env/curl.pem", ""}},
      {std::nullopt, nullptr, "/env/file.pem", "/env/dir", {"/env/file.pem", "/env/dir"}},
      {std::nullopt, nullptr, nullptr, "/env/dir", {"", "/env/dir"}},
      {std::nullopt, "", "/env/file.pem", nullptr, {"/env/file.pem", ""}},
      {std::nullopt, "", "", "", {"", ""}},
  };
  for (const Case& c : cases) {
    // The variables are passed in as pointers, null meaning unset, as getenv returns them. The
    // test can therefore cover every combination without changing its own environment.
    const Trust got = trust_for(c.option, c.curl_ca_bundle, c.ssl_cert_file, c.ssl_cert_dir);
    EXPECT_EQ(got, c.expected) << c.option.value_or("-") << " " << got.ca_bundle << " "
                               << got.ca_path;
  }
}

// "--caBundle" must name a file that can be read: anything else would fail every request later.
TEST(ConfigTest, CaBundleMustBeAReadableFile) {
  fileherd::testing::TempDir dir;
  // A lone header line is not a usable certificate, yet it is accepted below: building the
  // configuration checks that the file can be read, not what it contains.
  fileherd::testing::write_file(dir / "ca.pem", "-----BEGIN CERTIFICATE-----\n");
  auto with_bundle = [](const std::string& bundle) {
    return Config::build(
        args({"--gameFilesEndpoint=https://h", "--gameVersion=1", "--gameDirectory=/g",
              "--gameClientVariant=c", "--patchBinPath=/p", "--caBundle", bundle}));
  };
  auto good = with_bundle((dir / "ca.pem").string());
  ASSERT_TRUE(good.ok()) << good.error().debug();
  EXPECT_EQ(good->tuning.ca_bundle, (dir / "ca.pem").string());
  // A path that does not exist, one that exists but is a directory, and an empty one. The
  // directory matters because a bare existence check would let it pass.
  for (const std::string& bad :
       {(dir / "missing.pem").string(), dir.path().string(), std::string()}) {
    auto config = with_bundle(bad);
    ASSERT_FALSE(config.ok()) << bad;
    EXPECT_EQ(config.error().code, ErrorCode::ParsingArguments);
    EXPECT_EQ(config.error().error.chain(), (std::vector<std::string>{"Failed to validate caBundle",
                                                                      "Invalid caBundle: " + bad}));
  }
}

// Through the real program: the refused variant touches nothing, neither the folder beside the
// game directory nor a lock file there.
TEST(CliTest, EscapingVariantFailsBeforeAnyFileOrLock) {
  fileherd::testing::TempDir dir;
  std::filesystem::create_directories(dir / "games");
  // Every other value passes validation, so the variant alone stops the run. If it were accepted,
  // "../evil" under games would lead to the folder evil beside games, which is where the checks
  // below look.
  CliRun r = run_fileherd(
      "--gameFilesEndpoint http://127.0.0.1:1 --gameVersion 1 --gameDirectory " +
      (dir / "games").string() + " --gameClientVariant ../evil --patchBinPath /bin/true");
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "ErrorCode: ParsingArguments. Error: Failed to validate gameClientVariant\n\nCaused "
            "by:\n    Invalid gameClientVariant: ../evil\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "evil"));
  EXPECT_FALSE(std::filesystem::exists(dir / "evil.lock"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "games"));
}

TEST(CliTest, ShortHelpIsHelp) {
  CliRun help = run_fileherd("--help"), short_help = run_fileherd("-h");
  EXPECT_EQ(short_help.status, 10);
  EXPECT_EQ(short_help.out, "");
  EXPECT_EQ(short_help.err, help.err);
}

}  // namespace
}  // namespace fileherd

namespace fileherd {
namespace {

// The trusted key as its text, its bare key line or its file; anything else is a bad command
// line, reported before any file is touched.
TEST(CliTest, TrustedPublicKeyIsTextOrFileAndMalformedIsStatus10) {
  fileherd::testing::TempDir dir;
  const std::string pub = (dir / "k.pub").string();
  // The test needs the minisign program on the PATH. -W creates the key pair without a password,
  // since a prompt would stall the run. Without the key files nothing below makes sense, hence
  // ASSERT.
  ASSERT_EQ(std::system(("minisign -G -W -p '" + pub + "' -s '" + (dir / "k.key").string() +
                         "' >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string text = fileherd::testing::read_file(pub);
  // A minisign public key file is a comment line followed by the key in base64. The key is 42
  // bytes, 2 for the algorithm, 8 for the key id and 32 for the key itself, and 42 / 3 * 4 = 56
  // characters. Taking exactly 56 leaves out the final newline.
  const std::string line = text.substr(text.find('\n') + 1, 56);
  const std::vector<std::string> base = {
      "fileherd",           "--gameFilesEndpoint=https://h", "--gameVersion=1",
      "--gameDirectory=/g", "--gameClientVariant=c",         "--patchBinPath=/p"};
  // The key is an argument of its own in the vector, so the two-line text of the key file arrives
  // whole, line break included, with no shell to split it.
  auto with_key = [&base](std::string key) {
    std::vector<std::string> v = base;
    v.push_back("--trustedPublicKey");
    v.push_back(std::move(key));
    return v;
  };
  auto none = Config::build(base);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->trusted_public_key);
  std::optional<platform::minisign::PublicKey> first;
  // The path of the file, its complete text and the bare key line. The first one parsed becomes
  // the reference, and the others must give the same key bytes.
  for (const std::string& given : {pub, text, line}) {
    auto config = Config::build(with_key(given));
    ASSERT_TRUE(config.ok()) << given << "\n" << config.error().error.long_form();
    ASSERT_TRUE(config->trusted_public_key) << given;
    if (!first) first = config->trusted_public_key;
    EXPECT_EQ(config->trusted_public_key->key, first->key) << given;
  }
  // An empty value, a key line that lost its first two characters, a path to no file, and a file
  // that exists but holds the secret key instead of the public one.
  for (const std::string& bad :
       {std::string(), line.substr(2), (dir / "missing.pub").string(), (dir / "k.key").string()}) {
    auto failed = Config::build(with_key(bad));
    ASSERT_FALSE(failed.ok()) << bad;
    EXPECT_EQ(failed.error().code, ErrorCode::ParsingArguments) << bad;
    // This option has a third link in its chain, below the cause that repeats the value. The size
    // is asserted first because the next lines index into the chain.
    ASSERT_GE(failed.error().error.chain().size(), 3u) << bad;
    EXPECT_EQ(failed.error().error.chain()[0], "Failed to validate trustedPublicKey") << bad;
    EXPECT_EQ(failed.error().error.chain()[1], "Invalid trustedPublicKey: " + bad) << bad;
  }
  CliRun run = run_fileherd(
      "--gameFilesEndpoint=https://h --gameVersion=1 --gameDirectory=" + (dir / "g").string() +
      " --gameClientVariant=c --patchBinPath=/p --trustedPublicKey=RWbad");
  EXPECT_EQ(run.status, 10);
  // Just the beginning is compared, as the deeper causes follow it. The game directory named on
  // this command line must not have been created by the refused run.
  EXPECT_TRUE(run.err.starts_with(
      "ErrorCode: ParsingArguments. Error: Failed to validate trustedPublicKey\n"))
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "g"));
}

}  // namespace
}  // namespace fileherd
