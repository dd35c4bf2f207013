// The JSON pull reader with its record rules, and the writer of the indented form.
#include "platform/json.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/text.hpp"

namespace fileherd::platform::json {
namespace {

// The value of a literal that has the JSON number grammar already.
double parse_real(std::string_view literal) {
#if defined(__cpp_lib_to_chars)
  double value = 0;
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // Over- or underflow; strtod below tells which (only this rare path pays for the copy).
  if (r.ec != std::errc::result_out_of_range) return value;
#endif
  // libc++ 16 has no floating-point from_chars. strtod reads the same grammar: the program
  // never leaves the "C" locale, so the decimal point is '.'.
  char small[64];
  // The literal is a view with no terminating NUL, which strtod needs, so it is copied first. The
  // strict comparison keeps one byte for the NUL: 63 characters fit here, 64 take the heap copy
  // below.
  if (literal.size() < sizeof small) {
    std::memcpy(small, literal.data(), literal.size());
    small[literal.size()] = '\0';
    return std::strtod(small, nullptr);
  }
  return std::strtod(std::string(literal).c_str(), nullptr);
}

// 2^63 is one more than the largest int64, so parse_number accepts a negative number up to this
// magnitude and a positive one up to this minus 1.
constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|

// Bytes that end the fast scan of a string body: the quote, the backslash, control characters
// and the start of a multi-byte sequence (validated separately).
constexpr std::array<bool, 256> kStringSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Bytes the writer escapes.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_whitespace(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends one code point in its shortest UTF-8 form; 0xE9 becomes the bytes C3 A9. It does not
// check for surrogates: parse_escape rejects or combines them before calling.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Carries `line` (1-based) and `start_of_line` over the line breaks of text[from, to).
void count_lines(std::string_view text, std::size_t from, std::size_t to, std::size_t& line,
                 std::size_t& start_of_line) {
  const char* const begin = text.data();
  const char* const end = begin + to;
  // The search resumes one byte past each hit. When the break is the last byte of the range, the
  // remaining length is 0 and memchr ends the loop.
  for (const char* p = begin + from;
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) !=
       nullptr;
       ++p) {
    ++line;
    // Measured from the start of the whole text, not from `from`, so a column is a plain
    // subtraction even when counting resumes midway.
    start_of_line = static_cast<std::size_t>(p - begin) + 1;
  }
}

}  // namespace

Position position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t start_of_line = 0;
  count_lines(text, 0, offset, line, start_of_line);
  return Position{line, offset - start_of_line};
}

std::string ParseError::text() const {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

// Fixed notation without an exponent, so 1e3 gives "1000.0"; the added ".0" keeps a whole value
// recognisable as floating point. The buffer holds the longest such text, a few hundred characters
// for the extremes of double.
std::string float_text(double value) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (std::isfinite(value) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

// ---------------------------------------------------------------------------------------------
// Reader

void Reader::fail_at(std::string message, std::size_t offset) {
  // The first error wins. Callers may therefore keep unwinding through methods that fail again
  // without losing the original message and position.
  if (error_) return;
  // As position_of, counting on from what was counted before the text was handed back.
  offset = std::min(offset, text_.size());
  // Counting starts at the saved line state because the bytes before forgotten_ have been handed
  // to release_ and must not be read again.
  std::size_t line = forgotten_line_;
  std::size_t start_of_line = forgotten_line_start_;
  count_lines(text_, std::min(forgotten_, offset), offset, line, start_of_line);
  error_ = ParseError{std::move(message), Position{line, offset - start_of_line}};
}

// Registers the callback that passed() calls with the current offset once at least `period` bytes
// have been passed since the last call.
void Reader::release_passed_text(std::size_t period, std::function<void(std::size_t)> release) {
  release_period_ = period;
  release_ = std::move(release);
}

void Reader::passed() {
  if (!release_ || pos_ - forgotten_ < release_period_) return;
  // The line breaks have to be counted before release_ runs, since fail_at later relies on these
  // totals instead of the released bytes.
  count_lines(text_, forgotten_, pos_, forgotten_line_, forgotten_line_start_);
  forgotten_ = pos_;
  release_(pos_);
}

void Reader::fail(std::string message) { fail_at(std::move(message), pos_); }

// Reports a byte that was looked at but not consumed, as if it had been: for "[1 x" with pos_ at
// 3, the error is at column 4, the x itself. Code that has already stepped over the bad byte uses
// fail() instead, which gives the same column.
void Reader::fail_peek(std::string message) {
  fail_at(std::move(message), std::min(pos_ + 1, text_.size()));
}

void Reader::read_growing_text(std::function<std::string_view()> more) { more_ = std::move(more); }

// Asks the callback for the text as it stands now. A view that is no longer than the current one
// counts as the end of input; a longer one replaces text_, while pos_ and all other offsets stay
// valid.
bool Reader::grow() {
  if (!more_) return false;
  const std::string_view now = more_();
  if (now.size() <= text_.size()) return false;
  text_ = now;
  return true;
}

void Reader::skip_whitespace() {
  while (!at_end() && is_whitespace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

// Gives the next significant byte without consuming it. kEnd stands for both the end of the text
// and an earlier error; fail_at ignores a second report, so callers need not tell the two apart.
// The cast keeps bytes from 0x80 up non-negative.
int Reader::peek() {
  if (error_) return kEnd;
  skip_whitespace();
  return at_end() ? kEnd : static_cast<unsigned char>(text_[pos_]);
}

// Consumes the opening bracket and pushes a "no member yet" mark on first_. depth_ and first_ move
// together here and in end_object and end_array. The depth limit also bounds the recursion of
// skip_value, so deeply nested input yields an error and not a stack overflow.
bool Reader::enter() {
  if (depth_ + 1 >= kMaxDepth) {
    fail_peek("recursion limit exceeded");
    return false;
  }
  ++depth_;
  ++pos_;
  first_.push_back(true);
  return true;
}

bool Reader::begin_object() {
  if (error_) return false;
  if (peek() != '{') {
    invalid_type("a map");
    return false;
  }
  return enter();
}

bool Reader::begin_array() {
  if (error_) return false;
  if (peek() != '[') {
    invalid_type("a sequence");
    return false;
  }
  return enter();
}

// Yields the next key, or nothing both at the closing brace, which stays unread, and on an error;
// the end_object call that follows tells them apart. The caller then calls colon() and reads
// exactly one value. A key containing an escape lies in scratch_, so it must be copied if it is
// needed after another escaped string is read.
std::optional<std::string_view> Reader::next_key() {
  if (error_) return std::nullopt;
  skip_whitespace();
  if (at_end()) {
    fail_peek("EOF while parsing an object");
    return std::nullopt;
  }
  char c = text_[pos_];
  if (c == '}') return std::nullopt;
  if (!first_.back()) {
    if (c != ',') {
      fail_peek("expected `,` or `}`");
      return std::nullopt;
    }
    ++pos_;
    skip_whitespace();
  }
  first_.back() = false;
  if (at_end()) {
    fail_peek("EOF while parsing a value");
    return std::nullopt;
  }
  c = text_[pos_];
  if (c == '"') {
    ++pos_;
    std::string_view key;
    if (!parse_string(key)) return std::nullopt;
    return key;
  }
  // A closing brace can only be seen here after a comma, as in {"a":1,}, because the check above
  // has already returned for one that comes directly.
  fail_peek(c == '}' ? "trailing comma" : "key must be a string");
  return std::nullopt;
}

bool Reader::colon() {
  if (error_) return false;
  skip_whitespace();
  if (at_end()) {
    fail_peek("EOF while parsing an object");
    return false;
  }
  if (text_[pos_] != ':') {
    fail_peek("expected `:`");
    return false;
  }
  ++pos_;
  return true;
}

// Expects the closing brace next, as it is once next_key has returned nothing. With members still
// unread it fails, which also makes it report false after an error in next_key.
bool Reader::end_object() {
  if (error_) return false;
  skip_whitespace();
  if (at_end()) {
    fail_peek("EOF while parsing an object");
    return false;
  }
  const char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    first_.pop_back();
    return true;
  }
  fail_peek(c == ',' ? "trailing comma" : "trailing characters");
  return false;
}

// Steps over the separating comma and reports whether an element follows. It consumes neither the
// element nor the closing bracket: the caller must read one value before calling again and finish
// with end_array.
bool Reader::next_element() {
  if (error_) return false;
  skip_whitespace();
  if (at_end()) {
    fail_peek("EOF while parsing a list");
    return false;
  }
  if (text_[pos_] == ']') return false;
  if (!first_.back()) {
    if (text_[pos_] != ',') {
      fail_peek("expected `,` or `]`");
      return false;
    }
    ++pos_;
    skip_whitespace();
  }
  first_.back() = false;
  if (at_end()) {
    fail_peek("EOF while parsing a value");
    return false;
  }
  if (text_[pos_] == ']') {
    fail_peek("trailing comma");
    return false;
  }
  return true;
}

bool Reader::end_array() {
  if (error_) return false;
  skip_whitespace();
  if (at_end()) {
    fail_peek("EOF while parsing a list");
    return false;
  }
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    first_.pop_back();
    return true;
  }
  // Looks beyond the comma to choose the message: "[1,]" has a trailing comma, while "[1,2]" left
  // after its first element has trailing characters.
  if (c == ',') {
    ++pos_;
    skip_whitespace();
    fail_peek(!at_end() && text_[pos_] == ']' ? "trailing comma" : "trailing characters");
    return false;
  }
  fail_peek("trailing characters");
  return false;
}

// Raises a caller's own error about the object as a whole. If the closing brace is next, it is
// consumed first, so that the position falls on the brace.
void Reader::fail_in_object(std::string message) {
  if (error_) return;
  skip_whitespace();
  if (!at_end() && text_[pos_] == '}') ++pos_;
  fail(std::move(message));
}

// The counterpart for arrays; when more elements follow, the comma and the space after it are
// passed, so the position is just before the next element.
void Reader::fail_in_array(std::string message) {
  if (error_) return;
  skip_whitespace();
  if (!at_end() && text_[pos_] == ']') {
    ++pos_;
  } else if (!at_end() && text_[pos_] == ',') {
    ++pos_;
    skip_whitespace();
  }
  fail(std::move(message));
}

// Matches the rest of a literal whose first letter the caller has consumed. The mismatching byte
// is consumed too, so "nul}" fails at column 4.
bool Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) {
      fail("EOF while parsing a value");
      return false;
    }
    if (text_[pos_++] != expected) {
      fail("expected ident");
      return false;
    }
  }
  return true;
}

// Reads exactly four hex digits of either case, so "00e9" gives 233.
bool Reader::parse_hex4(std::uint16_t& out) {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) {
      fail("EOF while parsing a string");
      return false;
    }
    const int h = hex_value(static_cast<unsigned char>(text_[pos_++]));
    if (h < 0) {
      fail("invalid escape");
      return false;
    }
    value = value * 16 + static_cast<unsigned>(h);
  }
  out = static_cast<std::uint16_t>(value);
  return true;
}

// After the backslash. Appends the decoded character to scratch_.
bool Reader::parse_escape() {
  if (at_end()) {
    fail("EOF while parsing a string");
    return false;
  }
  const char c = text_[pos_++];
  switch (c) {
    case '"':
      scratch_ += '"';
      return true;
    case '\\':
      scratch_ += '\\';
      return true;
    case '/':
      scratch_ += '/';
      return true;
    case 'b':
      scratch_ += '\b';
      return true;
    case 'f':
      scratch_ += '\f';
      return true;
    case 'n':
      scratch_ += '\n';
      return true;
    case 'r':
      scratch_ += '\r';
      return true;
    case 't':
      scratch_ += '\t';
      return true;
    case 'u':
      break;
    default:
      fail("invalid escape");
      return false;
  }
  std::uint16_t first;
  if (!parse_hex4(first)) return false;
  // A low surrogate is only valid as the second half of a pair, so one that comes first has no
  // character to stand for.
  if (first >= 0xDC00 && first <= 0xDFFF) {
    fail("lone leading surrogate in hex escape");
    return false;
  }
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(scratch_, first);
    return true;
  }
  for (char expected : {'\\', 'u'}) {
    if (at_end()) {
      fail("EOF while parsing a string");
      return false;
    }
    if (text_[pos_++] != expected) {
      fail("unexpected end of hex escape");
      return false;
    }
  }
  std::uint16_t second;
  if (!parse_hex4(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) {
    fail("lone leading surrogate in hex escape");
    return false;
  }
  append_utf8(scratch_, 0x10000 + ((std::uint32_t{first} - 0xD800) << 10) + (second - 0xDC00));
  return true;
}

// Starts just after the opening quote and consumes the closing one. Without escapes the result is
// a view into text_ and nothing is copied; with one it is a view of scratch_, valid only until the
// next string with an escape is parsed.
bool Reader::parse_string(std::string_view& out) {
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  std::size_t n = text_.size();
  const std::size_t start = pos_;
  bool copied = false;     // whether scratch_ holds the text so far
  std::size_t run = pos_;  // start of the bytes not yet copied to scratch_
  while (true) {
    while (pos_ < n && !kStringSpecial[data[pos_]]) ++pos_;
    if (pos_ >= n) {
      // A text that grows keeps its bytes where they were; only its end moves.
      if (grow()) {
        data = reinterpret_cast<const unsigned char*>(text_.data());
        n = text_.size();
        continue;
      }
      fail("EOF while parsing a string");
      return false;
    }
    const unsigned char c = data[pos_];
    if (c == '"') {
      if (copied) {
        scratch_.append(text_.data() + run, pos_ - run);
        out = scratch_;
      } else {
        out = text_.substr(start, pos_ - start);
      }
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      // Plain bytes are appended in whole runs, here up to the backslash; the next run starts
      // after the escape, so the escape's own characters never reach the result.
      scratch_.append(text_.data() + run, pos_ - run);
      ++pos_;
      if (!parse_escape()) return false;
      run = pos_;
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
      return false;
    }
    // Only bytes from 0x80 up get here. A length of 0 marks an invalid sequence; otherwise the
    // whole sequence is passed and stays part of the current run.
    const std::size_t len = text::utf8_sequence_length(text_.substr(pos_));
    if (len == 0) {
      ++pos_;
      fail("invalid unicode code point");
      return false;
    }
    pos_ += len;
  }
}

// The caller has already peeked a '-' or a digit, so text_[pos_] exists. With `convert` false only
// the grammar is checked and the literal recorded: skip_value passes over 1e999, which a
// converting call rejects as out of range.
bool Reader::parse_number(Number& out, bool convert) {
  const std::size_t start = pos_;
  out = Number{true, false, false, 0, 0.0, {}};
  if (text_[pos_] == '-') {
    out.negative = true;
    ++pos_;
  }
  if (at_end()) {
    fail("invalid number");
    return false;
  }
  const unsigned char first = static_cast<unsigned char>(text_[pos_++]);
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (first == '0') {
    // JSON allows no leading zeros: "0" and "0.5" pass, "01" fails.
    if (!at_end() && is_digit(static_cast<unsigned char>(text_[pos_]))) {
      fail_peek("invalid number");
      return false;
    }
  } else if (is_digit(first)) {
    magnitude = first - '0';
    while (!at_end() && is_digit(static_cast<unsigned char>(text_[pos_]))) {
      const unsigned digit = static_cast<unsigned char>(text_[pos_]) - '0';
      // Tests before multiplying whether magnitude * 10 + digit still fits in 64 bits. At
      // 1844674407370955161 a further 5 gives exactly the maximum, and a 6 sets the flag. The scan
      // goes on regardless, so that the literal is complete for a message; the wrapped magnitude
      // is not used afterwards.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      magnitude = magnitude * 10 + digit;
      ++pos_;
    }
  } else {
    fail("invalid number");
    return false;
  }
  // At least one digit is required after a point or an exponent, so "1." and "1e+" fail.
  auto digits_after = [&]() {
    if (at_end()) {
      fail_peek("EOF while parsing a value");
      return false;
    }
    if (!is_digit(static_cast<unsigned char>(text_[pos_]))) {
      fail_peek("invalid number");
      return false;
    }
    while (!at_end() && is_digit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return true;
  };
  if (!at_end() && text_[pos_] == '.') {
    out.integral = false;
    ++pos_;
    if (!digits_after()) return false;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    out.integral = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digits_after()) return false;
  }
  out.literal = text_.substr(start, pos_ - start);
  if (!convert) return true;
  if (out.integral) {
    if (!overflow) {
      if (!out.negative && magnitude <= kMinMagnitude - 1) {
        out.fits = true;
        out.value = static_cast<std::int64_t>(magnitude);
      } else if (out.negative && magnitude <= kMinMagnitude) {
        out.fits = true;
        // The smallest int64 has no positive counterpart, so casting 2^63 and negating it would
        // not work; it is named directly.
        out.value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude);
      }
    }
    // An integer too large for int64 is still valid JSON, so it is no error here: `fits` stays
    // false and the caller decides, as read_i64 does with "invalid value".
    return true;
  }
  out.real = parse_real(out.literal);
  // A literal such as 1e999 converts to infinity. One that underflows to zero is finite and
  // passes.
  if (!std::isfinite(out.real)) {
    fail("number out of range");
    return false;
  }
  return true;
}

// Reads the unexpected scalar before complaining, so that the message can quote it, the position
// falls at its end, and a malformed value reports its own syntax error instead. Arrays and objects
// are named without being entered.
void Reader::invalid_type(std::string_view expected) {
  if (error_) return;
  const int c = peek();
  std::string unexpected;
  switch (c) {
    case kEnd:
      fail_peek("EOF while parsing a value");
      return;
    case 'n':
      ++pos_;
      if (!ident("ull")) return;
      unexpected = "null";
      break;
    case 't':
      ++pos_;
      if (!ident("rue")) return;
      unexpected = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!ident("alse")) return;
      unexpected = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      std::string_view s;
      if (!parse_string(s)) return;
      unexpected = "string " + text::debug(s);
      break;
    }
    case '[':
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default: {
      if (c != '-' && !is_digit(static_cast<unsigned char>(c))) {
        fail_peek("expected value");
        return;
      }
      Number n;
      if (!parse_number(n)) return;
      if (!n.integral) {
        unexpected = fmt::format("floating point `{}`", float_text(n.real));
      } else {
        unexpected =
            fmt::format("integer `{}`", n.fits ? std::to_string(n.value) : std::string(n.literal));
      }
      break;
    }
  }
  fail(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

// An empty result means either an empty string or a failure, which only the reader's error state
// distinguishes. The view has the lifetime described for parse_string; read_string returns a copy
// that outlives it.
std::string_view Reader::read_string_view(std::string_view expected) {
  if (peek() != '"') {
    invalid_type(expected);
    return {};
  }
  ++pos_;
  std::string_view s;
  if (!parse_string(s)) return {};
  return s;
}

std::string Reader::read_string(std::string_view expected) {
  return std::string(read_string_view(expected));
}

bool Reader::read_bool(std::string_view expected) {
  const int c = peek();
  if (c == 't') {
    ++pos_;
    return ident("rue");
  }
  if (c == 'f') {
    ++pos_;
    ident("alse");
    return false;
  }
  invalid_type(expected);
  return false;
}

// Decides by the spelling, not the value: 1.0 and 1e3 are refused as floating point, the latter
// shown as `1000.0`. A returned 0 may also mean failure.
std::int64_t Reader::read_i64(std::string_view expected) {
  const int c = peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    if (!parse_number(n)) return 0;
    if (!n.integral) {
      fail(fmt::format("invalid type: floating point `{}`, expected {}", float_text(n.real),
                       expected));
      return 0;
    }
    if (!n.fits) {
      fail(fmt::format("invalid value: integer `{}`, expected {}", n.literal, expected));
      return 0;
    }
    return n.value;
  }
  invalid_type(expected);
  return 0;
}

void Reader::read_null(std::string_view expected) {
  if (peek() == 'n') {
    ++pos_;
    ident("ull");
    return;
  }
  invalid_type(expected);
}

// Consumes a null if one is next and otherwise leaves the value for another read. A misspelt null
// also returns true, but with the error set, so later reads stop.
bool Reader::take_null() {
  if (peek() != 'n') return false;
  ++pos_;
  ident("ull");
  return true;
}

// Passes over one value of any kind while still checking its syntax, strings included. Nested
// values recurse, with enter() limiting the depth.
void Reader::skip_value() {
  const int c = peek();
  switch (c) {
    case kEnd:
      if (!error_) fail_peek("EOF while parsing a value");
      return;
    case 'n':
      ++pos_;
      ident("ull");
      return;
    case 't':
      ++pos_;
      ident("rue");
      return;
    case 'f':
      ++pos_;
      ident("alse");
      return;
    case '"': {
      ++pos_;
      std::string_view s;
      parse_string(s);
      return;
    }
    case '[':
      if (!enter()) return;
      while (next_element()) {
        skip_value();
        if (error_) return;
      }
      end_array();
      return;
    case '{':
      if (!enter()) return;
      // Tests whether a key is present, not whether it has text, so a member named "" does not end
      // the loop.
      while (next_key()) {
        if (!colon()) return;
        skip_value();
        if (error_) return;
      }
      end_object();
      return;
    default: {
      if (c != '-' && !is_digit(static_cast<unsigned char>(c))) {
        fail_peek("expected value");
        return;
      }
      Number n;
      parse_number(n, /*convert=*/false);
      return;
    }
  }
}

// Only whitespace may follow the top-level value. The result is true only if the whole read was
// free of errors, so one check at the end suffices.
bool Reader::finish() {
  if (error_) return false;
  skip_whitespace();
  if (!at_end()) fail_peek("trailing characters");
  return !error_;
}

// ---------------------------------------------------------------------------------------------
// Writer

void append_escaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const auto* data = reinterpret_cast<const unsigned char*>(value.data());
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = data[i];
    // Ordinary bytes, including those of multi-byte UTF-8 sequences, are left to be copied in
    // runs; the input's encoding is not checked.
    if (!kNeedsEscape[c]) continue;
    out.append(value.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(value.data() + run, value.size() - run);
  out += '"';
}

void Writer::newline_indent(std::size_t level) {
  if (compact_) return;
  out_ += '\n';
  out_.append(level * 2, ' ');
}

// Runs before every key and value and places the comma and line break. A value after its key needs
// neither, and at top level has_items_ is empty, so nothing is written. Inside a container, the
// first item gets only the line break and later ones a comma before it.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  newline_indent(has_items_.size());
}

void Writer::key(std::string_view name) {
  before_value();
  append_escaped(out_, name);
  out_ += compact_ ? ":" : ": ";
  // Must be set after before_value(), which would otherwise clear it and treat the value as a new
  // item with its own comma.
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
}

// Needs a matching begin_object, since it takes the top of has_items_. The level is popped before
// indenting, so the brace lines up with the line that opened the object; an empty object stays
// "{}".
void Writer::end_object() {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (had_items) newline_indent(has_items_.size());
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

void Writer::end_array() {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (had_items) newline_indent(has_items_.size());
  out_ += ']';
}

void Writer::string(std::string_view value) {
  before_value();
  append_escaped(out_, value);
}

void Writer::integer(std::int64_t value) {
  before_value();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

}  // namespace fileherd::platform::json
