// Plans an update of 100,000 needed files against 100,000 patch records and 100,000 records of
// the previous manifest. The files are absent on disk, so what is measured is the verification
// pass over missing files plus the pairing of needed files with patches.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "../tests/test_support.hpp"
#include "game.hpp"

int main(int argc, char** argv) {
  using namespace fileherd;
  const int n = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const fileherd::testing::TempDir temp;
  const std::filesystem::path& root = temp.path();
  std::filesystem::create_directories(root / "client/temp");

  Config config;
  LocalManifest local;
  RemoteManifest remote;
  std::optional<RemoteManifest> previous;
  const GetFilesToProcess planner{config, local, remote, previous, {}};
  config.game_client_variant = "client";
  config.install_directory = root / "client";
  config.temp_directory = root / "client/temp";
  local.manifest = std::map<std::string, ManifestEntry>{{"client", {"client", "1.0_abc"}}};
  RemoteManifest previous_files;
  Patch patch{"1.0", {}};
  for (int i = 0; i < n; ++i) {
    std::string name = "/data/f" + std::to_string(i) + ".bin";
    GameFile full;
    full.path = name + ".zip";
    full.destination = name;
    full.uncompress = true;
    full.uncompressed_crc32 = i;
    full.uncompressed_size = 1000;
    remote.files.push_back(full);
    previous_files.files.push_back(full);
    GameFile p = full;
    p.action = Action::Patch;
    p.path = "/patches/1.0/f" + std::to_string(n - 1 - i) + ".bin.diff.zip";
    patch.files.push_back(p);
  }
  remote.patches.push_back(patch);
  previous = previous_files;

  auto start = std::chrono::steady_clock::now();
  auto verified = planner.get_files_to_install(10);
  double verify_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!verified) return 1;
  std::printf("verification pass alone: %zu needed in %.3f s\n", verified->size(), verify_seconds);

  start = std::chrono::steady_clock::now();
  auto files = planner.get_files_to_update(10);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!files) return 1;
  std::printf("planned %zu of %d needed files in %.3f s (goal: at most 0.5 s)\n", files->size(), n,
              seconds);
  return 0;
}
