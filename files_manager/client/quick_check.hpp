// The quick check ("--quickCheck"): a file that fileherd wrote or read whole and found intact is
// trusted on later runs, without a read, while its identity (device, inode, size, mode,
// modification and change times to the nanosecond) stays what it was then.
//
// The identities live in a side file of the variant beside the local manifest,
// "<variant>.identities", written crash-safely after the manifest (a temporary file, flushed,
// renamed into place) and stamped with the version that the manifest records for the variant.
// A side file that names another version than the manifest does is ignored whole: a job killed
// after its manifest write and before its side file leaves a side file of the old version, and a
// job killed before its manifest write leaves the old files' identities, which no file it wrote
// has (a new file is a new inode with a new change time). A missing, truncated, oversized or
// garbled side file is ignored too: every file is then read as without the option.
//
// Why the change time: a program can restore the modification time of a file it changed, but
// the system sets the change time on every change and no program can set it back.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace fileherd {

// The suffix of the variant's side file in the game directory (see variant_path).
inline constexpr std::string_view kIdentitiesSuffix = ".identities";

// What the system says about a file that changes whenever its bytes change.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // since the epoch
  std::int64_t ctime_ns = 0;
  std::uint32_t mode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identity_of(const struct stat& st);

// The identity of the regular file at `path` (a link is not the file it names); none for
// anything else or when it cannot be looked at.
std::optional<FileIdentity> identity_at(const std::filesystem::path& path);

// How long after its last change a file that fileherd has read is taken to be at rest: a write
// within one timestamp tick after the look leaves the times as they were, and the coarsest
// disks a Mac mounts (FAT, exFAT) keep modification times to 2 s. A file read sooner after its
// last change is checked again on the next run.
inline constexpr std::int64_t kRestingNs = 2'000'000'000;

// Whether `identity`, taken at `now_ns` (CLOCK_REALTIME, ns) after a whole read of the file that
// saw the same identity before it, may be kept: both times at least kRestingNs old.
bool at_rest(const FileIdentity& identity, std::int64_t now_ns);

// The identities of one job: those that the side file vouches for, and those that this run has
// found or made intact, for the side file it writes at its end. Thread-safe.
class QuickCheck {
 public:
  // The side file at `side_file` when it is stamped with `version` (the variant's version in the
  // local manifest); otherwise, or without a version, nothing is trusted. Never fails: what
  // cannot be read is ignored (one Debug line says why).
  static std::unique_ptr<QuickCheck> load(const std::filesystem::path& side_file,
                                          const std::optional<std::string>& version);

  // Whether the regular file at `path` is trusted to have the CRC-32 `crc`: its identity is the
  // one the side file keeps with that CRC. A trusted file is kept for the next side file too.
  bool trusted(const std::filesystem::path& path, std::int64_t crc);
  // The same for a regular file whose identity the caller has looked up itself.
  bool trusted(const FileIdentity& identity, std::int64_t crc);

  // The file with `identity` has the CRC-32 `crc`.
  void keep(const FileIdentity& identity, std::uint32_t crc);
  // The same for the regular file now at `path`, which this run has just written and checked.
  void keep_written(const std::filesystem::path& path, std::int64_t crc);

  // Writes what this run kept (at most kMaxEntries, the rest is read next time) as the side file
  // `side_file`, stamped with `version`, crash-safely.
  Status<Error> write(const std::filesystem::path& side_file, std::string_view version) const;

  // How many files `trusted` vouched for so far.
  std::size_t trusted_count() const { return trusted_.load(std::memory_order_relaxed); }

  // The most identities a side file holds (48 bytes each): a million-file game fits four times.
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 22;

  struct Entry {
    FileIdentity identity;
    std::uint32_t crc = 0;
  };
  // The side file's bytes for `entries` (sorted here) and `version`, and back: none for bytes
  // that are not a side file of `version` in every detail.
  static std::string encode(std::vector<Entry> entries, std::string_view version);
  static std::optional<std::vector<Entry>> decode(std::string_view bytes, std::string_view version);

 private:
  std::vector<Entry> known_;  // sorted by device and inode; read-only after load
  mutable std::mutex mutex_;
  std::vector<Entry> kept_;  // guarded by mutex_
  std::atomic<std::size_t> trusted_{0};
};

}  // namespace fileherd
