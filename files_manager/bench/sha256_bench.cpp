// SHA-256 throughput: our hasher (OpenSSL's EVP routines, SHA instructions where the processor
// has them) over a buffer in memory and over a warm 1 GiB file read the way downloads and checks
// read, against the system's `sha256sum` over the same file. The download path hashes each block
// as it is written, so this rate bounds what strong hashes cost an install.
//
// Usage: sha256_bench [work directory] [MiB]   (needs that much free space there; 1024 default)
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/sha256.hpp"

namespace {

namespace fs = std::filesystem;
namespace sha256 = fileherd::platform::sha256;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The file hashed in blocks of `block` bytes, as verify_crc and the download writer read.
std::string hash_file(const fs::path& path, std::size_t block) {
  auto file = fileherd::platform::fs::open_regular(path, false);
  if (!file) std::abort();
  std::vector<std::uint8_t> buffer(block);
  sha256::Hasher hasher;
  while (true) {
    auto n = fileherd::platform::fs::read_full(file->get(), buffer);
    if (!n) std::abort();
    hasher.update(std::span(buffer.data(), *n));
    if (*n < block) break;
  }
  return sha256::to_hex(hasher.finish());
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "sha256-bench";
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  fs::create_directories(work);
  const fs::path file = work / "data.bin";
  const double megabytes = static_cast<double>(mib) * 1048576.0 / 1e6;

  std::vector<std::uint8_t> block(1 << 20);
  std::mt19937_64 rng(7);
  for (auto& b : block) b = static_cast<std::uint8_t>(rng());
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::uint64_t i = 0; i < mib; ++i) {
      block[0] = static_cast<std::uint8_t>(i);
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
        std::abort();
    }
    ::close(fd);
  }

  // In memory: the same 1 MiB block again and again, as a transfer's chunks arrive.
  auto start = Clock::now();
  sha256::Hasher memory;
  for (std::uint64_t i = 0; i < mib; ++i) memory.update(block);
  (void)memory.finish();
  const double in_memory = megabytes / seconds_since(start);

  (void)hash_file(file, 128 * 1024);  // warms the page cache
  start = Clock::now();
  const std::string ours = hash_file(file, 128 * 1024);
  const double from_file = megabytes / seconds_since(start);

  const std::string command = fmt::format("sha256sum '{}'", file.string());
  start = Clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  char line[160] = {};
  const bool read = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
  if (pipe != nullptr) ::pclose(pipe);
  const double tool = megabytes / seconds_since(start);
  const bool same = read && std::string(line).substr(0, 64) == ours;

  fmt::print("sha256 in memory: {:.0f} MB/s\n", in_memory);
  fmt::print("sha256 of a warm {} MiB file: {:.0f} MB/s\n", mib, from_file);
  fmt::print("sha256sum of the same file: {:.0f} MB/s ({})\n", tool,
             same ? "same digest" : "DIFFERENT DIGEST");
  fmt::print("ours / sha256sum: {:.2f}x\n", from_file / tool);
  fs::remove(file);
  return same ? 0 : 1;
}
