// The one CRC-32 check of a file on disk, and its strong counterpart.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace fileherd {

// Whether `crc` is the CRC-32 `expected`: a value outside 0..4294967295 never is.
constexpr bool crc_matches(std::uint32_t crc, std::int64_t expected) {
  return expected >= 0 && expected <= 0xFFFFFFFFLL && crc == static_cast<std::uint32_t>(expected);
}

// Whether the file at `path` has the CRC-32 `expected`. Any read problem is a mismatch; an
// expected value outside 0..4294967295 never matches.
bool verify_crc(const std::filesystem::path& path, std::int64_t expected);

// Whether the file at `path` has the SHA-256 whose 64 lower-case hexadecimal digits are
// `expected`. Any read problem is a mismatch, as for verify_crc.
bool verify_sha256(const std::filesystem::path& path, std::string_view expected);

// While a CrcMemo is open, verify_crc keeps the CRC of every file it read to the end and found
// different from the expected value, by path: the update planner asks about a file the
// verification pass has just read (and found outdated) without reading it again. Nothing changes
// the files between the two, and a file that matched is not needed, so it is never asked about.
// At most one memo is open at a time (a second one records nothing); verify_crc may run on any
// thread meanwhile.
class CrcMemo {
 public:
  CrcMemo();
  ~CrcMemo();
  CrcMemo(const CrcMemo&) = delete;
  CrcMemo& operator=(const CrcMemo&) = delete;

  // The CRC that verify_crc computed for `path` while this memo was open, if it kept one.
  std::optional<std::uint32_t> find(const std::filesystem::path& path) const;

  // Called by verify_crc.
  void keep(const std::filesystem::path& path, std::uint32_t crc);

 private:
  bool open_ = false;  // whether verify_crc records into this memo
  // Readers share the lock: the planner asks from every worker at once, and the pass that
  // writes is over by then. An empty memo (no file was outdated) is not even locked.
  mutable std::shared_mutex mutex_;
  std::atomic<bool> empty_{true};
  std::unordered_map<std::string, std::uint32_t> crcs_;  // guarded by mutex_; normal paths
};

}  // namespace fileherd
