// The one CRC-32 check of a file on disk, and its strong counterpart.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/fs.hpp"
#include "quick_check.hpp"

namespace fileherd {

// Whether `value` can be a CRC-32 at all: 0..4294967295.
constexpr bool is_crc32(std::int64_t value) { return value >= 0 && value <= 0xFFFFFFFFLL; }

// Whether `crc` is the CRC-32 `expected`: a value outside 0..4294967295 never is.
constexpr bool crc_matches(std::uint32_t crc, std::int64_t expected) {
  return is_crc32(expected) && crc == static_cast<std::uint32_t>(expected);
}

// The CRC-32 of the regular file at `path`, read to its end; none when it is missing, not a
// regular file (a link is not the file it names) or cannot be read whole.
std::optional<std::uint32_t> crc_of(const std::filesystem::path& path);

// crc_of, with the file's identity when the read saw the same identity before and after it and
// the file was at rest (see at_rest): the identity that the quick check may keep for that CRC.
struct CrcAndIdentity {
  std::uint32_t crc = 0;
  std::optional<FileIdentity> identity;
};
std::optional<CrcAndIdentity> crc_and_identity_of(const std::filesystem::path& path);

// The CRC-32 of the file open on `fd`, read from its start to its end; none when a read fails.
std::optional<std::uint32_t> crc_of_open(int fd);

// Whether the file open on `fd`, read from its start, has the SHA-256 `expected` (64
// lower-case hexadecimal digits). A read problem is a mismatch.
bool sha256_matches_open(int fd, std::string_view expected);

// Whether the file at `path` has the CRC-32 `expected`. Any read problem is a mismatch; an
// expected value outside 0..4294967295 never matches (and nothing is read).
bool verify_crc(const std::filesystem::path& path, std::int64_t expected);

// verify_crc, and with `quick` the file's identity kept when it matches (see crc_and_identity_of).
bool verify_crc_kept(const std::filesystem::path& path, std::int64_t expected, QuickCheck* quick);

// Whether the file at `path` has the SHA-256 whose 64 lower-case hexadecimal digits are
// `expected`. Any read problem is a mismatch, as for verify_crc.
bool verify_sha256(const std::filesystem::path& path, std::string_view expected);

// The installed files of one lane of the verification pass, looked up from the folder that
// holds them: the folder of the file looked at last stays open, so that the next file of the same
// folder (a manifest lists a folder's files together) costs a lookup of its name alone, where its
// whole path would be walked twice (once to look at it, once to open it). Not thread-safe: one per
// lane, dropped with it, so that no folder stays open past the pass that opened it.
class InstalledFolders {
 public:
  explicit InstalledFolders(std::filesystem::path base) : base_(std::move(base)) {}

  // A file's folder, open (-1 when it cannot be opened: nothing is there), and its name in it.
  struct Place {
    int folder = -1;
    const char* name = nullptr;  // NUL-terminated
  };
  // Where `relative` is: a path below the base, without a leading "/", whose bytes are followed
  // by a NUL (a record's text is). None when it does not end in a plain name ("", "a/", "a/.",
  // "a/.."): such a path is looked up whole by the caller, as without this cache.
  std::optional<Place> place(std::string_view relative);

 private:
  std::filesystem::path base_;
  std::string folder_;  // relative to base_: the folder fd_ is, or failed to be, open on
  bool tried_ = false;  // whether folder_ has been opened at all
  platform::fs::Fd fd_;
};

// What the verification pass found of one installed file: whether it is a regular file with the
// expected CRC-32, its mode then (from the same look that found it regular), and the CRC its
// read gave when it was read whole (none when it was trusted unread, missing or unreadable).
struct InstalledFile {
  bool intact = false;
  std::optional<mode_t> mode;
  std::optional<std::uint32_t> crc;
};

// verify_crc_kept of the file at `place`: the same answer, and with `quick` the same identity
// trusted or kept, from one look at the name (lstat), one open and the reads; an expected value
// outside 0..4294967295 is never intact and nothing is read.
InstalledFile check_installed_at(const InstalledFolders::Place& place, std::int64_t expected,
                                 QuickCheck* quick);

// CRCs of files by path, kept by the update planner: its pairing asks about files that its
// verification pass has just read (and found outdated), and takes their CRCs from here instead
// of reading them again. Nothing changes the files between the two. Thread-safe.
class CrcMemo {
 public:
  // The CRC kept for `path` (under any spelling of the same path), if any.
  std::optional<std::uint32_t> find(const std::filesystem::path& path) const;

  void keep(const std::filesystem::path& path, std::uint32_t crc);

 private:
  // Readers share the lock: the planner asks from every worker at once, and the pass that
  // writes is over by then. An empty memo (no file was outdated) is not even locked.
  mutable std::shared_mutex mutex_;
  std::atomic<bool> empty_{true};
  std::unordered_map<std::string, std::uint32_t> crcs_;  // guarded by mutex_; normal paths
};

}  // namespace fileherd
