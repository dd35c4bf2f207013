// The variant lock: one job per install directory.
#include <cerrno>

#include "game.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "variant_paths.hpp"

namespace fileherd {

namespace fs = platform::fs;

Result<VariantLock> VariantLock::acquire(const std::filesystem::path& game_directory,
                                         std::string_view variant, bool verify) {
  // A variant that is no name of its own would put the lock elsewhere: refused as the command
  // line's check refuses it, before anything is touched.
  const auto places = variant_places(game_directory, variant);
  if (!places)
    return with_code(ErrorCode::ParsingArguments, Error(invalid_variant_message(variant)));
  const std::filesystem::path& path = places->lock;
  auto file = fs::open_lock_file(path);
  if (!file && file.error().os_error() == ENOENT && !verify) {
    if (fs::create_directories(game_directory)) file = fs::open_lock_file(path);
  }
  VariantLock lock;
  if (!file) {
    // Something other than a file at the lock's place would let every job run beside every other:
    // refused, and what is there named.
    if (file.error().os_error() == 0)
      return with_code(
          ErrorCode::GameDirectoryBusy,
          Error::with_context("The lock file of this game variant is not a regular file",
                              Error(path.string() + ": " + file.error().message())));
    // A lock that cannot be made (a game directory this user may not write) would let two jobs
    // write one variant at once: refused. A verify job writes nothing, and needs no lock where
    // it cannot have one.
    if (!verify)
      return with_code(ErrorCode::GameDirectoryBusy,
                       Error::with_context("The lock file of this game variant cannot be created",
                                           Error(path.string() + ": " + file.error().message())));
    LOG_DEBUG(kGameLogTarget, "Running without the variant lock {}: {}",
              platform::text::debug(path), file.error().message());
    return lock;
  }
  auto state = fs::lock(file->get());
  if (!state) {
    LOG_DEBUG(kGameLogTarget, "Running without the variant lock {}: {}",
              platform::text::debug(path), state.error().message());
    return lock;
  }
  if (*state != fs::LockState::Held)
    return with_code(
        ErrorCode::GameDirectoryBusy,
        Error::with_context("Another job is running for this game variant", Error(path.string())));
  lock.file_ = std::move(*file);
  return lock;
}

}  // namespace fileherd
