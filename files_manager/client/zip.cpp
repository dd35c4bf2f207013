// Extracting a downloaded archive beneath the install directory, and checking a kept one.
#include "zip.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "block_pipe.hpp"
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

Error directory_failure(const path& dir, Error cause) {
  return Error::with_context(fmt::format("Failed to create directory: {}", debug(dir)),
                             std::move(cause));
}

// The directory `dir` below the tree's root, made when missing.
Result<fs::Fd, Error> ensure_directory(const fs::Tree& tree, const path& dir) {
  auto opened = tree.directory(dir, true);
  if (!opened) return directory_failure(dir, std::move(opened).error());
  return opened;
}

// An entry of a few blocks or more, inflated straight into the blocks of a pipe that runs the
// CRC-32 and the write beside the inflater (see BlockPipe): the two overlap.
Status<Error> pipe_entry(zip::EntryReader& reader, fs::Fd& out, std::uint64_t& copied,
                         std::uint32_t& crc) {
  BlockPipe pipe(out.get(), platform::crc32::kInitial, std::nullopt);
  Status<Error> status = Ok{};
  while (status) {
    auto block = pipe.block();
    if (!block) {
      status = std::move(block).error();
      break;
    }
    auto n = reader.read(std::span(reinterpret_cast<std::uint8_t*>(block->data()), block->size()));
    pipe.submit(n ? *n : 0);
    if (!n) {
      status = std::move(n).error();
      break;
    }
    if (*n == 0) break;
    copied += *n;
  }
  if (auto drained = pipe.drain(); !drained && status) status = std::move(drained).error();
  crc = pipe.crc();
  return status;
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
  if (status && size >= BlockPipe::kWorthFrom) status = pipe_entry(reader, out, copied, crc);
  while (status && size < BlockPipe::kWorthFrom) {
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

// Sets the mode of the file or directory open on `fd`, which is `target`.
Status<Error> set_mode(int fd, const path& target, bool directory, std::uint32_t archive_mode,
                       std::span<const std::string_view> executable_names) {
  if (!directory && is_forced_executable(target, executable_names)) {
    if (auto set = fs::fchmod(fd, kExecutableMode); !set)
      return Error::with_context(
          fmt::format("Failed to set file permissions. file: {}", debug(target)),
          std::move(set).error());
    return Ok{};
  }
  // Only the permission bits: no setuid, setgid or sticky bit from a downloaded archive.
  mode_t mode = archive_mode & 0777;
  if (directory) mode |= 0700;  // we must still be able to use it
  if (auto set = fs::fchmod(fd, mode); !set)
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

bool link_has_crc(const fs::Tree::Place& at, std::int64_t expected) {
  auto text = fs::read_link_at(at.directory.get(), at.name);
  return text && crc_matches(crc_of_text(text->native()), expected);
}

Error out_file_failure(const path& target, Error cause) {
  return Error::with_context(fmt::format("Failed to create out file: {}", debug(target)),
                             std::move(cause));
}

// Extracts a symbolic-link entry as a link. Ok without creating anything when the link is unsafe:
// it is skipped like an unsafe name.
Status<Error> extract_link(const zip::Entry& entry, zip::EntryReader& reader, const fs::Tree& tree,
                           const path& name, const path& target, std::int64_t expected_crc) {
  auto text = safe_link_text(entry, reader, name);
  if (!text)
    return Error::with_context(fmt::format("Failed to unzip file: {}", debug(target)),
                               std::move(text).error());
  if (!*text) return Ok{};
  auto at = tree.place(target, true);
  if (!at) return directory_failure(target.parent_path(), std::move(at).error());
  const int dir = at->directory.get();
  if (const auto st = fs::lstat_at(dir, at->name); st && !S_ISDIR(st->st_mode))
    (void)fs::unlink_at(dir, at->name);
  if (auto made = fs::symlink_at(**text, dir, at->name); !made)
    return out_file_failure(target, std::move(made).error());
  if (!link_has_crc(*at, expected_crc)) return Error("CRC mismatch for extracted file.");
  return Ok{};  // no mode: chmod would follow the link
}

// Extracts a regular file entry as a new file (a file left by an earlier install may be
// read-only, or a link, symbolic or hard, to a file elsewhere: it is replaced, never written
// through). Its mode is set on the descriptor before the data: a read-only mode does not stop the
// writes of the descriptor that is open already. Yields the CRC-32 of what it wrote.
Result<std::uint32_t, Error> extract_file(const zip::Entry& entry, zip::EntryReader& reader,
                                          const fs::Tree& tree, const path& target,
                                          std::span<const std::string_view> executable_names) {
  auto at = tree.place(target, true);
  if (!at) {
    // A link on the way is the file's own failure; a directory that cannot be made, the
    // directory's.
    if (at.error().os_error() == 0) return out_file_failure(target, std::move(at).error());
    return directory_failure(target.parent_path(), std::move(at).error());
  }
  auto out = fs::create_fresh_at(at->directory.get(), at->name);
  if (!out) return out_file_failure(target, std::move(out).error());
  if (auto mode = entry.unix_mode())
    if (auto set = set_mode(out->get(), target, false, *mode, executable_names); !set)
      return std::move(set).error();
  auto copied = copy_entry(reader, entry.uncompressed_size, std::move(*out));
  if (!copied)
    return Error::with_context(fmt::format("Failed to unzip file: {}", debug(target)),
                               std::move(copied).error());
  return copied;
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
  // The output directory is the caller's to choose, links on its way included; what is below it
  // resolves beneath its parent.
  path root = output_directory.parent_path();
  if (root.empty()) root = ".";
  if (auto made = fs::create_directories(root); !made)
    return directory_failure(root, std::move(made).error());
  auto tree = fs::Tree::open(root);
  if (!tree) return directory_failure(root, std::move(tree).error());
  return unzip_file(archive, *tree, output_directory, expected_crc, executable_names);
}

namespace {

// Whether `staged` is what the central directory says of the archive: the same entries in the
// same order at the same places, each as its local header described it, and every file with
// data inflated to its entry's CRC-32 and to the caller's expected CRC. Anything else (a local
// header that disagrees with the central directory, entries the stream could not place, data
// that differs) is left to the extraction from the archive, which reports it in its own words.
bool staged_agrees(const std::vector<zip::Entry>& entries, const StagedEntries& staged,
                   std::optional<std::int64_t> expected_crc) {
  if (staged.entries.size() != entries.size()) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& e = entries[i];
    const StagedEntry& s = staged.entries[i];
    if (s.local_header_offset != e.local_header_offset || s.name != e.name || s.flags != e.flags ||
        s.method != e.method || s.crc32 != e.crc32 || s.compressed_size != e.compressed_size ||
        s.uncompressed_size != e.uncompressed_size)
      return false;
    if (e.is_directory()) continue;
    if (!s.staged_crc || *s.staged_crc != e.crc32) return false;
    if (expected_crc && !e.is_symlink() && !crc_matches(*s.staged_crc, *expected_crc)) return false;
  }
  return true;
}

// Moves the file that entry `index` was inflated to into its place, with the mode extraction
// would give it. Yields its CRC-32. Anything at the place but a file or a link (which extraction
// would replace as well) is an error here, left to the extraction from the archive.
Result<std::uint32_t, Error> place_staged(const zip::Entry& entry, const StagedEntries& staged,
                                          std::size_t index, const fs::Tree& tree,
                                          const path& target,
                                          std::span<const std::string_view> executable_names) {
  auto at = tree.place(target, true);
  if (!at) return std::move(at).error();
  if (auto st = fs::lstat_at(at->directory.get(), at->name);
      st && !S_ISREG(st->st_mode) && !S_ISLNK(st->st_mode) && !S_ISFIFO(st->st_mode))
    return Error("Not a file");
  const std::string name = staged_name(index);
  auto file = fs::open_at(staged.folder, name, O_RDONLY | O_NOFOLLOW);
  if (!file) return std::move(file).error();
  if (auto mode = entry.unix_mode())
    if (auto set = set_mode(file->get(), target, false, *mode, executable_names); !set)
      return std::move(set).error();
  if (auto moved = fs::rename_at(staged.folder, name, at->directory.get(), at->name); !moved)
    return std::move(moved).error();
  return *staged.entries[index].staged_crc;
}

Result<std::vector<path>, Error> extract_all(const zip::Archive& zip_archive, const fs::Tree& tree,
                                             const path& output_directory,
                                             std::optional<std::int64_t> expected_crc,
                                             std::span<const std::string_view> executable_names,
                                             const StagedEntries* staged) {
  // Made when nothing is there; anything else at its place fails the entries that need it.
  if (auto there = tree.directory(output_directory, false);
      !there && there.error().os_error() == ENOENT)
    if (auto made = ensure_directory(tree, output_directory); !made) return std::move(made).error();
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
    // Every step below resolves beneath the tree's root: nothing is written, or has its mode
    // changed, through a link inside the tree, not one the archive made, not one planted there.
    const path target = output_directory / *name;

    if (entry.is_directory()) {
      if (auto made = ensure_directory(tree, target); !made) return std::move(made).error();
      // A directory has no data to check: it is exempt from the CRC comparison.
      if (auto mode = entry.unix_mode()) directory_modes.emplace_back(target, *mode);
      continue;
    }

    const std::int64_t expected =
        expected_crc ? *expected_crc : static_cast<std::int64_t>(entry.crc32);

    if (entry.is_symlink()) {
      if (auto made = extract_link(entry, **reader, tree, *name, target, expected); !made)
        return std::move(made).error();
      continue;
    }

    auto copied = staged ? place_staged(entry, *staged, i, tree, target, executable_names)
                         : extract_file(entry, **reader, tree, target, executable_names);
    if (!copied) return std::move(copied).error();
    if (!crc_matches(*copied, expected)) return Error("CRC mismatch for extracted file.");
    written.push_back(target);
  }

  for (auto it = directory_modes.rbegin(); it != directory_modes.rend(); ++it) {
    auto dir = tree.directory(it->first, false);
    if (!dir) return directory_failure(it->first, std::move(dir).error());
    if (auto set = set_mode(dir->get(), it->first, true, it->second, executable_names); !set)
      return std::move(set).error();
  }
  return written;
}

}  // namespace

std::string staged_name(std::size_t index) { return std::to_string(index); }

Result<std::uint32_t, Error> write_entry(zip::EntryReader& reader, std::uint64_t size, fs::Fd out) {
  return copy_entry(reader, size, std::move(out));
}

Result<std::vector<path>, Error> unzip_file(const path& archive, const fs::Tree& tree,
                                            const path& output_directory,
                                            std::optional<std::int64_t> expected_crc,
                                            std::span<const std::string_view> executable_names,
                                            const StagedEntries* staged) {
  auto opened = open_archive(archive, "Failed to open file to unzip. File");
  if (!opened) return std::move(opened).error();
  // The staged files are a head start, never a different outcome: whatever keeps them from
  // being used, the archive is extracted as it would have been without them.
  if (staged && staged_agrees(opened->entries(), *staged, expected_crc))
    if (auto placed =
            extract_all(*opened, tree, output_directory, expected_crc, executable_names, staged))
      return placed;
  return extract_all(*opened, tree, output_directory, expected_crc, executable_names, nullptr);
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

Result<bool, Error> verify_zip_crc(const path& archive, const path& directory, QuickCheck* quick) {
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
    if (!link && quick && quick->trusted(path, entry.crc32)) continue;
    if (link ? !link_has_crc(path, entry.crc32) : !verify_crc_kept(path, entry.crc32, quick)) {
      LOG_WARN(kZipLogTarget, "CRC mismatch for: {}", debug(path));
      return false;
    }
  }
  return true;
}

void keep_extracted(const path& archive, const path& directory, QuickCheck& quick) {
  auto opened = open_archive(archive, "Failed to open zip file. File");
  if (!opened) return;
  // Only what extraction wrote as a file of its own, and checked against its CRC on the way.
  for (const zip::Entry& entry : opened->entries()) {
    if (entry.is_directory() || entry.is_symlink()) continue;
    if (const auto name = entry.safe_name()) quick.keep_written(directory / *name, entry.crc32);
  }
}

}  // namespace fileherd
