// System information: physical memory and mounted file systems (Linux and macOS).
//
// Every call asks the operating system afresh; nothing is cached between calls. The queries never
// fail: a figure that cannot be read shows up as 0 (memory) or as a missing entry (disks), so a
// caller that needs a figure treats its absence conservatively.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fileherd::platform::sysinfo {

struct Memory {
  std::uint64_t total = 0;  // physical memory in bytes
  // Bytes in use. Linux: total − MemAvailable (the kernel's estimate of what new work can get
  // without swapping). macOS: active, wired, compressed and speculative pages × page size.
  std::uint64_t used = 0;
};

// Both figures 0 when the system does not tell.
Memory memory();

struct MountedDisk {
  std::string mount_point;            // raw bytes as the system reports them (escapes undone)
  std::uint64_t available_bytes = 0;  // what an unprivileged process may still write
};

// Mounted file systems in the order the system lists them. A mount whose free space cannot be
// read (statvfs fails, e.g. a vanished network mount) is left out.
std::vector<MountedDisk> mounted_disks();

// The pieces of the Linux queries, exposed so they can be tested on any input.

// MemTotal and used = MemTotal − MemAvailable from the text of /proc/meminfo. Without a
// MemAvailable line (kernels before 3.14) MemFree + Buffers + Cached + SReclaimable stands in.
Memory parse_meminfo(std::string_view text);

// The mount points of the text of /proc/self/mountinfo (fifth field of each line, with the
// kernel's octal escapes such as \040 for a space undone), in order. Malformed lines are skipped.
std::vector<std::string> parse_mountinfo(std::string_view text);

// A mountinfo field with "\ooo" octal escapes turned back into their bytes.
std::string unescape_mount_field(std::string_view field);

}  // namespace fileherd::platform::sysinfo
