// Reading back a published file: its CRC-32 and its archive's one entry.
#include "archive_read.hpp"

#include <fcntl.h>

#include <memory>

#include "platform/crc32.hpp"
#include "platform/fs.hpp"
#include "platform/sha256.hpp"
#include "platform/zip_archive.hpp"

namespace fileherd::publish {
namespace fs = platform::fs;
using platform::Error;
namespace {

constexpr std::size_t kBlock = 256 * 1024;

}  // namespace

platform::Result<Sum, Error> sum_of(const std::filesystem::path& path) {
  auto fd = fs::open_regular(path, false);
  if (!fd) return std::move(fd).error();
  auto block = std::make_unique<std::uint8_t[]>(kBlock);
  Sum sum;
  sum.crc32 = platform::crc32::kInitial;
  platform::sha256::Hasher sha;
  for (;;) {
    auto got = fs::read_full(fd->get(), {block.get(), kBlock});
    if (!got) return std::move(got).error();
    sum.crc32 = platform::crc32::update(sum.crc32, {block.get(), *got});
    sha.update({block.get(), *got});
    sum.size += *got;
    if (*got < kBlock) break;
  }
  sum.sha256 = platform::sha256::to_hex(sha.finish());
  return sum;
}

platform::Result<Sum, Error> unpack_only_entry(const std::filesystem::path& archive,
                                               const std::filesystem::path& out) {
  auto fd = fs::open_regular(archive, false);
  if (!fd) return std::move(fd).error();
  auto zip = platform::zip::Archive::read(std::move(*fd));
  if (!zip) return std::move(zip).error();
  if (zip->entries().size() != 1 || zip->entries()[0].is_directory() ||
      zip->entries()[0].is_symlink())
    return Error("The archive does not hold exactly one file");
  auto reader = zip->open_entry(0);
  if (!reader) return std::move(reader).error();
  auto target = fs::create_fresh(out, 0644);
  if (!target) return std::move(target).error();
  auto block = std::make_unique<std::uint8_t[]>(kBlock);
  Sum sum;
  sum.crc32 = platform::crc32::kInitial;
  platform::sha256::Hasher sha;
  for (;;) {
    auto got = (*reader)->read({block.get(), kBlock});
    if (!got) return std::move(got).error();
    if (*got == 0) break;
    const std::span<const std::uint8_t> data(block.get(), *got);
    sum.crc32 = platform::crc32::update(sum.crc32, data);
    sha.update(data);
    sum.size += *got;
    if (auto w = fs::write_all(target->get(), data); !w) return std::move(w).error();
  }
  if (auto closed = target->close(); !closed) return std::move(closed).error();
  sum.sha256 = platform::sha256::to_hex(sha.finish());
  return sum;
}

platform::Result<OnlyEntry, Error> read_only_entry(const std::filesystem::path& archive) {
  auto fd = fs::open_regular(archive, false);
  if (!fd) return std::move(fd).error();
  auto zip = platform::zip::Archive::read(std::move(*fd));
  if (!zip) return std::move(zip).error();
  if (zip->entries().size() != 1 || zip->entries()[0].is_directory() ||
      zip->entries()[0].is_symlink())
    return Error("The archive does not hold exactly one file");
  auto reader = zip->open_entry(0);
  if (!reader) return std::move(reader).error();
  OnlyEntry entry{zip->entries()[0].name, zip->entries()[0].unix_mode(), {}};
  auto block = std::make_unique<std::uint8_t[]>(kBlock);
  entry.content.crc32 = platform::crc32::kInitial;
  platform::sha256::Hasher sha;
  for (;;) {
    auto got = (*reader)->read({block.get(), kBlock});
    if (!got) return std::move(got).error();
    if (*got == 0) break;
    const std::span<const std::uint8_t> data(block.get(), *got);
    entry.content.crc32 = platform::crc32::update(entry.content.crc32, data);
    sha.update(data);
    entry.content.size += *got;
  }
  entry.content.sha256 = platform::sha256::to_hex(sha.finish());
  return entry;
}

}  // namespace fileherd::publish
