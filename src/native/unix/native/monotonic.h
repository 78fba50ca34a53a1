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
