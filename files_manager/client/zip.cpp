#include "zip.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "crc.hpp"
#include "platform/crc32.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/zip_archive.hpp"

namespace fileherd {

namespace fs = platform::fs;
namespace zip = platform::zip;
using platform::text::debug;
using std::filesystem::path;

namespace {

// Large blocks keep the system calls few; one buffer per thread, none per entry.
constexpr std::size_t kCopyBlock = 1 << 20;

constexpr mode_t kExecutableMode = 0755;

bool is_forced_executable(const path& target, std::span<const std::string_view> names) {
  const std::string name = target.filename().string();
  for (std::string_view forced : names)
    if (name == forced) return true;
  return false;
}

// Creates `dir` and its parents unless something is there already.
Status<Error> ensure_directory(const path& dir) {
  if (fs::stat(dir)) return Ok{};
  if (auto made = fs::create_directories(dir); !made)
    return Error::with_context(fmt::format("Failed to create directory: {}", debug(dir)),
                               std::move(made).error());
  return Ok{};
}

// Streams the entry, `size` bytes as declared, into the new file `out`, which this closes, and
// yields the CRC-32 of the bytes it wrote: the entry's check needs no second read of the file.
// The room of an entry larger than a block is set aside first, so the disk lays it out in one go
// (and a disk without that much room fails at once, as the writes would); a smaller one is one
// write.
Result<std::uint32_t, Error> copy_entry(zip::EntryReader& reader, std::uint64_t size, fs::Fd out) {
  thread_local std::vector<std::uint8_t> buffer(kCopyBlock);
  std::uint32_t crc = platform::crc32::kInitial;
  Status<Error> status = size >= kCopyBlock ? fs::reserve(out.get(), 0, size) : Status<Error>(Ok{});
  std::uint64_t copied = 0;
  while (status) {
    auto n = reader.read(buffer);
    if (!n) {
      status = std::move(n).error();
      break;
    }
    if (*n == 0) break;
    const std::span<const std::uint8_t> block(buffer.data(), *n);
    if (auto w = fs::write_all(out.get(), block); !w) {
      status = std::move(w).error();
      break;
    }
    copied += *n;
    crc = platform::crc32::update(crc, block);
  }
  // An entry that ended early keeps only what was written, not the room set aside for the rest.
  if (!status || copied < size) fs::release_reserved(out.get());
  if (auto closed = out.close(); !closed && status) status = std::move(closed).error();
  if (!status) return std::move(status).error();
  return crc;
}

Status<Error> set_mode(const path& target, std::uint32_t archive_mode,
                       std::span<const std::string_view> executable_names) {
  if (is_forced_executable(target, executable_names)) {
    if (auto set = fs::chmod(target, kExecutableMode); !set)
      return Error::with_context(
          fmt::format("Failed to set file permissions. file: {}", debug(target)),
          std::move(set).error());
    return Ok{};
  }
  // Only the permission bits: no setuid, setgid or sticky bit from a downloaded archive.
  mode_t mode = archive_mode & 0777;
  if (auto st = fs::lstat(target); st && S_ISDIR(st->st_mode))
    mode |= 0700;  // we must still be able to use it
  if (auto set = fs::chmod(target, mode); !set)
    return Error::with_context(fmt::format("Failed to set file permissions. file: {}, mode: {}",
                                           debug(target), archive_mode),
                               std::move(set).error());
  return Ok{};
}

// The longest link text we create: longer ones cannot be resolved by the system anyway.
constexpr std::size_t kMaxLinkText = 4095;

// Whether the link `name` -> `text` is one we create: relative, and inside the extraction
// directory however the links it passes through resolve. ".." may only lead the text and may not
// climb above the extraction directory from the link's own directory; every later component
// names something inside (a directory, a file, or a link that passed this same test).
bool is_safe_link(const path& name, std::string_view text) {
  if (text.empty() || text.front() == '/' || text.find('\0') != std::string_view::npos)
    return false;
  std::size_t depth = 0;
  for (const auto& part : name.parent_path())
    if (part != "." && !part.empty()) ++depth;
  bool leading = true;
  for (const auto& part : path(std::string(text))) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!leading || depth == 0) return false;
      --depth;
      continue;
    }
    leading = false;
  }
  return true;
}

// The text of the symbolic-link entry `name`, when it is a link we create (see is_safe_link);
// none when it is too long to be a link or unsafe.
Result<std::optional<std::string>, Error> safe_link_text(const zip::Entry& entry,
                                                         zip::EntryReader& reader,
                                                         const path& name) {
  if (entry.uncompressed_size > kMaxLinkText) return std::optional<std::string>();
  std::vector<std::uint8_t> buffer(kMaxLinkText + 1);
  std::size_t size = 0;
  while (true) {
    auto n = reader.read(std::span(buffer).subspan(size));
    if (!n) return std::move(n).error();
    if (*n == 0) break;
    size += *n;
  }
  std::string text(buffer.begin(), buffer.begin() + size);
  if (!is_safe_link(name, text)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

std::uint32_t crc_of_text(std::string_view text) {
  return platform::crc32::update(
      platform::crc32::kInitial,
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Whether the link at `link` holds text whose CRC is `expected` (never read through the link).
bool link_has_crc(const path& link, std::int64_t expected) {
  auto text = fs::read_link(link);
  return text && crc_matches(crc_of_text(text->native()), expected);
}

// Extracts a symbolic-link entry as a link. Ok without creating anything when the link is unsafe:
// it is skipped like an unsafe name.
Status<Error> extract_link(const zip::Entry& entry, zip::EntryReader& reader, const path& name,
                           const path& target, std::int64_t expected_crc) {
  auto text = safe_link_text(entry, reader, name);
  if (!text)
    return Error::with_context(fmt::format("Failed to unzip file: {}", debug(target)),
                               std::move(text).error());
  if (!*text) return Ok{};
  if (auto made = ensure_directory(target.parent_path()); !made) return made;
  if (const auto st = fs::lstat(target); st && !S_ISDIR(st->st_mode)) (void)fs::unlink(target);
  if (auto made = fs::symlink(**text, target); !made)
    return Error::with_context(fmt::format("Failed to create out file: {}", debug(target)),
                               std::move(made).error());
  if (!link_has_crc(target, expected_crc)) return Error("CRC mismatch for extracted file.");
  return Ok{};  // no mode: chmod would follow the link
}

// Opens `archive` and reads its central directory. An open failure is "<what> {:?}" over the
// system's error; a reader error comes back unchanged.
Result<zip::Archive, Error> open_archive(const path& archive, std::string_view what) {
  auto file = fs::open_regular(archive, false);
  if (!file)
    return Error::with_context(fmt::format("{} {}", what, debug(archive)), std::move(file).error());
  return zip::Archive::read(std::move(*file));
}

}  // namespace

Result<std::vector<path>, Error> unzip_file(const path& archive, const path& output_directory,
                                            std::optional<std::int64_t> expected_crc,
                                            std::span<const std::string_view> executable_names) {
  auto opened = open_archive(archive, "Failed to open file to unzip. File");
  if (!opened) return std::move(opened).error();
  const zip::Archive& zip_archive = *opened;

  if (auto made = ensure_directory(output_directory); !made) return std::move(made).error();
  std::vector<path> written;

  // Directory modes are applied after the last entry, so a read-only directory does not stop
  // the entries inside it from being written.
  std::vector<std::pair<path, std::uint32_t>> directory_modes;

  const auto& entries = zip_archive.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& entry = entries[i];
    auto reader = zip_archive.open_entry(i);
    if (!reader) return std::move(reader).error();
    const auto name = entry.safe_name();
    if (!name) continue;  // would land outside the output directory
    const path target = output_directory / *name;

    // Nothing is written, or has its mode changed, through a link inside the tree: not one the
    // archive made, not one planted there.
    if (auto link = fs::first_link_beneath(output_directory, target, entry.is_directory())) {
      const char* what =
          entry.is_directory() ? "Failed to create directory: {}" : "Failed to create out file: {}";
      return Error::with_context(fmt::format(fmt::runtime(what), debug(target)),
                                 fs::link_in_path(*link));
    }

    if (entry.is_directory()) {
      if (auto made = fs::create_directories(target); !made)
        return Error::with_context(fmt::format("Failed to create directory: {}", debug(target)),
                                   std::move(made).error());
      // A directory has no data to check: it is exempt from the CRC comparison.
      if (auto mode = entry.unix_mode()) directory_modes.emplace_back(target, *mode);
      continue;
    }

    const std::int64_t expected =
        expected_crc ? *expected_crc : static_cast<std::int64_t>(entry.crc32);

    if (entry.is_symlink()) {
      if (auto made = extract_link(entry, **reader, *name, target, expected); !made)
        return std::move(made).error();
      continue;
    }

    if (auto made = ensure_directory(target.parent_path()); !made) return std::move(made).error();
    // A file left by an earlier install may be read-only, or a link (symbolic or hard) to a file
    // elsewhere: it is replaced by a new file, never written through.
    auto out = fs::create_fresh(target);
    if (!out)
      return Error::with_context(fmt::format("Failed to create out file: {}", debug(target)),
                                 std::move(out).error());
    auto copied = copy_entry(**reader, entry.uncompressed_size, std::move(*out));
    if (!copied)
      return Error::with_context(fmt::format("Failed to unzip file: {}", debug(target)),
                                 std::move(copied).error());

    if (!crc_matches(*copied, expected)) return Error("CRC mismatch for extracted file.");
    written.push_back(target);

    if (auto mode = entry.unix_mode())
      if (auto set = set_mode(target, *mode, executable_names); !set) return std::move(set).error();
  }

  for (auto it = directory_modes.rbegin(); it != directory_modes.rend(); ++it)
    if (auto set = set_mode(it->first, it->second, executable_names); !set)
      return std::move(set).error();
  return written;
}

Result<std::vector<path>, Error> extracted_names(const path& archive) {
  auto opened = open_archive(archive, "Failed to open zip file. File");
  if (!opened) return std::move(opened).error();
  std::vector<path> names;
  const auto& entries = opened->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& entry = entries[i];
    if (entry.is_directory()) continue;
    auto name = entry.safe_name();
    if (!name) continue;
    if (entry.is_symlink()) {
      auto reader = opened->open_entry(i);
      if (!reader) return std::move(reader).error();
      auto text = safe_link_text(entry, **reader, *name);
      if (!text) return std::move(text).error();
      if (!*text) continue;
    }
    names.push_back(std::move(*name));
  }
  return names;
}

Result<bool, Error> verify_zip_crc(const path& archive, const path& directory) {
  auto opened = open_archive(archive, "Failed to open zip file. File");
  if (!opened) return std::move(opened).error();
  const zip::Archive& zip_archive = *opened;

  const auto& entries = zip_archive.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& entry = entries[i];
    auto reader = zip_archive.open_entry(i);
    if (!reader) return std::move(reader).error();
    const auto name = entry.safe_name();
    if (!name) continue;
    const path path = directory / *name;
    // A link is checked as extraction left it: the link itself, its text against the entry's CRC.
    const bool link = entry.is_symlink();
    if (link) {
      auto text = safe_link_text(entry, **reader, *name);
      if (!text) return std::move(text).error();
      if (!*text) continue;  // never extracted
    }
    LOG_DEBUG(kZipLogTarget, "Verifying crc for: {}. Expected crc: {}", debug(path), entry.crc32);
    if (link ? !fs::lstat(path) : !fs::stat(path)) {
      LOG_WARN(kZipLogTarget, "File does not exist: {}", debug(path));
      return false;
    }
    // A directory has no data to check: being there is enough.
    if (entry.is_directory()) continue;
    if (link ? !link_has_crc(path, entry.crc32) : !verify_crc(path, entry.crc32)) {
      LOG_WARN(kZipLogTarget, "CRC mismatch for: {}", debug(path));
      return false;
    }
  }
  return true;
}

}  // namespace fileherd
