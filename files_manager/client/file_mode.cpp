// The permission bits a record gives its installed file: compared by the verification pass, set
// on a file installed from a plain download, and set alone when only they differ.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "crc.hpp"
#include "file.hpp"

namespace fileherd {
namespace {

namespace fs = platform::fs;

constexpr mode_t kExecuteBits = 0111;

}  // namespace

Result<fs::Fd, Error> open_beneath(const fs::Tree& tree, const std::filesystem::path& path) {
  auto at = tree.place(path, false);
  if (!at) return std::move(at).error();
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from waiting on
  // a FIFO that has no writer. The type is then read from the descriptor, so it is that of the
  // file actually opened.
  auto fd =
      fs::open_at(at->directory.get(), at->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::move(fd).error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return Error("Not a regular file");
  return std::move(*fd);
}

bool still_names(const fs::Tree& tree, const std::filesystem::path& path, int fd) {
  struct stat open_st {};
  if (::fstat(fd, &open_st) != 0) return false;
  auto at = tree.place(path, false);
  if (!at) return false;
  // Looked up without following links, so a link now at the name fails even if it leads to the
  // same inode.
  const auto st = fs::lstat_at(at->directory.get(), at->name);
  return st && S_ISREG(st->st_mode) && st->st_dev == open_st.st_dev && st->st_ino == open_st.st_ino;
}

std::optional<mode_t> record_mode(const GameFile& file) {
  if (!file.mode) return std::nullopt;
  // Drops setuid, setgid and sticky bits: 04755 becomes 0755.
  return static_cast<mode_t>(*file.mode & 0777);
}

bool mode_differs(const GameFile& file, const std::filesystem::path& path) {
  const auto mode = record_mode(file);
  if (!mode) return false;
  const auto st = fs::lstat(path);
  if (!st || !S_ISREG(st->st_mode)) return false;
  return mode_differs(file, st->st_mode);
}

bool mode_differs(const GameFile& file, mode_t installed_mode) {
  const auto mode = record_mode(file);
  // Only execute bits count: 0644 against a recorded 0755 gives 0111 and differs, while 0600
  // against 0644 gives 0044, masked to 0.
  return mode && ((installed_mode ^ *mode) & kExecuteBits) != 0;
}

Status<Error> set_file_mode(const fs::Tree& tree, const std::filesystem::path& path, mode_t mode) {
  auto fd = open_beneath(tree, path);
  if (!fd) return std::move(fd).error();
  return fs::fchmod(fd->get(), mode);
}

// False means the mode was left alone, because the record lacks a mode or CRC, or the file could
// not be opened or has other contents. Only a failed chmod is an error.
Result<bool, Error> fix_mode_in_place(const GameFile& file, const fs::Tree& tree,
                                      const std::filesystem::path& destination) {
  const auto mode = record_mode(file);
  if (!mode || !file.uncompressed_crc32) return false;
  auto fd = open_beneath(tree, destination);
  if (!fd) return false;
  const auto crc = crc_of_open(fd->get());
  if (!crc || !crc_matches(*crc, *file.uncompressed_crc32)) return false;
  if (file.uncompressed_sha256 && !sha256_matches_open(fd->get(), *file.uncompressed_sha256))
    return false;
  // Set through the descriptor the checks read, so a file swapped in at the path meanwhile does
  // not get the mode.
  if (auto set = fs::fchmod(fd->get(), *mode); !set) return std::move(set).error();
  return true;
}

}  // namespace fileherd
