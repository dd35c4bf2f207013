// The CRC-32 and SHA-256 checks of a file on disk.
#include "crc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

bool sha256_matches_open(int fd, std::string_view expected) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  thread_local std::vector<std::uint8_t> buffer(kBlockSize, 0);
  platform::sha256::Hasher sha;
  while (true) {
    auto n = platform::fs::read_full(fd, buffer);
    if (!n) return false;
    sha.update(std::span(buffer.data(), *n));
    if (*n < kBlockSize) break;
  }
  return platform::sha256::to_hex(sha.finish()) == expected;
}

bool verify_sha256(const std::filesystem::path& path, std::string_view expected) {
  auto file = platform::fs::open_regular(path, false);
  return file && sha256_matches_open(file->get(), expected);
}

std::optional<std::uint32_t> crc_of_open(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  thread_local std::vector<std::uint8_t> buffer(kBlockSize, 0);
  std::uint32_t crc = platform::crc32::kInitial;
  while (true) {
    auto n = platform::fs::read_full(fd, buffer);
    if (!n) return std::nullopt;
    crc = platform::crc32::update(crc, std::span(buffer.data(), *n));
    if (*n < kBlockSize) return crc;
  }
}

namespace {

// The CRC of the file open on `fd` from where it stands, read to `size` bytes and no further; a
// file found shorter ends there. None when a read fails.
std::optional<std::uint32_t> crc_up_to(int fd, std::uint64_t size) {
  thread_local std::vector<std::uint8_t> buffer(kBlockSize, 0);
  std::uint32_t crc = platform::crc32::kInitial;
  for (std::uint64_t left = size; left > 0;) {
    // A block is read to its end, so only the end of the file makes it short; a read that fails
    // after a short one is the error it is, not the end.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlockSize));
    auto n = platform::fs::read_full(fd, std::span(buffer.data(), want));
    if (!n) return std::nullopt;
    crc = platform::crc32::update(crc, std::span(buffer.data(), *n));
    if (*n < want) break;  // shorter than when it was looked at
    left -= *n;
  }
  return crc;
}

// The CRC of the regular file at `path` (see crc_of), with what lstat said before the read and,
// when `after` is given, what fstat said after it.
std::optional<std::uint32_t> read_crc(const std::filesystem::path& path, struct stat* before,
                                      struct stat* after) {
  // Only a regular file has a CRC: a FIFO would never end, a device might never end, and a link
  // is not the file it names (it is replaced on install, not read through). One lstat tells all
  // of that, and the size: a missing file costs no descriptor (a failed open still takes one
  // from the process's table and gives it back, which serialises parallel checks), and the file
  // is read to that size and no further, so it takes one stat and, below a block, one read.
  // Something swapped in after the look is opened without blocking or becoming the terminal,
  // and read no further than the size the look saw, so it can neither hang the check nor match
  // by accident of length.
  const auto st = platform::fs::lstat(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  auto file = platform::fs::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (!file) return std::nullopt;
  *before = *st;
  const auto crc = crc_up_to(file->get(), static_cast<std::uint64_t>(st->st_size));
  if (!crc) return std::nullopt;
  if (after && ::fstat(file->get(), after) != 0) return std::nullopt;
  return crc;
}

// The identity that a whole read of a file may vouch for: the bytes read are the bytes of that
// identity only when nothing changed the file during the read (the same identity before and
// after it), and only when no change can hide in the same timestamp tick as the look.
std::optional<FileIdentity> identity_read(const struct stat& before, const struct stat& after) {
  const FileIdentity identity = identity_of(before);
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (identity == identity_of(after) && at_rest(identity, now)) return identity;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> crc_of(const std::filesystem::path& path) {
  struct stat before {};
  return read_crc(path, &before, nullptr);
}

std::optional<CrcAndIdentity> crc_and_identity_of(const std::filesystem::path& path) {
  struct stat before {
  }, after{};
  const std::optional<std::uint32_t> crc = read_crc(path, &before, &after);
  if (!crc) return std::nullopt;
  return CrcAndIdentity{*crc, identity_read(before, after)};
}

bool verify_crc(const std::filesystem::path& path, std::int64_t expected) {
  // No CRC-32 equals a value outside the unsigned 32-bit range, so there is nothing to read.
  if (!is_crc32(expected)) return false;
  const std::optional<std::uint32_t> crc = crc_of(path);
  return crc && crc_matches(*crc, expected);
}

bool verify_crc_kept(const std::filesystem::path& path, std::int64_t expected, QuickCheck* quick) {
  if (!quick) return verify_crc(path, expected);
  if (!is_crc32(expected)) return false;
  const std::optional<CrcAndIdentity> read = crc_and_identity_of(path);
  if (!read || !crc_matches(read->crc, expected)) return false;
  if (read->identity) quick->keep(*read->identity, read->crc);
  return true;
}

}  // namespace fileherd

namespace fileherd {

std::optional<InstalledFolders::Place> InstalledFolders::place(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  if (!tried_ || folder != folder_) {
    folder_.assign(folder);
    tried_ = true;
    // The folder is opened as a lookup of the whole path would pass through it: a link on the
    // way is followed, as the lookup would, and only the file's own name is never followed.
    auto opened = platform::fs::open(folder_.empty() ? base_ : base_ / folder_,
                                     O_RDONLY | O_DIRECTORY | O_NOCTTY);
    fd_ = opened ? std::move(*opened) : platform::fs::Fd();
  }
  return Place{fd_.valid() ? fd_.get() : -1, name.data()};
}

InstalledFile check_installed_at(const InstalledFolders::Place& place, std::int64_t expected,
                                 QuickCheck* quick) {
  InstalledFile found;
  if (!is_crc32(expected) || place.folder < 0) return found;
  // As read_crc: one look tells a regular file and its size, and the open neither blocks nor
  // follows a link that was swapped in after it.
  const auto st = platform::fs::lstat_name(place.folder, place.name);
  if (!st || !S_ISREG(st->st_mode)) return found;
  if (quick && quick->trusted(identity_of(*st), expected)) {
    found.intact = true;
    found.mode = st->st_mode;
    return found;
  }
  auto file = platform::fs::open_name(place.folder, place.name,
                                      O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (!file) return found;
  found.crc = crc_up_to(file->get(), static_cast<std::uint64_t>(st->st_size));
  if (!found.crc || !crc_matches(*found.crc, expected)) return found;
  found.intact = true;
  found.mode = st->st_mode;
  struct stat after {};
  if (quick && ::fstat(file->get(), &after) == 0)
    if (auto identity = identity_read(*st, after)) quick->keep(*identity, *found.crc);
  return found;
}

}  // namespace fileherd
