// SHA-256 of a file's content, to know an unchanged file without trusting a CRC-32 to tell.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace fileherd::publish {

class ContentHash {
 public:
  ContentHash();
  ~ContentHash();
  ContentHash(ContentHash&&) noexcept;
  ContentHash& operator=(ContentHash&&) noexcept;

  void update(std::span<const std::uint8_t> data);
  // The digest as 64 lower-case hexadecimal digits; the hash is spent afterwards.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fileherd::publish
