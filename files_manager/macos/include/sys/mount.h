// The mount table and file-system statistics of macOS (see ../../README.md): struct statfs,
// getfsstat and statfs as Apple documents them (64-bit inode layout), for compiling macOS
// branches on other systems only. fsid_t, uid_t and MAXPATHLEN come from the host's headers.
#pragma once

#include <stdint.h>
#include <sys/param.h>
#include <sys/types.h>

#define MFSTYPENAMELEN 16
#define MNT_WAIT 1
#define MNT_NOWAIT 2

struct statfs {
  uint32_t f_bsize;   // fundamental block size
  int32_t f_iosize;   // optimal transfer block size
  uint64_t f_blocks;  // total data blocks
  uint64_t f_bfree;   // free blocks
  uint64_t f_bavail;  // free blocks available to an unprivileged user
  uint64_t f_files;
  uint64_t f_ffree;
  fsid_t f_fsid;
  uid_t f_owner;
  uint32_t f_type;
  uint32_t f_flags;
  uint32_t f_fssubtype;
  char f_fstypename[MFSTYPENAMELEN];
  char f_mntonname[MAXPATHLEN];    // directory on which mounted
  char f_mntfromname[MAXPATHLEN];  // mounted file system
  uint32_t f_flags_ext;
  uint32_t f_reserved[7];
};

#ifdef __cplusplus
extern "C" {
#endif

int getfsstat(struct statfs* buf, int bufsize, int mode);
int statfs(const char* path, struct statfs* buf);

#ifdef __cplusplus
}
#endif
