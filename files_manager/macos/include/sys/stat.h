// stat with Apple's field names (see ../../README.md): the declarations come from the host's own
// <sys/stat.h>; Apple documents the modification and change times of struct stat as
// `st_mtimespec` and `st_ctimespec`, each a struct timespec, where POSIX names them `st_mtim` and
// `st_ctim`. For compiling macOS branches on other systems only.
#pragma once

#include_next <sys/stat.h>

#ifndef st_mtimespec
#define st_mtimespec st_mtim
#endif
#ifndef st_ctimespec
#define st_ctimespec st_ctim
#endif
