// The ZIP container: the end of central directory (and its ZIP64 forms), the central-directory
// entries with their raw name bytes, and streams of entry data read with pread.
//
// Opening an archive reads only its central directory; entry data is decoded as it is read
// (see codecs.hpp), and the output of an entry is held to the size the archive declares for it.
// Errors read "invalid Zip archive: ..." for damaged or truncated archives and "unsupported Zip
// archive: ..." for what this reader refuses (encrypted entries, spanned archives, unknown
// methods). An Archive and its entry readers may be used from one thread at a time each; readers
// share the archive's descriptor and may outlive the Archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codecs.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/zip_format.hpp"

namespace fileherd::platform::zip {

struct Entry {
  std::string name;  // the stored name, byte for byte
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;  // from the start of the file (prepended data counted)

  // The system that wrote the entry ("version made by", high byte); 3 is Unix.
  std::uint8_t host() const { return static_cast<std::uint8_t>(version_made_by >> 8); }
  // The Unix mode (file-type bits included), present only when a Unix host recorded one.
  std::optional<std::uint32_t> unix_mode() const;
  bool is_directory() const;
  // A symbolic link recorded by a Unix host (`zip -y`): its data is the link's text.
  bool is_symlink() const;
  bool is_encrypted() const;
  // See safe_relative_name.
  std::optional<std::filesystem::path> safe_name() const;
};

// `name` as a relative path that stays inside the directory it is joined to, with "." and
// resolved ".." components removed; none when the name contains a NUL, is absolute, or climbs
// above its base through "..".
std::optional<std::filesystem::path> safe_relative_name(std::string_view name);

// The decoded data of one entry. Ends with an error when the data is damaged, or decodes to
// more or fewer bytes than the entry's declared uncompressed size.
class EntryReader {
 public:
  EntryReader(std::unique_ptr<codecs::Decoder> decoder, std::uint64_t declared_size);
  // Up to `out.size()` bytes; 0 (for a non-empty `out`) once the entry has ended.
  Result<std::size_t, Error> read(std::span<std::uint8_t> out);

 private:
  std::unique_ptr<codecs::Decoder> decoder_;
  std::uint64_t declared_size_;
  std::uint64_t produced_ = 0;
  bool ended_ = false;
};

class Archive {
 public:
  // Reads the central directory of the archive open on `fd`, which the archive keeps open for
  // its entry readers. The end record must agree with the directory it points at: one that
  // counts fewer entries than the directory holds, or gives it another size, is an invalid
  // archive. So is one with two entries for one path (after safe_relative_name; a directory
  // named twice excepted): readers disagree on which of them is meant.
  static Result<Archive, Error> read(fs::Fd fd);

  const std::vector<Entry>& entries() const { return entries_; }

  // Checks entry `index` can be read (not encrypted, a supported method, a local header where
  // the central directory says, data inside the file) and returns a stream of its data.
  Result<std::unique_ptr<EntryReader>, Error> open_entry(std::size_t index) const;

 private:
  struct File;
  Archive(std::shared_ptr<const File> file, std::vector<Entry> entries);

  std::shared_ptr<const File> file_;
  std::vector<Entry> entries_;
};

}  // namespace fileherd::platform::zip
