// pthread_main_np (see ../README.md): the POSIX threads come from the host's own <pthread.h>;
// macOS adds pthread_main_np, which Apple documents as returning non-zero on the process's main
// thread and zero on any other. Declared from that signature, for compiling macOS branches on
// other systems only.
#pragma once

#include_next <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

int pthread_main_np(void);

#ifdef __cplusplus
}
#endif
