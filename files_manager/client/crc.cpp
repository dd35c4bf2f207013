#include "crc.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/crc32.hpp"
#include "platform/fs.hpp"
#include "platform/sha256.hpp"

namespace fileherd {

namespace {

// Blocks large enough to keep the system calls few, and small enough that a block copied out of
// the page cache is still in the core's cache when it is hashed (a quarter or a half of a
// mebibyte no longer is, and reads a third slower); one buffer per thread, so a pass over many
// small files allocates nothing per file.
constexpr std::size_t kBlockSize = 128 * 1024;

}  // namespace

std::optional<std::uint32_t> CrcMemo::find(const std::filesystem::path& path) const {
  if (empty_.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_lock lock(mutex_);
  auto it = crcs_.find(path.lexically_normal().native());
  if (it == crcs_.end()) return std::nullopt;
  return it->second;
}

void CrcMemo::keep(const std::filesystem::path& path, std::uint32_t crc) {
  std::string key = path.lexically_normal().native();
  std::unique_lock lock(mutex_);
  crcs_.insert_or_assign(std::move(key), crc);
  empty_.store(false, std::memory_order_release);
}

bool verify_sha256(const std::filesystem::path& path, std::string_view expected) {
  auto file = platform::fs::open_regular(path, false);
  if (!file) return false;
  thread_local std::vector<std::uint8_t> buffer(kBlockSize, 0);
  platform::sha256::Hasher sha;
  while (true) {
    auto n = platform::fs::read_full(file->get(), buffer);
    if (!n) return false;
    sha.update(std::span(buffer.data(), *n));
    if (*n < kBlockSize) break;
  }
  return platform::sha256::to_hex(sha.finish()) == expected;
}

std::optional<std::uint32_t> crc_of(const std::filesystem::path& path) {
  // A missing file is told by a look at its name: opening it would take (and give back) a
  // descriptor, which serialises parallel checks on the process's descriptor table.
  if (!platform::fs::lstat(path)) return std::nullopt;
  // Only a regular file has a CRC: a FIFO would never end, a device might never end, and a link
  // is not the file it names (it is replaced on install, not read through).
  auto file = platform::fs::open_regular(path, false);
  if (!file) return std::nullopt;

  thread_local std::vector<std::uint8_t> buffer(kBlockSize, 0);
  std::uint32_t crc = platform::crc32::kInitial;
  while (true) {
    // A block is read to its end, so only the end of the file makes it short; a read that fails
    // after a short one is the error it is, not the end (a directory fails here too: EISDIR).
    auto n = platform::fs::read_full(file->get(), buffer);
    if (!n) return std::nullopt;
    crc = platform::crc32::update(crc, std::span(buffer.data(), *n));
    if (*n < kBlockSize) break;
  }
  return crc;
}

bool verify_crc(const std::filesystem::path& path, std::int64_t expected) {
  // No CRC-32 equals a value outside the unsigned 32-bit range, so there is nothing to read.
  if (!is_crc32(expected)) return false;
  const std::optional<std::uint32_t> crc = crc_of(path);
  return crc && crc_matches(*crc, expected);
}

}  // namespace fileherd
