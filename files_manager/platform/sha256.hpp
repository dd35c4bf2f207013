// SHA-256 through OpenSSL's EVP interface, which uses the processor's SHA instructions where it
// has them (SHA-NI on x86-64, the ARMv8 crypto extensions): a download is hashed as it arrives at
// about the speed the disk takes it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace fileherd::platform::sha256 {

using Digest = std::array<std::uint8_t, 32>;

// A running hash. Movable, not copyable; the bytes given to update, in order, make the digest.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  // The digest of everything given so far; the hasher starts over afterwards.
  Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The digest of `data` in one call.
Digest of(std::string_view data);

// The digest of the regular file at `path` (a link there is not followed), read in blocks.
Result<Digest> of_file(const std::filesystem::path& path);

// 64 lower-case hexadecimal digits, the form manifests carry.
std::string to_hex(const Digest& digest);
// The digest that `text` writes as 64 lower-case hexadecimal digits; nothing for any other text
// (upper case included: one spelling per digest keeps comparisons of the text exact).
std::optional<Digest> from_hex(std::string_view text);

}  // namespace fileherd::platform::sha256
