// Reading and writing the manifest records as JSON, on top of platform/json.
//
// A record is read from an object (keys matched exactly, unknown keys skipped, duplicates and
// missing required fields reported) or from an array holding its fields in declaration order.
// Readers report through the Reader's sticky failure: on failure they return a partial value
// that the caller must discard.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "file.hpp"
#include "manifest.hpp"
#include "platform/json.hpp"

namespace fileherd {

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

GameFile read_game_file(platform::json::Reader& r);
void write_game_file(platform::json::Writer& w, const GameFile& file);

// The local manifest document: null (absent) or an object of ManifestEntry values keyed by
// variant. The error message carries the position suffix.
Result<std::optional<std::map<std::string, ManifestEntry>>, Error> parse_local_manifest(
    std::string_view text);

}  // namespace fileherd
