// How many files are processed at once: the bound from free memory, the disk that holds the
// install directory, and the free-space check that lowers the bound until the batch fits.

#include <algorithm>
#include <limits>

#include "game.hpp"
#include "platform/log.hpp"
#include "platform/sysinfo.hpp"
#include "platform/text.hpp"
#include "utils.hpp"

namespace fileherd {
namespace {

constexpr std::uint64_t kBytesPerTask = 150ULL * 1024 * 1024;
constexpr std::int64_t kMaxSize = std::numeric_limits<std::int64_t>::max();

// A path as the disk choice compares it: whether it is absolute and its components, with
// repeated separators and "." components dropped, so "/Volumes/Data/" and "/Volumes//Data"
// are the same place as "/Volumes/Data".
struct PathComponents {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

PathComponents components_of(std::string_view path) {
  PathComponents result;
  result.absolute = !path.empty() && path.front() == '/';
  result.parts = path_components(path);
  return result;
}

// Whether `path` lies on or below `mount_point`, component by component. Only absolute paths
// name a place on a disk: a relative install directory lies on no disk we can name.
bool is_below(const PathComponents& mount_point, const PathComponents& path) {
  if (!mount_point.absolute || !path.absolute) return false;
  if (mount_point.parts.size() > path.parts.size()) return false;
  return std::equal(mount_point.parts.begin(), mount_point.parts.end(), path.parts.begin());
}

}  // namespace

std::string Disk::debug() const {
  return fmt::format("Disk {{ mount_point: {}, available_space: {} }}",
                     platform::text::debug(std::string_view(mount_point)), available_space);
}

std::size_t concurrency_for_free_memory(std::uint64_t free_bytes) {
  std::uint64_t tasks = free_bytes / kBytesPerTask;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(tasks, 1, kMaxConcurrency));
}

std::optional<std::uint64_t> available_space_for(const std::vector<Disk>& disks,
                                                 const std::filesystem::path& install_directory) {
  const std::string install_text = install_directory.string();
  const PathComponents install = components_of(install_text);
  const Disk* best = nullptr;
  for (const Disk& disk : disks) {
    if (disk.mount_point.empty()) continue;
    // Strictly longer text only: of two disks with equally long mount points the first stays.
    if (best != nullptr && disk.mount_point.size() <= best->mount_point.size()) continue;
    if (is_below(components_of(disk.mount_point), install)) best = &disk;
  }
  LOG_DEBUG(kGameLogTarget, "Disk to install at: {}",
            best != nullptr ? fmt::format("Some({})", best->debug()) : std::string("None"));
  if (best == nullptr) return std::nullopt;
  return best->available_space;
}

std::size_t Game::max_concurrency() {
  auto memory = platform::sysinfo::memory();
  std::uint64_t free = memory.total > memory.used ? memory.total - memory.used : 0;
  return concurrency_for_free_memory(free);
}

std::optional<std::uint64_t> Game::disc_available_space() const {
  std::vector<Disk> disks;
  for (auto& mounted : platform::sysinfo::mounted_disks()) {
    Disk disk;
    if (platform::text::is_valid_utf8(mounted.mount_point))
      disk.mount_point = std::move(mounted.mount_point);
    disk.available_space = mounted.available_bytes;
    disks.push_back(std::move(disk));
  }
  return available_space_for(disks, config.install_directory);
}

Result<std::size_t> Game::check_disk_space(const std::vector<GameFile>& files,
                                           std::optional<std::uint64_t> available, std::size_t mc) {
  if (!available) {
    LOG_WARN(
        kGameLogTarget,
        "Could not determine available disk space. Forcing max concurrency down to 1 for safety "
        "reason.");
    return std::size_t{1};
  }
  // The required space is a signed 64-bit sum; free space beyond its range fits anything.
  const std::int64_t free = *available > static_cast<std::uint64_t>(kMaxSize)
                                ? kMaxSize
                                : static_cast<std::int64_t>(*available);

  std::int64_t total = 0;
  std::vector<std::int64_t> downloads;
  downloads.reserve(files.size());
  for (const GameFile& file : files) {
    if (file.mode_only) continue;  // its bytes are on disk already
    total = saturating_add(total, assembled_size(file));
    downloads.push_back(download_size(file));
  }
  std::sort(downloads.begin(), downloads.end(), std::greater<>());

  // A limit of 0 would never start a file; the smallest limit that does any work is 1.
  mc = std::max<std::size_t>(mc, 1);
  while (true) {
    LOG_DEBUG(kGameLogTarget, "Available space: {}", *available);
    LOG_DEBUG(kGameLogTarget, "Max concurrency: {}", mc);
    LOG_DEBUG(kGameLogTarget, "Total size of files to assemble: {}", total);
    std::int64_t biggest = 0;
    for (std::size_t i = 0; i < std::min(mc, downloads.size()); ++i)
      biggest = saturating_add(biggest, downloads[i]);
    LOG_DEBUG(kGameLogTarget, "Total size of {} biggest compressed files: {}", mc, biggest);
    std::int64_t required = saturating_add(total, biggest);
    LOG_DEBUG(kGameLogTarget, "Required space: {}", required);
    if (free >= required) return mc;
    if (mc <= 1)
      return with_code(ErrorCode::DiskNotEnoughSpace,
                       Error("Not enough disk space")
                           .detail("neededBytes", static_cast<std::uint64_t>(required))
                           .detail("freeBytes", *available));
    LOG_WARN(kGameLogTarget, "Not enough disk space. Decreasing max concurrency by 1.");
    --mc;
  }
}

}  // namespace fileherd
