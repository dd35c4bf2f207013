// System information: physical memory and mounted file systems (Linux and macOS).
//
// Every call asks the operating system afresh; nothing is cached between calls. The queries never
// fail: a figure that cannot be read shows up as 0 (memory) or as a missing entry (disks), so a
// caller that needs a figure treats its absence conservatively.
#pragma once

#include <cstddef>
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

#if !defined(__APPLE__)
// The mount points of a mount table in the form of /proc/self/mounts ("device mount-point type
// options 0 0" a line), in order, read with the C library's getmntent_r, which undoes the escapes
// the kernel writes (\040 space, \011 tab, \012 line feed, \134 backslash). A line without a
// file-system type is skipped.
std::vector<std::string> parse_mount_table(std::string_view text);
#endif

// The pieces of the macOS queries, in plain values so they are tested on every platform.

// Page counts of the Mach VM statistics (host_statistics64, HOST_VM_INFO64).
struct VmPages {
  std::uint64_t active = 0;       // active_count
  std::uint64_t wired = 0;        // wire_count
  std::uint64_t compressed = 0;   // compressor_page_count: pages the compressor holds
  std::uint64_t speculative = 0;  // speculative_count
};

// `total` is hw.memsize; used is the four page counts × `page_size`, saturating and never more
// than `total`.
Memory memory_from_vm_pages(std::uint64_t total, std::uint64_t page_size, const VmPages& pages);

// One entry of the macOS mount table (getfsstat) with its fresh statfs figures.
struct MountEntry {
  std::string mount_point;
  bool statfs_ok = false;        // false: statfs on the mount point failed, the entry is left out
  std::uint64_t block_size = 0;  // f_bsize
  std::uint64_t available_blocks = 0;  // f_bavail
};

// The disks of the entries in their order: available bytes are blocks × block size
// (saturating); entries whose statfs failed or whose mount point is empty are left out.
std::vector<MountedDisk> disks_from_mount_entries(const std::vector<MountEntry>& entries);

// The text of a fixed-size name field of struct statfs (f_mntonname): up to its first NUL, or
// all `size` bytes when it has none.
std::string_view fixed_field_text(const char* field, std::size_t size);

}  // namespace fileherd::platform::sysinfo
