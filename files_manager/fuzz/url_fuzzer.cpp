// libFuzzer target for the URL parser: every input either is a URL or is not, without a crash,
// and a URL's serialization parses back to itself, so the text the HTTP layer requests names
// what the manifest named.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace url = fileherd::platform::url;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto href = url::serialize(text);
  check(url::is_absolute_url(text) == href.has_value());
  if (href) {
    const auto again = url::serialize(*href);
    check(again.has_value());
    check(*again == *href);
  }
  return 0;
}
