// clonefile(2) (see ../../README.md), declared from Apple's manual page: it makes `dst` a
// copy-on-write clone of `src` on the same APFS volume, failing with ENOTSUP elsewhere and
// EEXIST when `dst` is taken; CLONE_NOFOLLOW clones a link itself instead of its target, and
// CLONE_NOOWNERCOPY gives the clone the caller's ownership. For compiling macOS branches on other
// systems only.
#pragma once

#include <stdint.h>

#define CLONE_NOFOLLOW 0x0001
#define CLONE_NOOWNERCOPY 0x0002

#ifdef __cplusplus
extern "C" {
#endif

int clonefile(const char* src, const char* dst, uint32_t flags);

#ifdef __cplusplus
}
#endif
