// The debug form and action names of a record (records/game_file).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "file.hpp"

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

}  // namespace
}  // namespace fileherd
