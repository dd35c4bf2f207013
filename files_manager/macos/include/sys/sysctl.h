// sysctlbyname (see ../../README.md). Declared from Apple's documented signature, for compiling
// macOS branches on other systems only.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

#ifdef __cplusplus
}
#endif
