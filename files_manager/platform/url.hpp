// WHATWG URL parsing without a base: whether a text is an absolute URL, and its serialization
// (the percent-encoded form the HTTP layer requests).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fileherd::platform::url {

// Whether `input` parses as an absolute URL under the WHATWG URL Standard with no base.
bool is_absolute_url(std::string_view input);

// The serialized URL (href) of `input`, or nothing when it does not parse.
std::optional<std::string> serialize(std::string_view input);

}  // namespace fileherd::platform::url
