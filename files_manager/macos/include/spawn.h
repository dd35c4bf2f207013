// posix_spawn with Apple's extra attribute flag (see ../README.md): the POSIX declarations come
// from the host's own <spawn.h>; macOS adds POSIX_SPAWN_CLOEXEC_DEFAULT, which Apple documents
// as closing every descriptor in the child that no file action names. For compiling macOS
// branches on other systems only.
#pragma once

#include_next <spawn.h>

#ifndef POSIX_SPAWN_CLOEXEC_DEFAULT
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
#endif
