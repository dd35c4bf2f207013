// stdio with Apple's renamex_np (see ../README.md): the standard declarations come from the
// host's own <stdio.h>; macOS adds renamex_np, which Apple documents as rename(2) with flags,
// among them RENAME_SWAP (exchange the two names atomically) and RENAME_EXCL (fail when `to`
// exists). For compiling macOS branches on other systems only.
#pragma once

#include_next <stdio.h>

#ifndef RENAME_SWAP
#define RENAME_SWAP 0x00000002
#define RENAME_EXCL 0x00000004

#ifdef __cplusplus
extern "C" {
#endif
int renamex_np(const char* from, const char* to, unsigned int flags);
#ifdef __cplusplus
}
#endif
#endif
