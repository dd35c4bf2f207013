// The debug, duration and number forms (platform/text).
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace fileherd::platform::text {
namespace {

// A decoder written out by hand from the Unicode tables of well-formed byte sequences (table 3-7)
// and the "maximal subpart" rule: the reference the ICU-based functions are held to.
std::size_t reference_sequence(std::string_view s, std::size_t& maximal_subpart) {
  // Plain char may be signed, so bytes are compared as unsigned values; otherwise 0xC3 could count
  // as negative and pass the ASCII test below.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  // Needs a non-empty view: reference_decode loops only while bytes remain, and the random test
  // skips empty strings.
  const std::uint8_t lead = byte(0);
  // Stays 1 when the lead or second byte is rejected, so a caller that skips this many bytes
  // always moves forward.
  maximal_subpart = 1;
  if (lead < 0x80) return 1;
  std::size_t need;
  // Range allowed for the second byte; four leads narrow it below, and later bytes use the full
  // 0x80 to 0xBF.
  std::uint8_t low = 0x80, high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; like lone
  // continuation bytes, they end in the final else.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    // E0 9F 80 would decode to U+07C0, which fits in two bytes, so the second byte must be at
    // least A0.
    if (lead == 0xE0) low = 0xA0;
    // ED A0 80 would be U+D800, the first surrogate.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    // A smaller second byte would encode a value below U+10000, which fits in three bytes.
    if (lead == 0xF0) low = 0x90;
    // F4 90 80 80 would be U+110000, one past the last code point.
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    // Truncated input fails here with the accepted bytes already counted: F0 9F 98 leaves
    // maximal_subpart at 3, hence a single replacement character.
    if (i >= s.size()) return 0;
    const std::uint8_t lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (byte(i) < lo || byte(i) > hi) return 0;
    // Counted only after the byte passes, so the offending byte is not consumed: E2 82 x gives 2,
    // and x is decoded afresh.
    maximal_subpart = i + 1;
  }
  return need;
}

// Empty input keeps these defaults: valid, with nothing replaced.
struct Reference {
  bool valid = true;
  std::string replaced;
};

Reference reference_decode(std::string_view s) {
  Reference out;
  while (!s.empty()) {
    std::size_t subpart = 0;
    const std::size_t n = reference_sequence(s, subpart);
    if (n > 0) {
      out.replaced.append(s.substr(0, n));
      s.remove_prefix(n);
    } else {
      out.valid = false;
      // U+FFFD in UTF-8, once for each maximal subpart rather than for each bad byte.
      out.replaced.append("\xEF\xBF\xBD");
      s.remove_prefix(subpart);
    }
  }
  return out;
}

TEST(TextTest, Utf8CasesAtTheEdgesOfTheTables) {
  struct Case {
    std::string input;
    bool valid;
    std::string replaced;
  };
  const std::string r = "\xEF\xBF\xBD";
  // In E0 9F 80 the second byte is refused, so E0 is replaced alone, then 9F and 80 each fail as
  // leads: three replacements.
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii text \xC3\xA9 \xF0\x9F\x98\x80", true,
       "plain ascii text \xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xC0\x80", false, r + r},                                       // overlong: two lone bytes
      {"\xE0\x9F\x80", false, r + r + r},                               // overlong three-byte form
      {"\xED\xA0\x80", false, r + r + r},                               // a surrogate
      {"abcdefgh\xF4\x90\x80\x80", false, "abcdefgh" + r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", false, r},  // truncated: one maximal subpart
      {"\xE2\x82x", false, r + "x"},
      {"\xFF\xFE", false, r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << debug(c.input);
    EXPECT_EQ(to_valid_utf8(c.input), c.replaced) << debug(c.input);
  }
  // Only the first sequence is measured, so the trailing x does not count; 0 stands for both a
  // malformed start and an empty view.
  EXPECT_EQ(utf8_sequence_length("\xF0\x9F\x98\x80x"), 4u);
  EXPECT_EQ(utf8_sequence_length("\xC3\xA9"), 2u);
  EXPECT_EQ(utf8_sequence_length("a"), 1u);
  EXPECT_EQ(utf8_sequence_length("\xF0\x9F\x98"), 0u);
  EXPECT_EQ(utf8_sequence_length(""), 0u);
}

TEST(TextTest, Utf8AgreesWithTheReferenceDecoderOnRandomInput) {
  // The fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 random(20261221);
  // Bytes drawn mostly from the interesting range, so most strings hold near-valid sequences.
  const std::uint8_t alphabet[] = {'a',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                   0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
  std::uniform_int_distribution<std::size_t> length(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    // The length is drawn once, in the initializer, and may be 0.
    for (std::size_t i = length(random); i > 0; --i)
      input.push_back(static_cast<char>(alphabet[pick(random)]));
    const Reference expected = reference_decode(input);
    ASSERT_EQ(is_valid_utf8(input), expected.valid) << debug(input);
    ASSERT_EQ(to_valid_utf8(input), expected.replaced) << debug(input);
    std::size_t subpart = 0;
    if (!input.empty()) {
      ASSERT_EQ(utf8_sequence_length(input), reference_sequence(input, subpart)) << debug(input);
    }
  }
}

TEST(TextTest, DebugForm) {
  struct Case {
    std::string input, expected;
  };
  // The NUL case passes its length explicitly, since construction from the bare literal would stop
  // at the NUL.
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
  // The unit is the largest that gives at least 1, and trailing zeros of the fraction are dropped:
  // 3000201000 ns becomes 3.000201s.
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
  // 0.375 is also an exact tie, and here the even digit lies upwards.
  EXPECT_EQ(fixed2(0.375), "0.38");
  EXPECT_EQ(fixed2(2.675), "2.67");  // binary value is below the tie
  EXPECT_EQ(fixed2(45.0), "45.00");
}

TEST(TextTest, UnicodeWhitespaceTrim) {
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  EXPECT_EQ(trim_unicode_whitespace(" 1.0 "), "1.0");
  // The literal is split because a hex escape takes every hex digit that follows, so the 1 would
  // join \x80.
  EXPECT_EQ(trim_unicode_whitespace("\xe3\x80\x80"
                                    "1.0\xc2\xa0"),
            "1.0");  // ideographic space, NBSP
}

TEST(TextTest, CaselessEditDistanceOfOptionNames) {
  struct Case {
    std::string_view a, b;
    std::size_t expected;
  };
  // Case is ignored before counting, so the first pair costs 0. After the shared --log, level and
  // format have no letter in common: five substitutions and one insertion give 6.
  for (auto [a, b, expected] :
       {Case{"--gameClientVariant", "--gameclientvariant", 0},
        Case{"--gameClientVarient", "--gameClientVariant", 1}, Case{"--verfy", "--verify", 1},
        Case{"", "--verify", 8}, Case{"--logLevel", "--logFormat", 6}})
    EXPECT_EQ(caseless_edit_distance(a, b), expected) << a << " ~ " << b;
  EXPECT_EQ(ascii_lower("GameÄ"), "gameÄ");  // only ASCII letters change
}

}  // namespace
}  // namespace fileherd::platform::text
