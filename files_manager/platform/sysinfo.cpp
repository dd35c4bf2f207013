// Physical memory and mounted file systems as Linux and macOS report them.
#include "platform/sysinfo.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fs.hpp"
#include "platform/saturating.hpp"

#if defined(__APPLE__)
#include <mach/mach.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/sysctl.h>
#else
#include <mntent.h>
#include <sys/statvfs.h>
#endif

namespace fileherd::platform::sysinfo {
namespace {

template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    fn(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

#if !defined(__APPLE__)
// /proc files report a size of 0, so read until the end rather than by size.
std::string read_proc_file(const char* path) {
  auto file = fs::open(path, O_RDONLY);
  if (!file) return {};
  auto text = fs::read_to_end(file->get());
  return text ? std::move(text).value() : std::string();
}
#endif

}  // namespace

#if !defined(__APPLE__)
namespace {

// Every entry with a file-system type, in order; the C library undoes the kernel's escapes.
std::vector<std::string> read_mount_points(FILE* table) {
  std::vector<std::string> mount_points;
  std::vector<char> buffer(64 * 1024);  // a line: up to four escaped paths and the options
  struct mntent entry {};
  while (::getmntent_r(table, &entry, buffer.data(), static_cast<int>(buffer.size())) != nullptr)
    if (entry.mnt_type != nullptr && entry.mnt_type[0] != '\0')
      mount_points.emplace_back(entry.mnt_dir);
  return mount_points;
}

}  // namespace

std::vector<std::string> parse_mount_table(std::string_view text) {
  if (text.empty()) return {};
  FILE* table = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (table == nullptr) return {};
  auto mount_points = read_mount_points(table);
  std::fclose(table);
  return mount_points;
}
#endif

Memory parse_meminfo(std::string_view text) {
  std::uint64_t total = 0, available = 0, free = 0, buffers = 0, cached = 0, reclaimable = 0;
  bool have_total = false, have_available = false;
  for_each_line(text, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    std::size_t digits = rest.find_first_not_of(' ');
    if (digits == std::string_view::npos) return;
    rest.remove_prefix(digits);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc{}) return;
    std::string_view unit(end, static_cast<std::size_t>(rest.data() + rest.size() - end));
    if (unit.find("kB") != std::string_view::npos)
      value = saturating_mul(value, std::uint64_t{1024});
    if (key == "MemTotal") {
      total = value;
      have_total = true;
    } else if (key == "MemAvailable") {
      available = value;
      have_available = true;
    } else if (key == "MemFree") {
      free = value;
    } else if (key == "Buffers") {
      buffers = value;
    } else if (key == "Cached") {
      cached = value;
    } else if (key == "SReclaimable") {
      reclaimable = value;
    }
  });
  if (!have_total) return {};
  if (!have_available)
    available = saturating_add(saturating_add(free, buffers), saturating_add(cached, reclaimable));
  return Memory{total, available >= total ? 0 : total - available};
}

Memory memory_from_vm_pages(std::uint64_t total, std::uint64_t page_size, const VmPages& pages) {
  std::uint64_t count = saturating_add(saturating_add(pages.active, pages.wired),
                                       saturating_add(pages.compressed, pages.speculative));
  std::uint64_t used = saturating_mul(count, page_size);
  return Memory{total, used > total ? total : used};
}

std::vector<MountedDisk> disks_from_mount_entries(const std::vector<MountEntry>& entries) {
  std::vector<MountedDisk> disks;
  for (const auto& entry : entries) {
    if (!entry.statfs_ok || entry.mount_point.empty()) continue;
    disks.push_back({entry.mount_point, saturating_mul(entry.available_blocks, entry.block_size)});
  }
  return disks;
}

std::string_view fixed_field_text(const char* field, std::size_t size) {
  const void* nul = std::memchr(field, '\0', size);
  return std::string_view(
      field, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : size);
}

#if defined(__APPLE__)

Memory memory() {
  Memory result;
  std::uint64_t total = 0;
  std::size_t length = sizeof total;
  if (sysctlbyname("hw.memsize", &total, &length, nullptr, 0) != 0) return result;
  result.total = total;

  mach_port_t host = mach_host_self();
  vm_size_t page_size = 0;
  vm_statistics64_data_t vm{};
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  bool ok = host_page_size(host, &page_size) == KERN_SUCCESS &&
            host_statistics64(host, HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm), &count) ==
                KERN_SUCCESS;
  mach_port_deallocate(mach_task_self(), host);
  if (!ok) return result;
  return memory_from_vm_pages(
      total, page_size,
      VmPages{vm.active_count, vm.wire_count, vm.compressor_page_count, vm.speculative_count});
}

std::vector<MountedDisk> mounted_disks() {
  // getfsstat into our own buffer rather than getmntinfo, whose result lives in a buffer shared
  // by every caller in the process. MNT_NOWAIT lists without waiting on unresponsive network
  // mounts; the free space is then read afresh with statfs on each mount point.
  std::vector<MountedDisk> disks;
  int count = getfsstat(nullptr, 0, MNT_NOWAIT);
  if (count <= 0) return disks;
  std::vector<struct statfs> mounts(static_cast<std::size_t>(count) + 8);
  count =
      getfsstat(mounts.data(), static_cast<int>(mounts.size() * sizeof(struct statfs)), MNT_NOWAIT);
  if (count <= 0) return disks;
  mounts.resize(static_cast<std::size_t>(count));
  std::vector<MountEntry> entries;
  entries.reserve(mounts.size());
  for (const auto& mount : mounts) {
    MountEntry entry;
    entry.mount_point = fixed_field_text(mount.f_mntonname, sizeof mount.f_mntonname);
    struct statfs fresh {};
    entry.statfs_ok = statfs(entry.mount_point.c_str(), &fresh) == 0;
    entry.block_size = fresh.f_bsize;
    entry.available_blocks = fresh.f_bavail;
    entries.push_back(std::move(entry));
  }
  return disks_from_mount_entries(entries);
}

#else

Memory memory() { return parse_meminfo(read_proc_file("/proc/meminfo")); }

std::vector<MountedDisk> mounted_disks() {
  std::vector<MountedDisk> disks;
  std::vector<std::string> mount_points;
  if (FILE* table = ::setmntent("/proc/self/mounts", "re")) {
    mount_points = read_mount_points(table);
    ::endmntent(table);
  }
  for (auto& mount_point : mount_points) {
    struct statvfs info {};
    if (statvfs(mount_point.c_str(), &info) != 0) continue;
    std::uint64_t fragment = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    disks.push_back({std::move(mount_point), saturating_mul(info.f_bavail, fragment)});
  }
  return disks;
}

#endif

}  // namespace fileherd::platform::sysinfo
