// fcntl with Apple's preallocation command (see ../README.md): the POSIX declarations come from
// the host's own <fcntl.h>; macOS adds F_PREALLOCATE, which Apple documents as taking a fstore_t
// that names how much room to set aside for a file and from where, and reporting in it how much
// it did. For compiling macOS branches on other systems only.
#pragma once

#include_next <fcntl.h>
#include <sys/types.h>

#ifndef F_PREALLOCATE
#define F_PREALLOCATE 42

#define F_ALLOCATECONTIG 0x00000002  // the room in one contiguous piece
#define F_ALLOCATEALL 0x00000004     // all of it or none
#define F_PEOFPOSMODE 3              // fst_offset counts from the physical end of the file
#define F_VOLPOSMODE 4               // fst_offset counts from the start of the volume

typedef struct fstore {
  unsigned int fst_flags;  // F_ALLOCATECONTIG, F_ALLOCATEALL
  int fst_posmode;         // F_PEOFPOSMODE or F_VOLPOSMODE
  off_t fst_offset;        // where the room starts
  off_t fst_length;        // how much room
  off_t fst_bytesalloc;    // out: how much was set aside
} fstore_t;
#endif

// open(2)'s flag that refuses a symbolic link at any component of the path, not only the last
// (macOS 11 and later).
#ifndef O_NOFOLLOW_ANY
#define O_NOFOLLOW_ANY 0x20000000
#endif
