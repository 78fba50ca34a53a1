// The number at the start of a text, as the launcher reads numbers given
// in files and on the command line.
#pragma once

#include <climits>

// Read the way atoi reads it: optional leading white space, an optional
// sign, then decimal digits up to the first other character; no digits give
// 0. Unlike atoi it never overflows: a value out of range is clamped to
// INT_MIN or INT_MAX.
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
