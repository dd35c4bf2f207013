// SHA-256 (platform/sha256) against known values.
#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace fileherd {
namespace {

namespace sha256 = platform::sha256;

// What the system's sha256sum says of `path`.
std::string sha256sum(const std::filesystem::path& path) {
  std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  // The digest is the first 64 characters of the output, so a long path cut off by the buffer does
  // no harm. A command that fails prints nothing here, which gives an empty string and trips the
  // caller's length check.
  char line[128] = {};
  const bool read = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
  if (pipe != nullptr) ::pclose(pipe);
  return read ? std::string(line).substr(0, 64) : std::string();
}

TEST(Sha256, AgreesWithSha256sumInAnyPieces) {
  fileherd::testing::TempDir dir;
  // The fixed seed gives the same bytes on every run.
  std::mt19937 rng(7);
  // SHA-256 works on blocks of 64 bytes, so the sizes sit on both sides of that edge and include
  // the empty input.
  for (std::size_t size : {0u, 1u, 63u, 64u, 65u, 1000u, 300000u}) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const auto path = dir.path() / ("data" + std::to_string(size));
    fileherd::testing::write_file(path, data);
    const std::string expected = sha256sum(path);
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(sha256::to_hex(sha256::of(data)), expected) << size;
    sha256::Hasher pieces;
    // Pieces of 4097 bytes do not line up with the blocks, so the hasher must carry a remainder
    // between updates. Size 0 makes no update at all and still has to finish properly.
    for (std::size_t at = 0; at < size; at += 4097)
      pieces.update(std::string_view(data).substr(at, 4097));
    EXPECT_EQ(sha256::to_hex(pieces.finish()), expected) << size;
    EXPECT_EQ(sha256::from_hex(expected), sha256::of(data)) << size;
  }
}

TEST(Sha256, OnlyLowerCaseHexOfTheRightLengthIsADigest) {
  const std::string good(64, 'a');
  EXPECT_TRUE(sha256::from_hex(good));
  // One digit short, one too many, upper case, a letter beyond f, and nothing at all.
  for (const std::string& bad :
       std::vector<std::string>{std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                std::string(63, 'a') + "g", ""})
    EXPECT_FALSE(sha256::from_hex(bad)) << bad;
}

}  // namespace
}  // namespace fileherd
