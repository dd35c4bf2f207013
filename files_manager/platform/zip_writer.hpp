// Writing ZIP archives that every reader agrees on, byte for byte the same for the same input.
//
// Entries are written in the order they are added (callers sort them), each with the fixed
// time 1980-01-01 00:00, a Unix "version made by" with the entry's mode in the external
// attributes, and no extra field other than ZIP64's. Sizes and CRCs are known before the central
// directory is written: a file entry's local header is written first with zeros and rewritten
// in place once its data is out, so no data descriptor is needed. ZIP64 fields are used for an
// entry or an archive that needs them (4 GiB and more, 65535 entries and more) or, for tests of
// that form, for everything (`force_zip64`).
//
// A file entry is stored when deflate would not make it smaller, or when the caller says so (a
// sample showed deflate would not pay). Deflate runs in pieces on several cores (deflate.hpp):
// the bytes are the same whatever the number of workers. Symbolic links are entries
// with S_IFLNK in their mode and the link's text as their (stored) data, as `zip -y` writes them.
//
// The reader beside it (zip_archive.hpp) reads back all it writes; both take their fixed numbers
// from zip_format.hpp. One writer belongs to one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codecs.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/runtime.hpp"

namespace fileherd::platform::zip {

// What a file entry's data was: its CRC-32 and size, and what it took in the archive.
struct WrittenEntry {
  std::uint32_t crc32 = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::uint16_t method = codecs::kStored;
};

// Sees every block of a file entry's data as it is read (for a content hash, say), once: an
// entry that is stored after deflate did not pay is read again without it.
using DataObserver = std::function<void(std::span<const std::uint8_t>)>;

class ZipWriter {
 public:
  struct Options {
    bool force_zip64 = false;
    bool allow_deflate = true;  // false: every file entry is stored
    // Pieces of one entry deflated at once; 0: deflate::default_width(). The archive's bytes do
    // not depend on it.
    std::size_t deflate_width = 0;
    // Checked between blocks: a requested stop ends add_file with the error "Stopped", so a
    // large file does not hold a stopped run up.
    platform::runtime::StopToken stop = {};
  };

  // Writes into `out`, an empty file opened for reading and writing; the writer owns it.
  ZipWriter(fs::Fd out, Options options);

  // How a file entry's data is written: deflated, or stored where deflate does not make it
  // smaller (which costs a second read); or stored at once.
  enum class Method { Smallest, Stored };

  // Adds a regular file: reads `source` (a descriptor at offset 0) to its end. `mode` is the
  // permission bits to record (S_IFREG is added). After a failure, source_failed() tells whether
  // reading the source failed rather than writing the archive.
  Result<WrittenEntry, Error> add_file(std::string_view name, int source, mode_t mode,
                                       const DataObserver& observer = {},
                                       Method method = Method::Smallest);
  // Adds a symbolic link whose text is `target`.
  Status<Error> add_link(std::string_view name, std::string_view target);
  // Adds a directory; `name` ends in "/".
  Status<Error> add_directory(std::string_view name, mode_t mode);

  // Writes the central directory and the end records, and closes the file (reporting the
  // close's error). The archive's size is then size().
  Status<Error> finish();
  std::uint64_t size() const { return offset_; }
  // The CRC-32 of the whole archive file, once finished.
  std::uint32_t archive_crc32() const { return archive_crc_; }
  bool source_failed() const { return source_failed_; }

 private:
  struct Central {
    std::string name;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t local_offset = 0;
    std::uint32_t external = 0;
    std::uint16_t method = codecs::kStored;
    bool zip64 = false;          // the local header has the ZIP64 extra field
    std::uint32_t data_crc = 0;  // of the entry's bytes as stored in the archive
  };

  struct Data {
    WrittenEntry entry;
    std::uint32_t stored_crc = 0;  // of the bytes written
  };

  std::string local_header(const Central& entry) const;
  Status<Error> add_bytes(std::string_view name, std::string_view data, std::uint32_t mode);
  Result<Data, Error> write_data(int source, std::uint16_t method, bool zip64,
                                 const DataObserver& observer);
  std::string central_record(const Central& entry) const;
  std::string end_records(std::uint64_t directory_offset, std::uint64_t directory_size) const;

  fs::Fd out_;
  Options options_;
  std::uint64_t offset_ = 0;
  std::vector<Central> entries_;
  std::uint32_t archive_crc_ = 0;
  bool source_failed_ = false;
};

}  // namespace fileherd::platform::zip
