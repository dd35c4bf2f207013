// SHA-256 over OpenSSL's EVP interface.
#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "platform/fs.hpp"

namespace fileherd::platform::sha256 {

struct Hasher::Context {
  Context() : md(EVP_MD_CTX_new()) {
    // Without a context or the digest there is no way to go on; both fail only when memory
    // runs out.
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~Context() { EVP_MD_CTX_free(md); }
  EVP_MD_CTX* md;
};

Hasher::Hasher() : context_(std::make_unique<Context>()) {}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::span<const std::uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(context_->md, data.data(), data.size());
}

Digest Hasher::finish() {
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->md, digest.data(), &length);
  EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr);
  return digest;
}

Digest of(std::string_view data) {
  Hasher hasher;
  hasher.update(data);
  return hasher.finish();
}

Result<Digest> of_file(const std::filesystem::path& path) {
  auto file = fs::open_regular(path, false);
  if (!file) return std::move(file).error();
  std::vector<std::uint8_t> buffer(128 * 1024);
  Hasher hasher;
  while (true) {
    auto n = fs::read_full(file->get(), buffer);
    if (!n) return std::move(n).error();
    hasher.update(std::span(buffer.data(), *n));
    if (*n < buffer.size()) return hasher.finish();
  }
}

std::string to_hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::optional<Digest> from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = nibble(text[2 * i]), low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return digest;
}

}  // namespace fileherd::platform::sha256
