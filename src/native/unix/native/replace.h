// Placeholder substitution into a caller's fixed-size buffer.
#pragma once

// Writes `old` into `dst` (of `len` bytes, terminator included) with every
// occurrence of `mch` replaced by `rpl` (null counts as the empty text).
// Returns 0 when done; when the result does not fit, writes nothing and
// returns the size it needs (its length plus 1); -1 when `dst` is null, -2
// when `len` is negative, -3 when `old` is null.
int replace(char *dst, int len, const char *old, const char *mch, const char *rpl);

// The same with two placeholders, in one pass over the template: the text
// inserted for one is never searched for the other (a home path that
// contains "$VM_NAME" stays as it is).
int replace_pair(char *dst, int len, const char *old, const char *m1, const char *r1,
                 const char *m2, const char *r2);
