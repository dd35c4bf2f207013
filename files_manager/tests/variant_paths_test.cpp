// The variant's names and places (client/variant_paths) and the lock's refusals.
#include "variant_paths.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config.hpp"
#include "game.hpp"
#include "test_support.hpp"

namespace fileherd {
namespace {

// Every path built from a variant stays one entry of the game directory, or is not built.
TEST(VariantPathsTest, OnlyANameOfItsOwnBecomesAPath) {
  struct Case {
    std::string variant;
    bool valid;
  };
  for (const Case& c : {
           Case{"live", true},
           Case{"ptr-2.5 (test)", true},
           Case{"caf\xC3\xA9", true},
           Case{std::string(255, 'v'), true},
           Case{std::string(256, 'v'), false},
           Case{"", false},
           Case{".", false},
           Case{"..", false},
           Case{"../x", false},
           Case{"/abs", false},
           Case{"a/b", false},
           Case{"a\\b", false},
           Case{std::string("a\0b", 3), false},
           Case{"tab\there", false},
           Case{"del\x7F", false},
           Case{"c1\xC2\x85", false},
           // Places of the game directory that are another variant's or the manifest's.
           Case{"live.partial", false},
           Case{"live.lock", false},
           Case{"live.PARTIAL", false},
           Case{"Live.Lock", false},
           Case{"live.identities", false},
           Case{".partial", false},
           Case{short_name_of(std::string(250, 'a')) + ".lock", false},
           Case{"manifest.json", false},
           Case{"Manifest.JSON", false},
           Case{"manifest.json.lock", false},
           Case{".manifest.json.123.0.0000abcd.tmp", false},
           Case{"live.partial.old", true},
           Case{"live.locker", true},
           Case{"lock", true},
           Case{"partial", true},
           Case{"manifest.json.old", true},
           Case{"manifest", true},
       }) {
    EXPECT_EQ(is_variant_name(c.variant), c.valid) << c.variant;
    const auto path = variant_path("/games", c.variant, kPartialFolderSuffix);
    ASSERT_EQ(path.has_value(), c.valid) << c.variant;
    if (path) {
      EXPECT_EQ(path->parent_path(), "/games") << c.variant;
      EXPECT_LE(path->filename().native().size(), 255u) << c.variant;
    }
  }
  EXPECT_EQ(variant_path("/games", "live", kLockSuffix), "/games/live.lock");
  EXPECT_EQ(variant_path("/games", "live"), "/games/live");
  // Too long with its suffix: a hash of the variant, distinct for distinct variants.
  const auto a = variant_path("/games", std::string(250, 'a'), kPartialFolderSuffix);
  const auto b = variant_path("/games", std::string(250, 'b'), kPartialFolderSuffix);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->filename(), short_name_of(std::string(250, 'a')) + ".partial");
}

// The five places of a variant are made together, or not at all; a name too long for its
// suffixes gives lock, partial folder and side file the same hashed stem.
TEST(VariantPathsTest, PlacesOfAVariant) {
  EXPECT_FALSE(variant_places("/games", "../x"));
  const auto live = variant_places("/games", "live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->install, "/games/live");
  EXPECT_EQ(live->temp, "/games/live/temp");
  EXPECT_EQ(live->lock, "/games/live.lock");
  EXPECT_EQ(live->partial, "/games/live.partial");
  EXPECT_EQ(live->identities, "/games/live.identities");
  const std::string long_name(252, 'v');
  const auto longer = variant_places("/games", long_name);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->install, "/games/" + long_name);
  EXPECT_EQ(longer->lock, "/games/" + short_name_of(long_name) + ".lock");
  EXPECT_EQ(longer->partial, "/games/" + short_name_of(long_name) + ".partial");
  EXPECT_EQ(longer->identities, "/games/" + short_name_of(long_name) + ".identities");
}

// The lock refuses a variant that is no name of its own, as the command line does, and creates
// nothing for it.
TEST(VariantPathsTest, TheLockIsNeverTakenForAVariantOutsideTheGameDirectory) {
  testing::TempDir tmp;
  Config config;
  config.game_directory = (tmp / "games").string();
  for (const char* variant : {"../x", "", "..", "a/b", "x.partial", "x.lock"}) {
    config.game_client_variant = variant;
    auto lock =
        VariantLock::acquire(config.game_directory, config.game_client_variant, config.verify);
    ASSERT_FALSE(lock) << variant;
    EXPECT_EQ(lock.error().code, ErrorCode::ParsingArguments) << variant;
    EXPECT_EQ(lock.error().error.message(), invalid_variant_message(variant)) << variant;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "games"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "x.lock"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "games/x.partial.lock"));
}

}  // namespace
}  // namespace fileherd
