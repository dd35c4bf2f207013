#include "zip.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "crc.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/zip_archive.hpp"

namespace fileherd {

namespace fs = std::filesystem;
namespace zip = platform::zip;
using platform::text::debug;

namespace {

constexpr std::size_t kCopyBlock = 65536;

// Executables whose bits are forced, whatever mode the archive gives them.
constexpr std::array<std::string_view, 2> kExecutableNames = {"QLMClient", "crashpad_handler"};
constexpr mode_t kExecutableMode = 0755;

bool is_forced_executable(const fs::path& target) {
  const std::string name = target.filename().string();
  for (std::string_view forced : kExecutableNames)
    if (name == forced) return true;
  return false;
}

Error create_directory_error(const fs::path& dir, const std::error_code& ec) {
  return Error::with_context(fmt::format("Failed to create directory: {}", debug(dir)),
                             Error::from_error_code(ec));
}

Status<Error> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Ok{};
}

// Streams the entry into the open file `fd`, which this closes.
Status<Error> copy_entry(zip::EntryReader& reader, int fd) {
  std::vector<std::uint8_t> buffer(kCopyBlock);
  Status<Error> status = Ok{};
  while (true) {
    auto n = reader.read(buffer);
    if (!n) {
      status = std::move(n).error();
      break;
    }
    if (*n == 0) break;
    if (auto w = write_all(fd, buffer.data(), *n); !w) {
      status = std::move(w).error();
      break;
    }
  }
  if (::close(fd) != 0 && status) status = Error::from_errno(errno);
  return status;
}

Status<Error> set_mode(const fs::path& target, std::uint32_t archive_mode) {
  if (is_forced_executable(target)) {
    if (::chmod(target.c_str(), kExecutableMode) != 0)
      return Error::with_context(
          fmt::format("Failed to set file permissions. file: {}", debug(target)),
          Error::from_errno(errno));
    return Ok{};
  }
  // Only the permission bits: no setuid, setgid or sticky bit from a downloaded archive.
  mode_t mode = archive_mode & 0777;
  if (fs::is_directory(fs::symlink_status(target)))
    mode |= 0700;  // we must still be able to use it
  if (::chmod(target.c_str(), mode) != 0)
    return Error::with_context(fmt::format("Failed to set file permissions. file: {}, mode: {}",
                                           debug(target), archive_mode),
                               Error::from_errno(errno));
  return Ok{};
}

// Opens `archive` and reads its central directory. An open failure is "<what> {:?}" over the
// system's error; a reader error comes back unchanged.
Result<zip::Archive, Error> open_archive(const fs::path& archive, std::string_view what) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Error::with_context(fmt::format("{} {}", what, debug(archive)),
                               Error::from_errno(errno));
  return zip::Archive::read(fd);
}

}  // namespace

Status<Error> unzip_file(const fs::path& archive, const fs::path& output_directory,
                         std::optional<std::int64_t> expected_crc) {
  auto opened = open_archive(archive, "Failed to open file to unzip. File");
  if (!opened) return std::move(opened).error();
  const zip::Archive& zip_archive = *opened;

  std::error_code ec;
  if (!fs::exists(output_directory, ec)) {
    fs::create_directories(output_directory, ec);
    if (ec) return create_directory_error(output_directory, ec);
  }

  // Directory modes are applied after the last entry, so a read-only directory does not stop
  // the entries inside it from being written.
  std::vector<std::pair<fs::path, std::uint32_t>> directory_modes;

  const auto& entries = zip_archive.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& entry = entries[i];
    auto reader = zip_archive.open_entry(i);
    if (!reader) return std::move(reader).error();
    const auto name = entry.safe_name();
    if (!name) continue;  // would land outside the output directory
    const fs::path target = output_directory / *name;

    if (entry.is_directory()) {
      fs::create_directories(target, ec);
      if (ec) return create_directory_error(target, ec);
      // A directory has no data to check: it is exempt from the CRC comparison.
      if (auto mode = entry.unix_mode()) directory_modes.emplace_back(target, *mode);
      continue;
    }

    const fs::path parent = target.parent_path();
    if (!fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) return create_directory_error(parent, ec);
    }
    // A file left by an earlier install may be read-only, or a link pointing elsewhere: remove
    // it rather than write through it. A failure to remove shows up when the file is created.
    if (const auto st = fs::symlink_status(target, ec);
        !ec && fs::exists(st) && !fs::is_directory(st))
      fs::remove(target, ec);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0)
      return Error::with_context(fmt::format("Failed to create out file: {}", debug(target)),
                                 Error::from_errno(errno));
    if (auto copied = copy_entry(**reader, out); !copied)
      return Error::with_context(fmt::format("Failed to unzip file: {}", debug(target)),
                                 std::move(copied).error());

    const std::int64_t expected =
        expected_crc ? *expected_crc : static_cast<std::int64_t>(entry.crc32);
    if (!verify_crc(target, expected)) return Error("CRC mismatch for extracted file.");

    if (auto mode = entry.unix_mode())
      if (auto set = set_mode(target, *mode); !set) return set;
  }

  for (auto it = directory_modes.rbegin(); it != directory_modes.rend(); ++it)
    if (auto set = set_mode(it->first, it->second); !set) return set;
  return Ok{};
}

Result<bool, Error> verify_zip_crc(const fs::path& archive, const fs::path& directory) {
  auto opened = open_archive(archive, "Failed to open zip file. File");
  if (!opened) return std::move(opened).error();
  const zip::Archive& zip_archive = *opened;

  const auto& entries = zip_archive.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& entry = entries[i];
    if (auto reader = zip_archive.open_entry(i); !reader) return std::move(reader).error();
    const auto name = entry.safe_name();
    if (!name) continue;
    const fs::path path = directory / *name;
    LOG_DEBUG(kZipLogTarget, "Verifying crc for: {}. Expected crc: {}", debug(path), entry.crc32);
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      LOG_WARN(kZipLogTarget, "File does not exist: {}", debug(path));
      return false;
    }
    // A directory has no data to check: being there is enough.
    if (entry.is_directory()) continue;
    if (!verify_crc(path, entry.crc32)) {
      LOG_WARN(kZipLogTarget, "CRC mismatch for: {}", debug(path));
      return false;
    }
  }
  return true;
}

}  // namespace fileherd
