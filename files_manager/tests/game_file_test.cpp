// The debug form and action names of a record (records/game_file).
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "file.hpp"
#include "platform/sha256.hpp"

namespace fileherd {
namespace {

GameFile record(Action action, std::string path, std::string destination) {
  GameFile f;
  f.action = action;
  f.path = path;
  f.destination = destination;
  return f;
}

TEST(GameFileDebugTest, TextForm) {
  GameFile plain = record(Action::Install, "/a", "/a");
  plain.uncompressed_crc32 = 17;
  EXPECT_EQ(
      plain.debug(),
      "GameFile { action: Install, path: \"/a\", destination: \"/a\", uncompress: false, "
      "uncompressed_crc32: Some(17), uncompressed_size: None, os: None, compressed_crc32: None, "
      "compressed_size: None, target: None }");

  GameFile patch = record(Action::Patch, "/p/a \"b\".diff.zip", "/a\\b\n");
  patch.uncompress = true;
  patch.uncompressed_size = -1;
  patch.os = "OSX";
  patch.compressed_crc32 = 4294967295;
  patch.compressed_size = 0;
  patch.target = std::make_shared<const GameFile>(plain);
  EXPECT_EQ(
      patch.debug(),
      "GameFile { action: Patch, path: \"/p/a \\\"b\\\".diff.zip\", destination: \"/a\\\\b\\n\", "
      "uncompress: true, uncompressed_crc32: None, uncompressed_size: Some(-1), os: Some(\"OSX\"), "
      "compressed_crc32: Some(4294967295), compressed_size: Some(0), target: Some(" +
          plain.debug() + ") }");
}

TEST(GameFileDebugTest, ActionNames) {
  struct Case {
    Action action;
    std::string_view name, json;
  };
  for (auto [action, name, json] :
       {Case{Action::Install, "Install", "install"}, Case{Action::Nochange, "Nochange", "nochange"},
        Case{Action::Patch, "Patch", "patch"}, Case{Action::Delete, "Delete", "delete"}}) {
    EXPECT_EQ(action_name(action), name);
    EXPECT_EQ(action_json(action), json);
  }
}

// A SHA-256 field is held as its 32 bytes: what reads as one spells it again digit for digit, and
// only the 64 lower-case digits are one.
TEST(GameFileSha256Test, HeldAsItsBytesAndSpelledAsRead) {
  const std::string hex = platform::sha256::to_hex(platform::sha256::of("a game file"));
  const auto field = records::Sha256Text::parse(hex);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->hex(), hex);
  EXPECT_EQ(**field, hex);
  EXPECT_TRUE(*field == hex);
  EXPECT_TRUE(*field == platform::sha256::of("a game file"));
  std::string other = hex;
  other[63] = other[63] == '0' ? '1' : '0';
  EXPECT_FALSE(*field == other);
  EXPECT_FALSE(*field == platform::sha256::of("another file"));

  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad :
       {upper, hex.substr(0, 63), hex + "0", std::string(63, '0') + "g", std::string(64, ' '),
        std::string(63, 'a') + '\0', std::string()}) {
    EXPECT_FALSE(records::Sha256Text::parse(bad)) << bad;
    EXPECT_FALSE(*field == bad) << bad;
  }
  // Absent reads as an empty optional would: equal to nothing, spelled as nothing.
  const records::Sha256Text absent;
  EXPECT_FALSE(absent);
  EXPECT_EQ(absent.hex(), "");
  EXPECT_FALSE(absent == hex);
  EXPECT_FALSE(absent == records::Sha256Text::Digest{});
  // Set from a program's own text: the empty text is absent, anything but the digits a mistake.
  GameFile file;
  file.uncompressed_sha256 = hex;
  EXPECT_EQ(file.uncompressed_sha256.hex(), hex);
  file.uncompressed_sha256 = std::string();
  EXPECT_FALSE(file.uncompressed_sha256);
  EXPECT_THROW(file.uncompressed_sha256 = upper, std::invalid_argument);
}

}  // namespace
}  // namespace fileherd
