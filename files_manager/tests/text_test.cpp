#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace fileherd::platform::text {
namespace {

TEST(TextTest, DebugForm) {
  struct Case {
    std::string input, expected;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l\nr\rt\t", "\"l\\nr\\rt\\t\""},
      {std::string("n\0x", 3), "\"n\\0x\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable non-ASCII stays
      {"e\xcc\x81", "\"e\\u{301}\""},      // grapheme extender escaped
      {"\xe2\x80\x8b", "\"\\u{200b}\""},   // zero-width space (format)
      {"\xc2\xa0", "\"\\u{a0}\""},         // no-break space (separator)
      {"bad\xff", "\"bad\\xFF\""},         // invalid UTF-8 byte
      {"it's", "\"it's\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug(c.input), c.expected) << c.input;
  EXPECT_EQ(debug(std::filesystem::path("/games/q/x.bin")), "\"/games/q/x.bin\"");
}

TEST(TextTest, Durations) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string_view expected;
  };
  const Case cases[] = {
      {seconds(2), "2s"},
      {milliseconds(12500), "12.5s"},
      {nanoseconds(3000201000), "3.000201s"},
      {nanoseconds(850123000), "850.123ms"},
      {nanoseconds(12500), "12.5\u00b5s"},
      {nanoseconds(950), "950ns"},
      {nanoseconds(0), "0ns"},
      {milliseconds(250), "250ms"},
      {milliseconds(1500), "1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration(c.d), c.expected) << c.d.count();
}

TEST(TextTest, FixedTwoDigitsRoundHalfToEvenOnTheBinaryValue) {
  EXPECT_EQ(fixed2(25.0), "25.00");
  EXPECT_EQ(fixed2(100.0), "100.00");
  EXPECT_EQ(fixed2(0.125), "0.12");  // exactly representable tie → even
  EXPECT_EQ(fixed2(0.375), "0.38");
  EXPECT_EQ(fixed2(2.675), "2.67");  // binary value is below the tie
  EXPECT_EQ(fixed2(45.0), "45.00");
}

TEST(TextTest, UnicodeWhitespaceTrim) {
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  EXPECT_EQ(trim_unicode_whitespace(" 1.0 "), "1.0");
  EXPECT_EQ(trim_unicode_whitespace("\xe3\x80\x80"
                                    "1.0\xc2\xa0"),
            "1.0");  // ideographic space, NBSP
}

}  // namespace
}  // namespace fileherd::platform::text
