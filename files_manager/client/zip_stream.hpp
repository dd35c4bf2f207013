// Inflating an archive while it downloads. The download writes the archive to its partial file as
// before; beside it, a worker of the stream's own follows the file as it grows, reads each local
// header and inflates the entry behind it into a staging folder next to the partial, so that
// inflating overlaps the transfer instead of following it. Nothing lands in the install tree
// here: once the download is complete and checked, unzip_file compares the staged entries with
// the archive's central directory and moves the files into place, or extracts the archive from
// disk as before when they disagree or the stream gave up.
//
// The stream gives up, leaving the archive to the extraction from disk, at anything it cannot
// follow in one pass: data before the first local header, a data descriptor (sizes only after
// the data), encryption, a method without a decoder, an entry that decodes wrongly, more data
// declared than the record says the archive unpacks to, or an archive that ends early.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/fs.hpp"
#include "platform/runtime.hpp"
#include "zip.hpp"

namespace fileherd {

// One download's stream. The transfer calls begin, arrived (from the thread that writes the
// file) and end; the install step calls finish. Destroying it stops the worker and removes the
// staging folder with whatever it still holds.
class ArchiveStream {
 public:
  // `unpacked_limit`: the most bytes the entries may declare in all (the record's uncompressed
  // size); a stream whose entries declare more gives up before inflating them.
  explicit ArchiveStream(std::uint64_t unpacked_limit);
  ~ArchiveStream();
  ArchiveStream(const ArchiveStream&) = delete;
  ArchiveStream& operator=(const ArchiveStream&) = delete;

  // The transfer starts writing the archive from its first byte into the file open on
  // `archive_fd`; the staging folder is `name` in the open directory `folder_fd` (made afresh,
  // whatever was there). Both descriptors are duplicated. A stream begun before starts over.
  void begin(int archive_fd, int folder_fd, const std::string& name);
  bool begun() const { return folder_.valid(); }

  // The file holds the archive's first `bytes` bytes. Thread-safe.
  void arrived(std::uint64_t bytes);
  // No more bytes will come, whether the transfer completed or not.
  void end();

  // After end: waits for the worker; the staged entries when it followed the archive up to its
  // central directory, else none (and the staging folder is emptied).
  const StagedEntries* finish();

 private:
  void stop_worker();
  void work();
  Status<Error> follow();
  Result<bool, Error> entry_at(std::uint64_t& offset, std::uint64_t& declared);
  Result<bool, Error> read_exact(std::uint64_t offset, std::span<std::uint8_t> out);
  // Waits until the file holds `end` bytes: false when the transfer ended first or the stream
  // is stopping.
  bool wait_for(std::uint64_t end);
  // Up to `out.size()` bytes at `offset`, as many as have arrived (at least one); 0 when none
  // will.
  Result<std::size_t, Error> read_some(std::uint64_t offset, std::span<std::uint8_t> out);
  class Source;

  const std::uint64_t unpacked_limit_;
  platform::fs::Fd archive_;
  platform::fs::Fd parent_;  // the folder the staging folder is in
  platform::fs::Fd folder_;  // the staging folder
  std::string name_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t arrived_ = 0;  // guarded by mutex_
  bool ended_ = false;         // guarded by mutex_
  bool stopping_ = false;      // guarded by mutex_

  // The worker's while it runs, the caller's after it is joined.
  StagedEntries staged_;
  bool complete_ = false;
  platform::runtime::JoinHandle worker_;
};

}  // namespace fileherd
