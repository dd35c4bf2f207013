// JSON reading and writing for the manifest documents.
//
// Reader is a pull parser over one document held in memory. Record readers (read_record and
// read_sequence at the end, and the records' own readers on top of them) drive it: they ask what
// comes next, open objects and arrays, read keys and typed values, and report record-level failures
// through it. The first failure is kept and every later call is a no-op that returns a default
// value, so a caller may check `failed()` once per step instead of after every call. Messages
// follow the usual serde_json wording ("invalid type: string \"12\", expected i64", "missing field
// `path`") and `error_text()` appends " at line L column C" (1-based line; the column counts the
// bytes of the line up to and including the offending one, so an error at the very start of an
// empty document is at column 0).
//
// Objects and arrays may be nested 127 levels deep, skipped values included; the 128th level
// fails with "recursion limit exceeded". Line and column are computed only when a failure
// happens, so the happy path is a plain scan of the bytes.
//
// Writer builds the indented form: two spaces per level, "key": value, "," at line ends, "{}" and
// "[]" for empty containers, no final line break; or, made compact, the same text without the
// line breaks and the spaces between tokens.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fileherd::platform::json {

inline constexpr int kMaxDepth = 128;  // the first level that is refused

struct Position {
  std::size_t line;
  std::size_t column;
};

// Line and column of the byte boundary `offset` in `text` (column: bytes since the line start).
Position position_of(std::string_view text, std::size_t offset);

struct ParseError {
  std::string message;
  Position position;
  // "<message> at line L column C"
  std::string text() const;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool failed() const { return error_.has_value(); }
  const std::optional<ParseError>& error() const { return error_; }
  std::string error_text() const { return error_ ? error_->text() : std::string(); }

  // Skips white space and returns the next byte (as unsigned char) without consuming it; kEnd
  // at the end of input and after a failure.
  static constexpr int kEnd = -1;
  int peek();

  // Opens an object or array at the next byte (which the caller has peeked). Fails at the
  // nesting limit.
  bool begin_object();
  bool begin_array();

  // The next key of the open object, or nothing at its closing brace (left unconsumed for
  // end_object) or on failure. The view lives until the next call on the reader.
  std::optional<std::string_view> next_key();
  // The ":" between a key and its value.
  bool colon();
  // The closing brace; fails on anything else ("trailing comma", "trailing characters", ...).
  bool end_object();

  // Whether another element follows in the open array (consumes the separating comma).
  bool next_element();
  // The closing bracket; an element left over fails with "trailing characters".
  bool end_array();

  // Typed values. `expected` names what was wanted in an "invalid type" message.
  std::string read_string(std::string_view expected = "a string");
  // The same without copying; the view lives until the next call on the reader.
  std::string_view read_string_view(std::string_view expected = "a string");
  bool read_bool(std::string_view expected = "a boolean");
  std::int64_t read_i64(std::string_view expected = "i64");
  // JSON null (the "unit" of a unit variant).
  void read_null(std::string_view expected = "unit");
  // Consumes a null if one comes next; the way optional values are read.
  bool take_null();
  // Skips any one value, checking its syntax and the nesting limit.
  void skip_value();

  // After the document's value: only white space may follow.
  bool finish();

  // Lets the owner of the text take back what the reader has passed: at a call of `passed()`
  // once `period` bytes or more lie between it and the last such call, `release(offset)` says
  // that the reader will not look at the text before `offset` again (failures are still placed
  // by line and column, from what it counted on the way).
  void release_passed_text(std::size_t period, std::function<void(std::size_t)> release);
  // A point where the caller holds no view into the text: between the records of a list.
  void passed();

  // Lets the text grow while it is read, for a document read as it arrives: at the end of what it
  // has, the reader asks `more` for the text as it stands now (the same bytes where they were,
  // and perhaps more after them), waiting as long as `more` waits; an answer no longer than what
  // it had is the end. The text must grow only at token boundaries (after a closing brace, say)
  // until it is whole, so that no token is read cut short.
  void read_growing_text(std::function<std::string_view()> more);

  // Record-level failures. `fail` reports at the current position (just after what was last
  // consumed); `fail_peek` at the next byte.
  void fail(std::string message);
  void fail_peek(std::string message);
  // A failure found inside an object or array once its content has been read (a missing field,
  // a duplicate key, a short array): reported where the reader stands after the white space
  // and the closing bracket that follow, if one does.
  void fail_in_object(std::string message);
  void fail_in_array(std::string message);
  // Consumes the next value if it is a scalar and fails with
  // "invalid type: <what was found>, expected <expected>".
  void invalid_type(std::string_view expected);

 private:
  void fail_at(std::string message, std::size_t offset);
  bool at_end() { return pos_ >= text_.size() && !grow(); }
  // Whether `more` gave more text.
  bool grow();
  void skip_whitespace();
  bool enter();
  bool ident(std::string_view rest);
  // Parses a string body after the opening quote into a view (of the input or of scratch_).
  bool parse_string(std::string_view& out);
  bool parse_escape();
  bool parse_hex4(std::uint16_t& out);
  // Parses a number; `integral` tells whether it had no fraction or exponent.
  struct Number {
    bool integral;
    bool negative;
    bool fits;           // integral and within the signed 64-bit range
    std::int64_t value;  // when fits
    double real;         // when !integral
    std::string_view literal;
  };
  // `convert` false: only the syntax is checked (skipped values).
  bool parse_number(Number& out, bool convert = true);
  void skip_value_at(int depth_budget);

  std::string_view text_;
  std::size_t pos_ = 0;
  // The text before forgotten_ was handed back: its line breaks are counted instead.
  std::size_t forgotten_ = 0;
  std::size_t forgotten_line_ = 1;        // the line holding forgotten_
  std::size_t forgotten_line_start_ = 0;  // where the line holding forgotten_ starts
  std::size_t release_period_ = 0;
  std::function<void(std::size_t)> release_;
  std::function<std::string_view()> more_;
  int depth_ = 0;
  std::vector<bool> first_;  // per open container: no element read yet
  std::string scratch_;
  std::optional<ParseError> error_;
};

// The display form used in "invalid type" messages for a non-integral number: the shortest
// text that reads back to the same value, without exponent, with ".0" when it has no point.
std::string float_text(double value);

class Writer {
 public:
  enum class Form : std::uint8_t { Indented, Compact };
  Writer() = default;
  explicit Writer(Form form) : compact_(form == Form::Compact) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Starts a member of the open object; the value follows.
  void key(std::string_view name);

  void string(std::string_view value);
  void integer(std::int64_t value);
  void boolean(bool value);
  void null();
  void optional_integer(const std::optional<std::int64_t>& value) {
    value ? integer(*value) : null();
  }
  // Any text that converts to a std::string_view (a std::string, a shared string ...).
  template <class Text>
  void optional_string(const std::optional<Text>& value) {
    value ? string(*value) : null();
  }

  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  void before_value();
  void newline_indent(std::size_t level);

  std::string out_;
  bool compact_ = false;
  std::vector<bool> has_items_;  // per open container
  bool after_key_ = false;
};

// A JSON string literal with the writer's escaping.
void append_escaped(std::string& out, std::string_view value);

// Record readers. A record is read from an object (keys matched exactly, unknown keys skipped,
// duplicates and missing required fields reported) or from an array holding its fields in
// declaration order. They report through the Reader's sticky failure: on failure they return a
// partial value that the caller must discard.

// Reads one record named `record` whose keys are `fields` in declaration order; the first
// `required` of them must be present. `read_field(index)` reads the value of field `index`.
// The array form holds the first `array_fields` of them (all by default): fields added to a
// record later are read from its object form only, so the array form stays what it was.
template <class ReadField>
void read_record(platform::json::Reader& r, std::string_view record,
                 std::span<const std::string_view> fields, std::size_t required,
                 ReadField&& read_field, std::size_t array_fields = SIZE_MAX) {
  const int c = r.peek();
  if (c == '{') {
    if (!r.begin_object()) return;
    std::uint32_t seen = 0;
    while (auto key = r.next_key()) {
      int index = -1;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].size() == key->size() && fields[i] == *key) {
          index = static_cast<int>(i);
          break;
        }
      }
      if (index >= 0 && (seen & (1u << index))) {
        r.fail_in_object(fmt::format("duplicate field `{}`", fields[index]));
        return;
      }
      if (!r.colon()) return;
      if (index < 0) {
        r.skip_value();
      } else {
        read_field(static_cast<std::size_t>(index));
        seen |= 1u << index;
      }
      if (r.failed()) return;
    }
    if (r.failed()) return;
    for (std::size_t i = 0; i < required; ++i) {
      if (!(seen & (1u << i))) {
        r.fail_in_object(fmt::format("missing field `{}`", fields[i]));
        return;
      }
    }
    r.end_object();
  } else if (c == '[') {
    if (!r.begin_array()) return;
    const std::size_t elements = std::min(array_fields, fields.size());
    for (std::size_t i = 0; i < elements; ++i) {
      if (!r.next_element()) {
        // Every field is needed in this form, optional ones included.
        if (!r.failed()) {
          r.fail_in_array(fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                      record, elements));
        }
        return;
      }
      read_field(i);
      if (r.failed()) return;
    }
    r.end_array();
  } else {
    r.invalid_type(fmt::format("struct {}", record));
  }
}

// Reads a JSON array of items; room for `expected` of them is made first (a hint, no limit).
template <class T, class ReadItem>
std::vector<T> read_sequence(platform::json::Reader& r, ReadItem&& read_item,
                             std::size_t expected = 0) {
  std::vector<T> items;
  try {
    items.reserve(expected);
  } catch (const std::bad_alloc&) {
    // Only a hint: the list grows as it fills instead.
  }
  if (r.peek() != '[') {
    r.invalid_type("a sequence");
    return items;
  }
  if (!r.begin_array()) return items;
  while (r.next_element()) {
    items.push_back(read_item(r));
    if (r.failed()) return items;
    r.passed();
  }
  if (!r.failed()) r.end_array();
  return items;
}

}  // namespace fileherd::platform::json
