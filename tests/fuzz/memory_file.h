// A harness's input as a memory file (memfd): the reader under test sees a
// file, through its descriptor or its /proc/self/fd path, and no input is
// ever written to a disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

// The harness's own set-up must work, or every input would test nothing.
inline void need(bool ok, const char *what) {
    if (ok) return;
    perror(what);
    abort();
}

// The memory file `fd` (made with memfd_create) holding exactly `data`.
inline void fill_memory_file(int fd, const uint8_t *data, size_t size) {
    need(fd >= 0, "memfd_create");
    need(ftruncate(fd, static_cast<off_t>(size)) == 0, "ftruncate");
    for (size_t done = 0; done < size;) {
        ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        need(n > 0, "pwrite");
        done += static_cast<size_t>(n);
    }
}
