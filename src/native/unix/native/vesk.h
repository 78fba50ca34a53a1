// Common declarations of the launcher's modules.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// The number at the start of a text, read the way atoi reads it: optional
// leading white space, an optional sign, then decimal digits up to the first
// other character; no digits give 0. Unlike atoi it never overflows: a value
// out of range is clamped to INT_MIN or INT_MAX.
inline int leading_int(const char *text) {
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    return static_cast<int>(value);
}

// The child's exit codes: the one message from the child to the controller,
// which reads them in status.cpp. Only the low 8 bits reach the controller.
enum child_exit : int {
    exit_ok = 0,             // stopped on request and the VM ended; -check or -version done
    exit_vm_failed = 1,      // the VM could not be created and prepared
    exit_check_failed = 2,   // -check: the class is not a service
    exit_load_failed = 3,    // the service could not be loaded
    exit_privilege = 4,      // the privilege change failed, or the capability drop
    exit_start_failed = 5,   // the service could not be started
    exit_stop_failed = 6,    // the service could not be stopped
    exit_destroy_failed = 7, // the VM could not be ended
    exit_vm_aborted = 8,     // the VM aborted before the service had started
    exit_running = 122,      // another live process is named in the pid file
    exit_reload = 123,       // a reload was requested, or the VM aborted
    exit_pidfile = 255,      // the pid file cannot be opened; or -version failed
};

// Waits for `pid`, repeating on interruption; false on any other failure
// (errno tells which).
inline bool wait_for(pid_t pid, int &status) {
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return true;
}
