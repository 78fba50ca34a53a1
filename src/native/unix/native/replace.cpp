#include "replace.h"

#include <cstring>

namespace {

// Copies the template unchanged when it fits.
int copy_whole(char *dst, int len, const char *old, long long olen) {
    if (len <= olen) return static_cast<int>(olen + 1);
    memcpy(dst, old, static_cast<size_t>(olen) + 1);
    return 0;
}

} // namespace

int replace(char *dst, int len, const char *old, const char *mch, const char *rpl) {
    if (dst == nullptr) return -1;
    if (len < 0) return -2;
    if (old == nullptr) return -3;
    long long olen = static_cast<long long>(strlen(old));
    if (mch == nullptr || *mch == '\0') return copy_whole(dst, len, old, olen);
    if (rpl == nullptr) rpl = "";
    size_t mlen = strlen(mch), rlen = strlen(rpl);

    // Occurrences from left to right, without overlap.
    long long count = 0;
    for (const char *p = strstr(old, mch); p != nullptr; p = strstr(p + mlen, mch))
        ++count;
    if (count == 0) return copy_whole(dst, len, old, olen);

    long long shift = static_cast<long long>(rlen) - static_cast<long long>(mlen);
    long long nlen = olen + count * shift;
    // The needed size is reported as an int; a result beyond that range can
    // never fit a buffer whose size is an int anyway.
    if (len <= nlen) return nlen + 1 > 0x7fffffff ? 0x7fffffff : static_cast<int>(nlen + 1);

    // The result is built front to back, one piece of the template and one
    // replacement at a time, so that no more than nlen + 1 bytes are ever
    // written: copying the whole template first and rewriting it in place
    // would overrun the buffer when the replacement is shorter than the
    // placeholder and the template itself does not fit. A replacement is
    // never searched again.
    char *out = dst;
    const char *from = old;
    for (const char *p = strstr(from, mch); p != nullptr; p = strstr(from, mch)) {
        memcpy(out, from, static_cast<size_t>(p - from));
        out += p - from;
        memcpy(out, rpl, rlen);
        out += rlen;
        from = p + mlen;
    }
    memcpy(out, from, strlen(from) + 1);
    return 0;
}

int replace_pair(char *dst, int len, const char *old, const char *m1, const char *r1,
                 const char *m2, const char *r2) {
    if (dst == nullptr) return -1;
    if (len < 0) return -2;
    if (old == nullptr) return -3;
    struct placeholder {
        const char *mch, *rpl;
        size_t mlen, rlen;
    };
    placeholder ph[2] = {{m1, r1 != nullptr ? r1 : "", 0, 0}, {m2, r2 != nullptr ? r2 : "", 0, 0}};
    for (placeholder &p : ph) {
        p.mlen = p.mch != nullptr ? strlen(p.mch) : 0;
        p.rlen = strlen(p.rpl);
    }
    // The placeholder that begins at `at`, if any; the first one given wins.
    auto match = [&](const char *at) -> const placeholder * {
        for (const placeholder &p : ph)
            if (p.mlen > 0 && strncmp(at, p.mch, p.mlen) == 0) return &p;
        return nullptr;
    };
    long long nlen = 0;
    for (const char *at = old; *at != '\0';) {
        const placeholder *p = match(at);
        nlen += p != nullptr ? static_cast<long long>(p->rlen) : 1;
        at += p != nullptr ? p->mlen : 1;
    }
    if (len <= nlen) return nlen + 1 > 0x7fffffff ? 0x7fffffff : static_cast<int>(nlen + 1);
    char *out = dst;
    for (const char *at = old; *at != '\0';) {
        if (const placeholder *p = match(at)) {
            memcpy(out, p->rpl, p->rlen);
            out += p->rlen;
            at += p->mlen;
        } else {
            *out++ = *at++;
        }
    }
    *out = '\0';
    return 0;
}
