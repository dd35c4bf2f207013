// The variant lock: one job per install directory.
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "game.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace fileherd {

namespace fs = platform::fs;

std::filesystem::path VariantLock::path_for(const Config& config) {
  return std::filesystem::path(config.game_directory) / (config.game_client_variant + ".lock");
}

Result<VariantLock> VariantLock::acquire(const Config& config) {
  const std::filesystem::path path = path_for(config);
  // Never through a link at the lock's place: a planted link must not make us create or lock a
  // file elsewhere.
  constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW;
  auto file = fs::open(path, kFlags, 0666);
  if (!file && file.error().os_error() == ENOENT && !config.verify) {
    if (fs::create_directories(config.game_directory)) file = fs::open(path, kFlags, 0666);
  }
  VariantLock lock;
  if (!file) {
    LOG_DEBUG(kGameLogTarget, "Running without the variant lock {}: {}",
              platform::text::debug(path), file.error().message());
    return lock;
  }
  int rc;
  while ((rc = ::flock(file->get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno == EWOULDBLOCK)
      return with_code(ErrorCode::GameDirectoryBusy,
                       Error::with_context("Another job is running for this game variant",
                                           Error(path.string())));
    LOG_DEBUG(kGameLogTarget, "Running without the variant lock {}: {}",
              platform::text::debug(path), Error::from_errno(errno).message());
    return lock;
  }
  lock.file_ = std::move(*file);
  return lock;
}

}  // namespace fileherd
