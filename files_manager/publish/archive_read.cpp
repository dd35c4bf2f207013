// Reading back a published file: its CRC-32 and its archive's one entry.
#include "archive_read.hpp"

#include <fcntl.h>

#include <memory>
#include <span>
#include <utility>

#include "platform/crc32.hpp"
#include "platform/fs.hpp"
#include "platform/sha256.hpp"
#include "platform/zip_archive.hpp"

namespace fileherd::publish {
namespace fs = platform::fs;
using platform::Error;
namespace {

constexpr std::size_t kBlock = 256 * 1024;

// The CRC-32, size and SHA-256 of what it is given, block by block.
class Summer {
 public:
  void update(std::span<const std::uint8_t> data) {
    sum_.crc32 = platform::crc32::update(sum_.crc32, data);
    sha_.update(data);
    sum_.size += data.size();
  }
  Sum finish() {
    sum_.sha256 = platform::sha256::to_hex(sha_.finish());
    return std::move(sum_);
  }

 private:
  Sum sum_{platform::crc32::kInitial, 0, {}};
  platform::sha256::Hasher sha_;
};

// The archive at `archive`, when it holds exactly one file entry.
platform::Result<platform::zip::Archive, Error> open_only_entry(
    const std::filesystem::path& archive) {
  auto fd = fs::open_regular(archive, false);
  if (!fd) return std::move(fd).error();
  auto zip = platform::zip::Archive::read(std::move(*fd));
  if (!zip) return std::move(zip).error();
  if (zip->entries().size() != 1 || zip->entries()[0].is_directory() ||
      zip->entries()[0].is_symlink())
    return Error("The archive does not hold exactly one file");
  return zip;
}

// Opens the archive at `archive`, which must hold exactly one file entry, calls
// `start(entry)` once that entry can be read, then `sink(block)` for each block of its data
// as decoded, and returns the data's sum. Either step's failure ends the read with it.
template <typename Start, typename Sink>
platform::Result<Sum, Error> read_entry(const std::filesystem::path& archive, Start start,
                                        Sink sink) {
  auto zip = open_only_entry(archive);
  if (!zip) return std::move(zip).error();
  auto reader = zip->open_entry(0);
  if (!reader) return std::move(reader).error();
  if (platform::Status<Error> started = start(zip->entries()[0]); !started)
    return std::move(started).error();
  auto block = std::make_unique<std::uint8_t[]>(kBlock);
  Summer summer;
  for (;;) {
    auto got = (*reader)->read({block.get(), kBlock});
    if (!got) return std::move(got).error();
    if (*got == 0) break;
    const std::span<const std::uint8_t> data(block.get(), *got);
    summer.update(data);
    if (platform::Status<Error> taken = sink(data); !taken) return std::move(taken).error();
  }
  return summer.finish();
}

}  // namespace

platform::Result<Sum, Error> sum_of(const std::filesystem::path& path) {
  auto fd = fs::open_regular(path, false);
  if (!fd) return std::move(fd).error();
  auto block = std::make_unique<std::uint8_t[]>(kBlock);
  Summer summer;
  for (;;) {
    auto got = fs::read_full(fd->get(), {block.get(), kBlock});
    if (!got) return std::move(got).error();
    summer.update({block.get(), *got});
    if (*got < kBlock) break;
  }
  return summer.finish();
}

platform::Result<Sum, Error> unpack_only_entry(const std::filesystem::path& archive,
                                               const std::filesystem::path& out) {
  fs::Fd target;
  auto sum = read_entry(
      archive,
      [&](const platform::zip::Entry&) -> platform::Status<Error> {
        auto created = fs::create_fresh(out, 0644);
        if (!created) return std::move(created).error();
        target = std::move(*created);
        return platform::Ok{};
      },
      [&](std::span<const std::uint8_t> data) -> platform::Status<Error> {
        return fs::write_all(target.get(), data);
      });
  if (!sum) return sum;
  if (auto closed = target.close(); !closed) return std::move(closed).error();
  return sum;
}

platform::Result<OnlyEntry, Error> read_only_entry(const std::filesystem::path& archive) {
  OnlyEntry entry;
  auto sum = read_entry(
      archive,
      [&](const platform::zip::Entry& only) -> platform::Status<Error> {
        entry.name = only.name;
        entry.mode = only.unix_mode();
        return platform::Ok{};
      },
      [](std::span<const std::uint8_t>) -> platform::Status<Error> { return platform::Ok{}; });
  if (!sum) return std::move(sum).error();
  entry.content = std::move(*sum);
  return entry;
}

std::optional<std::uint32_t> only_entry_mode(const std::filesystem::path& archive) {
  auto zip = open_only_entry(archive);
  if (!zip) return std::nullopt;
  return zip->entries()[0].unix_mode();
}

}  // namespace fileherd::publish
