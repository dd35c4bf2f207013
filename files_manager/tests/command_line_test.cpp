// The command-line front both programs share, and the two programs meeting the same mistakes.
#include "platform/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.hpp"
#include "options.hpp"

namespace fileherd {
namespace {

using platform::command_line::KnownOption;
using platform::command_line::similar_option;

TEST(CommandLineTest, TipNamesTheNearestOptionElseTheOneItBegins) {
  const std::vector<KnownOption> known = {{"--gameVersion", true},       {"--gameDirectory", true},
                                          {"--gameClientVariant", true}, {"--verify", false},
                                          {"--logFormat", true},         {"--logLevel", true}};
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  };
  for (const Case& c : {
           Case{"--gameVersoin", "--gameVersion"},
           Case{"--GAMEVERSION", "--gameVersion"},  // letters compared without case
           Case{"--verfiy", "--verify"},
           Case{"--gameClient", "--gameClientVariant"},  // too far for the distance: its prefix
           Case{"--ver", "--verify"},                    // three letters begin a name
           Case{"--lo", std::nullopt},                   // two do not
           Case{"--log", std::nullopt},                  // two options begin so: ambiguous
           Case{"--logF", "--logFormat"},                // distance 5 > 3, but one option begins so
           Case{"--game", std::nullopt},                 // three options begin so: ambiguous
           Case{"--nothingLikeIt", std::nullopt},
       })
    EXPECT_EQ(similar_option(c.name, known), c.expected) << c.name;
  EXPECT_EQ(platform::command_line::unknown_option_text("--verfiy", known),
            "unexpected argument '--verfiy' found\n  tip: a similar argument exists: '--verify'");
  EXPECT_EQ(platform::command_line::unknown_option_text("--zzz", known),
            "unexpected argument '--zzz' found");
}

TEST(CommandLineTest, LevelAndFormatNames) {
  using platform::log::Format;
  using platform::log::Level;
  const std::vector<std::pair<std::string, Level>> levels = {
      {"trace", Level::Trace}, {"DEBUG", Level::Debug}, {"info", Level::Info},
      {"Warn", Level::Warn},   {"error", Level::Error}, {"other", Level::Info}};
  for (const auto& [name, level] : levels)
    EXPECT_EQ(platform::command_line::level_from_name(name), level) << name;
  EXPECT_EQ(platform::command_line::format_from_name("JSON"), Format::Json);
  EXPECT_EQ(platform::command_line::format_from_name("text"), Format::Text);
  EXPECT_EQ(platform::command_line::format_from_name("xml"), Format::Text);
}

// The cause each program reports for an unknown option.
std::string client_cause(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "fileherd");
  auto config = Config::build(arguments);
  if (config) return "";
  const auto& chain = config.error().error.chain();
  return chain.size() > 1 ? chain[1] : chain.front();
}
std::string publisher_cause(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "fileherd-publish");
  auto line = publish::parse_command_line(arguments);
  if (line) return "";
  const auto& chain = line.error().error.chain();
  return chain.size() > 1 ? chain[1] : chain.front();
}

// Both programs name a mistyped option they share alike: the nearest option, else the one that
// a shortened name begins.
TEST(CommandLineTest, BothProgramsGiveTheSameTipForTheSameTypo) {
  for (const char* typo : {"--gameVersoin", "--logLevl", "--logL", "--logForm", "--trustedP"}) {
    const std::string client = client_cause({typo, "x"});
    EXPECT_EQ(client, publisher_cause({typo, "x"})) << typo;
    EXPECT_NE(client.find("tip: a similar argument exists: '--"), std::string::npos)
        << typo << ": " << client;
  }
  EXPECT_EQ(publisher_cause({"--previous", "1.0"}),
            "unexpected argument '--previous' found\n"
            "  tip: a similar argument exists: '--previousVersion'");
}

}  // namespace
}  // namespace fileherd
