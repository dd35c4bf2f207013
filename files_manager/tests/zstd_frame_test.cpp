// Zstandard frames from one context kept for many of them: the same bytes as a fresh context
// makes, whatever came before, and the zstd tool reads each back.
#include "platform/zstd_frame.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "test_support.hpp"

namespace fileherd::platform::zstd_frame {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ZstdFrame, AKeptContextMakesTheSameFramesAsAFreshOne) {
  std::mt19937 rng(9);
  std::string noise(20000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string text;
  while (text.size() < 50000) text += "chunk " + std::to_string(rng() % 300) + " of the herd\n";
  struct Case {
    const char* what;
    std::string data;
    int level;
  };
  // In an order where each frame follows one of another size, content and level.
  const std::vector<Case> cases = {
      {"text at 19", text, 19},       {"noise at 1", noise, 1}, {"empty at 3", "", 3},
      {"noise at 19", noise, 19},     {"text at 1", text, 1},   {"short text at 19", "herd", 19},
      {"text again at 19", text, 19},
  };
  testing::TempDir dir;
  Compressor kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string frame = kept.compress(bytes_of(c.data), c.level);
    EXPECT_TRUE(frame == compress(bytes_of(c.data), c.level));
    auto back = decompress(frame, c.data.size());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(*back == c.data);
    testing::write_file(dir / "frame.zst", frame);
    auto tool = process::run("/usr/bin/zstd", {"-d", "-q", "-c", (dir / "frame.zst").string()});
    ASSERT_TRUE(tool.ok());
    EXPECT_TRUE(tool->success()) << tool->standard_error;
    EXPECT_TRUE(tool->standard_output == c.data);
  }
}

}  // namespace
}  // namespace fileherd::platform::zstd_frame
