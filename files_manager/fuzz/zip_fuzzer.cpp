// Opens an archive made of the fuzzer's bytes and extracts it, then verifies it, inside a
// private temporary directory; then follows it as a download would, inflating its entries on
// the way, and extracts it from what the stream staged. Anything written outside that directory
// is a finding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/test_support.hpp"
#include "platform/fs.hpp"
#include "zip.hpp"
#include "zip_stream.hpp"

namespace {

namespace fs = std::filesystem;

// Made on the first input and removed when the fuzzer exits.
const fs::path& work_directory() {
  static const fileherd::testing::TempDir dir;
  return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& work = work_directory();
  const fs::path archive = work / "input.zip";
  const fs::path out = work / "base" / "out";
  {
    std::ofstream file(archive, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)fileherd::unzip_file(archive, out, std::nullopt);
  (void)fileherd::unzip_file(archive, out, 0);
  (void)fileherd::verify_zip_crc(archive, out);
  {
    namespace pfs = fileherd::platform::fs;
    auto fd = pfs::open(archive, O_RDONLY);
    auto folder = pfs::open(work, O_RDONLY | O_DIRECTORY);
    auto tree = pfs::Tree::open(work / "base", true);
    if (fd && folder && tree) {
      // As a record that unpacks to at most 16 MiB.
      fileherd::ArchiveStream stream(16u << 20);
      stream.begin(fd->get(), folder->get(), "staging");
      stream.arrived(size);
      stream.end();
      (void)fileherd::unzip_file(archive, *tree, out, std::nullopt, {}, stream.finish());
    }
  }

  // Entries with unsafe names must have been skipped: nothing but "out" may appear in "base".
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work / "base", ec))
    if (e.path().filename() != "out") std::abort();
  for (auto it = fs::recursive_directory_iterator(out, ec);
       !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_directory(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(out, ec);
  return 0;
}
