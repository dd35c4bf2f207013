// libFuzzer target for the minisign readers: a signature file comes from the endpoint, so any
// bytes there either read as a signature (which then fails or passes verification) or are
// refused, without a crash; a public key's text reads the same way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace minisign = fileherd::platform::minisign;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const minisign::PublicKey key{};
  if (auto signature = minisign::parse_signature(text))
    (void)minisign::verify(key, *signature, text);
  if (auto parsed = minisign::parse_public_key(text)) (void)minisign::key_id_text(parsed->key_id);
  return 0;
}
