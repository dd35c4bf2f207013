// stat with Apple's field names (see ../../README.md): the declarations come from the host's own
// <sys/stat.h>; Apple documents the modification time of struct stat as `st_mtimespec`, a struct
// timespec, where POSIX names it `st_mtim`. For compiling macOS branches on other systems only.
#pragma once

#include_next <sys/stat.h>

#ifndef st_mtimespec
#define st_mtimespec st_mtim
#endif
