// Waiting for a child of this process.
#pragma once

#include <cerrno>
#include <sys/types.h>
#include <sys/wait.h>

// Waits for `pid`, repeating on interruption; false on any other failure
// (errno tells which).
inline bool wait_for(pid_t pid, int &status) {
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return true;
}
