// The shared immutable text (platform/shared_string).
#include "platform/shared_string.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace fileherd::platform {
namespace {

using namespace std::string_view_literals;

TEST(SharedStringTest, IsOnePointerWide) { static_assert(sizeof(SharedString) == sizeof(void*)); }

TEST(SharedStringTest, CopiesShareTheBytesAndMovesStealThem) {
  SharedString a = std::string("/PackFiles/sound.bin");
  EXPECT_EQ(a.use_count(), 1u);
  SharedString b = a;
  EXPECT_EQ(b.data(), a.data());  // the same bytes, not a copy of them
  EXPECT_EQ(a.use_count(), 2u);
  {
    SharedString c;
    c = b;
    EXPECT_EQ(a.use_count(), 3u);
  }
  EXPECT_EQ(a.use_count(), 2u);

  const char* bytes = a.data();
  SharedString moved = std::move(a);
  EXPECT_EQ(moved.data(), bytes);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
  EXPECT_EQ(moved.use_count(), 2u);

  SharedString& same = b;
  b = same;  // self-assignment keeps the text
  EXPECT_EQ(b, "/PackFiles/sound.bin");
  b = SharedString("other");
  EXPECT_EQ(moved.use_count(), 1u);
  EXPECT_EQ(b, "other");
}

TEST(SharedStringTest, EmptyTextOwnsNothing) {
  for (const SharedString& empty : {SharedString(), SharedString(""), SharedString(std::string()),
                                    SharedString(std::string_view())}) {
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.use_count(), 0u);
    EXPECT_STREQ(empty.c_str(), "");
    EXPECT_EQ(empty, ""sv);
    EXPECT_EQ(empty.str(), "");
  }
}

TEST(SharedStringTest, KeepsEveryByteIncludingNul) {
  const std::string text("a\0b\xff", 4);
  SharedString s = text;
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s.str(), text);
  EXPECT_EQ(std::string_view(s), std::string_view(text));
  EXPECT_NE(s, "a");  // the NUL is a byte of the text, not its end
  EXPECT_EQ(s.c_str()[4], '\0');
}

TEST(SharedStringTest, ComparesAndHashesAsStdStringDoes) {
  const std::vector<std::string> texts = {"", "/a", "/a/b", "/b", "A", std::string("a\0", 2)};
  for (const std::string& x : texts) {
    const SharedString sx = x;
    EXPECT_EQ(std::hash<SharedString>{}(sx), std::hash<std::string>{}(x)) << x;
    for (const std::string& y : texts) {
      const SharedString sy = y;
      EXPECT_EQ(sx == sy, x == y) << x << " " << y;
      EXPECT_EQ(sx <=> sy, x <=> y) << x << " " << y;
      EXPECT_EQ(sx == y, x == y) << x << " " << y;
      EXPECT_EQ(sx == std::string_view(y), x == y) << x << " " << y;
      EXPECT_EQ(sx <=> y, x <=> y) << x << " " << y;
      EXPECT_EQ(y == sx, x == y) << x << " " << y;
      EXPECT_EQ(y < sx, y < x) << x << " " << y;
    }
  }
  EXPECT_TRUE(SharedString("/a") == "/a");
  EXPECT_TRUE("/a" != SharedString("/b"));
  EXPECT_TRUE(SharedString("/a") < "/b");
  EXPECT_EQ(std::optional<SharedString>("OSX"), "OSX"sv);

  std::unordered_set<SharedString> set = {"/a", "/b"};
  EXPECT_EQ(set.count("/a"), 1u);
  EXPECT_EQ(set.count("/c"), 0u);
}

TEST(SharedStringTest, FormatsAndPrintsAsItsBytes) {
  const SharedString s = "/data/x.bin";
  EXPECT_EQ(fmt::format("[{}] [{:>13}]", s, s), "[/data/x.bin] [  /data/x.bin]");
  std::ostringstream out;
  out << s;
  EXPECT_EQ(out.str(), "/data/x.bin");
}

// Copies made and dropped on many threads at once leave the count exact (and, under the tsan
// preset, race-free): the last owner alone frees the bytes.
TEST(SharedStringTest, CopiesOnManyThreadsKeepTheCountExact) {
  const SharedString shared = "/PackFiles/shared.bin";
  constexpr int kThreads = 8, kCopies = 10'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<SharedString> copies;
      for (int i = 0; i < kCopies; ++i) copies.push_back(shared);
      for (const SharedString& copy : copies) {
        if (copy != "/PackFiles/shared.bin") ADD_FAILURE() << copy;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shared.use_count(), 1u);
}

}  // namespace
}  // namespace fileherd::platform
