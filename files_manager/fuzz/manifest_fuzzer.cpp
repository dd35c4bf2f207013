// libFuzzer target for the readers of outside input: the remote manifest document and the local
// manifest file. Every input must end in a record or a positioned error, never a crash, and what
// is read must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto remote = fileherd::RemoteManifest::from_json(text);
  if (remote.ok()) {
    const std::string files = fileherd::game_files_to_json(remote->files);
    auto again = fileherd::RemoteManifest::from_json(R"({"version":"","platform":"","files":)" +
                                                     files + R"(,"patches":[]})");
    // The same records at the same nesting depth read back.
    check(again.ok());
    check(fileherd::game_files_to_json(again->files) == files);
  } else {
    check(remote.error().message().find(" at line ") != std::string::npos);
  }

  auto local = fileherd::parse_local_manifest(text);
  if (local.ok()) {
    fileherd::LocalManifest manifest{"manifest.json", std::move(*local)};
    const std::string written = manifest.to_json();
    auto again = fileherd::parse_local_manifest(written);
    check(again.ok());
    fileherd::LocalManifest reread{"manifest.json", std::move(*again)};
    check(reread.to_json() == written);
  } else {
    check(local.error().message().find(" at line ") != std::string::npos);
  }
  return 0;
}
