// A pidfd (Linux 5.3 and later): a descriptor that names one process and no
// other, whatever takes its pid later, and that becomes readable when that
// process ends.
#pragma once

#include "unique_fd.h"

#include <cerrno>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

// A pidfd on `pid`; none (errno set, ENOSYS where the build's kernel
// headers know no pidfds) when it cannot be had.
inline unique_fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return unique_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    errno = ENOSYS;
    return unique_fd();
#endif
}
