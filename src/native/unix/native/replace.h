// Placeholder substitution into a caller's fixed-size buffer.
#pragma once

// Writes `old` into `dst` (of `len` bytes, terminator included) with every
// occurrence of `mch` replaced by `rpl` (null counts as the empty text).
// Returns 0 when done; when the result does not fit, writes nothing and
// returns the size it needs (its length plus 1); -1 when `dst` is null, -2
// when `len` is negative, -3 when `old` is null.
int replace(char *dst, int len, const char *old, const char *mch, const char *rpl);
