// CRC and extraction figures: each CRC-32 routine this processor runs over a 128 KiB block in the
// core's cache (what verify_crc hashes after each read), verify_crc over a warm 1 GiB file (target
// at least 4 GB/s), extraction of a 200 MB deflate entry (at least 200 MB/s of output), and the
// peak resident memory added while a 1 GiB entry is extracted (at most 16 MiB).
//
// Usage: zip_bench [work directory]   (needs about 3.5 GB of free space there)
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crc.hpp"
#include "platform/crc32.hpp"
#include "zip.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Compressible content, about 3:1 with deflate, made block by block.
void fill_block(std::vector<unsigned char>& block, std::mt19937& rng) {
  static constexpr const char* kWords[] = {"quill ", "mere ", "pack ", "file ",
                                           "herd ",  "zip ",  "\n",    "data "};
  std::size_t pos = 0;
  while (pos < block.size()) {
    const char* w = kWords[rng() % 8];
    for (; *w && pos < block.size(); ++w) block[pos++] = static_cast<unsigned char>(*w);
    if (rng() % 3 == 0 && pos < block.size())
      block[pos++] = static_cast<unsigned char>('0' + rng() % 10);
  }
}

void put(std::vector<unsigned char>& v, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// A ZIP with one deflate entry of `size` bytes, written as a stream (never in memory whole).
void write_deflate_zip(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string name = "entry.bin";
  const std::uint64_t data_offset = 30 + name.size();
  if (::lseek(fd, static_cast<off_t>(data_offset), SEEK_SET) < 0) std::abort();
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> in(1 << 20), out(1 << 20);
  std::mt19937 rng(1);
  uLong crc = crc32(0, nullptr, 0);
  for (std::uint64_t done = 0; done < size || zs.avail_in > 0;) {
    int flush = Z_NO_FLUSH;
    if (zs.avail_in == 0) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), size - done));
      in.resize(n);
      fill_block(in, rng);
      crc = crc32_z(crc, in.data(), n);
      done += n;
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(n);
    }
    if (done == size) flush = Z_FINISH;
    int ret;
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      ret = deflate(&zs, flush);
      if (::write(fd, out.data(), out.size() - zs.avail_out) < 0) std::abort();
    } while (zs.avail_out == 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
    if (ret == Z_STREAM_END) break;
  }
  const std::uint64_t csize = zs.total_out;
  deflateEnd(&zs);
  if (csize >= 0xFFFFFFFF || size >= 0xFFFFFFFF) std::abort();  // keep this writer simple

  std::vector<unsigned char> local;
  put(local, 0x04034b50, 4), put(local, 20, 2), put(local, 0, 2), put(local, 8, 2),
      put(local, 0, 4);
  put(local, crc, 4), put(local, csize, 4), put(local, size, 4), put(local, name.size(), 2),
      put(local, 0, 2);
  local.insert(local.end(), name.begin(), name.end());
  if (::pwrite(fd, local.data(), local.size(), 0) < 0) std::abort();

  std::vector<unsigned char> tail;
  put(tail, 0x02014b50, 4), put(tail, 0x031E, 2), put(tail, 20, 2), put(tail, 0, 2),
      put(tail, 8, 2), put(tail, 0, 4);
  put(tail, crc, 4), put(tail, csize, 4), put(tail, size, 4), put(tail, name.size(), 2),
      put(tail, 0, 6);
  put(tail, 0, 2), put(tail, 0100644u << 16, 4), put(tail, 0, 4);
  tail.insert(tail.end(), name.begin(), name.end());
  const std::uint64_t cd_size = tail.size();
  put(tail, 0x06054b50, 4), put(tail, 0, 4), put(tail, 1, 2), put(tail, 1, 2),
      put(tail, cd_size, 4);
  put(tail, data_offset + csize, 4), put(tail, 0, 2);
  if (::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(data_offset + csize)) < 0)
    std::abort();
  ::close(fd);
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
  return -1;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work =
      fs::path(argc > 1 ? argv[1] : fs::temp_directory_path().string()) / "zip_bench";
  fs::remove_all(work);
  fs::create_directories(work);

  // 0. Each CRC-32 routine in memory.
  {
    namespace crc32 = fileherd::platform::crc32;
    std::vector<std::uint8_t> data(128 << 10);
    std::mt19937 rng(3);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (crc32::Routine routine : crc32::available_routines()) {
      double best = 1e9;
      std::uint32_t crc = 0;
      for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        for (int pass = 0; pass < 8192; ++pass) crc = crc32::update_with(routine, crc, data);
        best = std::min(best, seconds_since(start));
      }
      const char* names[] = {"512-bit VPCLMULQDQ", "256-bit VPCLMULQDQ", "libdeflate"};
      fmt::print("crc32 {}, 128 KiB block in cache: {:.2f} GB/s (best of 5; {:08x})\n",
                 names[static_cast<int>(routine)], 8192.0 * data.size() / best / 1e9, crc);
    }
  }

  // 1. verify_crc over a warm 1 GiB file.
  {
    const fs::path file = work / "crc.bin";
    const std::uint64_t size = 1ull << 30;
    std::vector<unsigned char> block(1 << 20);
    std::mt19937 rng(2);
    uLong crc = crc32(0, nullptr, 0);
    {
      std::ofstream out(file, std::ios::binary);
      for (std::uint64_t done = 0; done < size; done += block.size()) {
        for (auto& b : block) b = static_cast<unsigned char>(rng());
        crc = crc32_z(crc, block.data(), block.size());
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size()));
      }
    }
    if (!fileherd::verify_crc(file, static_cast<std::int64_t>(crc)))
      return fmt::print(stderr, "CRC wrong\n"), 1;
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      if (!fileherd::verify_crc(file, static_cast<std::int64_t>(crc))) return 1;
      best = std::min(best, seconds_since(start));
    }
    fmt::print("verify_crc, warm 1 GiB file: {:.2f} GB/s (best of 5, {:.3f} s)\n",
               size / best / 1e9, best);
    fs::remove(file);
  }

  // 2. Extraction of a 200 MB deflate entry (output rate, CRC check of the written file included).
  {
    const std::uint64_t size = 200'000'000;
    const fs::path archive = work / "200mb.zip";
    write_deflate_zip(archive, size);
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      fs::remove_all(work / "out200");
      const auto start = Clock::now();
      auto status = fileherd::unzip_file(archive, work / "out200", std::nullopt);
      const double t = seconds_since(start);
      if (!status) return fmt::print(stderr, "{}\n", status.error().long_form()), 1;
      best = std::min(best, t);
    }
    fmt::print(
        "unzip_file, 200 MB deflate entry ({} MB archive): {:.1f} MB/s of output (best of 3, "
        "{:.3f} s)\n",
        fs::file_size(archive) / 1'000'000, size / best / 1e6, best);
    fs::remove_all(work / "out200");
    fs::remove(archive);
  }

  // 3. Peak resident memory while a 1 GiB entry is extracted.
  {
    const std::uint64_t size = 1ull << 30;
    const fs::path archive = work / "1gib.zip";
    write_deflate_zip(archive, size);
    // Reset the peak so that only the extraction counts.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long baseline = status_kib("VmRSS:");
    const auto start = Clock::now();
    auto status = fileherd::unzip_file(archive, work / "out1g", std::nullopt);
    const double t = seconds_since(start);
    if (!status) return fmt::print(stderr, "{}\n", status.error().long_form()), 1;
    const long peak = status_kib("VmHWM:");
    fmt::print(
        "unzip_file, 1 GiB deflate entry: peak RSS {:.2f} MiB above a baseline of {:.2f} MiB "
        "({:.2f} s)\n",
        (peak - baseline) / 1024.0, baseline / 1024.0, t);
  }
  fs::remove_all(work);
  return 0;
}
