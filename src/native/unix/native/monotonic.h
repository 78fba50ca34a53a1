// The launcher's one clock for timeouts and pauses: the monotonic clock,
// which no change of the wall clock moves.
#pragma once

#include <ctime>

inline long long now_us() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t); // cannot fail for this clock
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

inline long long now_ms() {
    return now_us() / 1000;
}

// The wall clock in ms since the epoch, for a time that another process
// reads (the pending restart in the pid file): the monotonic clock is not
// shared across PID and time namespaces. Never for a timeout.
inline long long realtime_ms() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t); // cannot fail for this clock
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
