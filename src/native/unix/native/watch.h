// The wait of -wait and -stop: a look at what they wait for, then a pause
// that ends early when the process watched ends (a pidfd) or a watched
// directory changes (inotify). The pause grows from 1 ms to 100 ms, so a
// quick end is seen at once and a long one costs little. Either descriptor
// may be missing (an old kernel, a directory that cannot be watched); the
// pause then does the work alone.
#pragma once

#include "unique_fd.h"

#include <string>
#include <sys/types.h>

struct watch {
    unique_fd process; // readable once the watched process has ended
    unique_fd changes; // inotify on the watched directories
    int readable = -1; // not owned: its data ends the pause, and its owner reads it
    int pause_ms = 1;

    // Watches the end of `pid` instead of the process watched so far.
    void follow(pid_t pid);
    // Stops watching a process: its pidfd may name another by now.
    void forget() { process.reset(); }
    // Wakes the pause on a file created, moved in, changed or removed in
    // `dir`.
    void directory(const std::string &dir);

    // Pauses until something happened, the pause is over or `deadline`
    // (now_ms) has come; false at once, without a pause, once it has.
    bool pause_until(long long deadline);
};

// The longest wait of "-wait N": 10 passes of 1 + N/10 seconds, or N/10
// passes of 11 seconds once N/10 is more than 10; in ms.
long long wait_limit_ms(int wait);
