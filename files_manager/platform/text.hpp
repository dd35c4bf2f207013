// Text forms shared by log lines and reports: the quoted debug form of text and paths,
// the duration form, and fixed-point numbers.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace fileherd::platform::text {

// `text` in double quotes; \" \\ \n \r \t \0 escaped, other non-printable or grapheme-extending
// characters as \u{hex}. Invalid UTF-8 bytes are written as \xHH.
std::string debug(std::string_view text);
std::string debug(const std::filesystem::path& path);
inline std::string debug(const std::string& text) { return debug(std::string_view(text)); }
inline std::string debug(const char* text) { return debug(std::string_view(text)); }

// 2s, 12.5s, 850.123ms, 12.5µs, 950ns: the largest unit whose whole part is not zero, with the
// remaining nanoseconds as a fraction without trailing zeros.
std::string duration(std::chrono::nanoseconds d);

// Exactly two digits after the point, rounded half to even on the binary value.
std::string fixed2(double value);

// The debug form of an operating-system error:
// Os { code: 2, kind: NotFound, message: "No such file or directory" }
std::string os_error_debug(int errnum);

// UTF-8, decoded in one way everywhere: ICU's U8_NEXT, which accepts exactly the well-formed
// sequences (no overlong forms, no surrogates, nothing above U+10FFFF) and, on ill-formed input,
// steps over one maximal subpart at a time, as the Encoding Standard's decoder does.

// Whether all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The length of the well-formed sequence that starts `text`, or 0 when it is ill-formed (or
// `text` is empty).
std::size_t utf8_sequence_length(std::string_view text);

// `text` with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Unicode White_Space trimmed from both ends (text taken as UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);

// `text` with ASCII letters in lower case (other bytes as they are).
std::string ascii_lower(std::string_view text);

// The edit distance (insertions, deletions, substitutions) between `a` and `b`, ASCII case
// ignored: how far a mistyped option name is from a known one, where a wrong capital is the most
// common slip in camel-case names.
std::size_t caseless_edit_distance(std::string_view a, std::string_view b);

}  // namespace fileherd::platform::text
