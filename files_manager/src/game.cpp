#include "game.hpp"

namespace fileherd {

std::string_view installation_type_name(InstallationType type) {
  switch (type) {
    case InstallationType::Install: return "Install";
    case InstallationType::Update: return "Update";
    case InstallationType::Ready: return "Ready";
  }
  return "";
}

Result<Game> Game::create(const Config& config) {
  (void)config;
  return with_code(ErrorCode::RemoteManifestFetch, Error("Installation is not available yet"));
}

Status<> Game::assemble() { return with_code(ErrorCode::TaskRunner, Error("Installation is not available yet")); }

}  // namespace fileherd
