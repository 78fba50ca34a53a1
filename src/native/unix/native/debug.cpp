#include "debug.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

bool log_debug_flag = false;
const char *log_prog = "vesk";

namespace {

// Lines up to this size leave in one write(2), so that the lines of the
// controller and of the child never interleave in a shared file. A longer
// line is written in pieces of this size rather than cut.
constexpr size_t line_size = 4096;

std::atomic<int> handler_depth{0};
// The local time's offset from UTC in seconds, refreshed by every line
// written outside a signal handler. The cost of this choice: a line written
// from a handler right after a change of the offset (a daylight saving
// switch) shows the old offset until the next ordinary line is written.
std::atomic<long> utc_offset{0};
// Standard error is the journal's stream: lines carry their priority and
// no time stamp of ours, since the journal stamps every line.
std::atomic<bool> to_journal{false};

struct line {
    char buf[line_size];
    size_t len = 0;

    void flush() {
        size_t done = 0;
        while (done < len) {
            ssize_t n = write(2, buf + done, len - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break; // the log reports nothing: a failed write loses the line
            done += static_cast<size_t>(n);
        }
        len = 0;
    }
    void put(char c) {
        if (len == sizeof buf) flush();
        buf[len++] = c;
    }
    void put(const char *s, size_t n) {
        for (size_t i = 0; i < n; ++i)
            put(s[i]);
    }
    void put(const char *s) { put(s, strlen(s)); }
    void pad(char c, int n) {
        for (; n > 0; --n)
            put(c);
    }
};

// Digits of an unsigned value in the given base, written backwards into the
// end of `out`; returns the first digit.
char *digits(uintmax_t value, unsigned base, bool upper, char *end) {
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char *p = end;
    do {
        *--p = set[value % base];
        value /= base;
    } while (value != 0);
    return p;
}

struct conversion {
    bool alt = false, zero = false, left = false;
    int width = 0;
    int length = 0; // -1 h, 0 none, 1 l, 2 ll, 3 z
    char conv = 0;
};

void emit(line &out, const conversion &s, const char *prefix, const char *body, size_t n) {
    size_t plen = strlen(prefix);
    int fill = s.width - static_cast<int>(plen + n);
    if (!s.left && !s.zero) out.pad(' ', fill);
    out.put(prefix, plen);
    if (!s.left && s.zero) out.pad('0', fill);
    out.put(body, n);
    if (s.left) out.pad(' ', fill);
}

// `error` is errno as the caller left it, for "%m".
void format(line &out, const char *fmt, va_list ap, int error) {
    for (const char *f = fmt; *f != '\0'; ++f) {
        if (*f != '%') {
            out.put(*f);
            continue;
        }
        conversion s;
        for (++f;; ++f) {
            if (*f == '#')
                s.alt = true;
            else if (*f == '0')
                s.zero = true;
            else if (*f == '-')
                s.left = true;
            else
                break;
        }
        for (; *f >= '0' && *f <= '9'; ++f)
            s.width = s.width * 10 + (*f - '0');
        if (*f == 'h')
            s.length = -1, ++f;
        else if (*f == 'z')
            s.length = 3, ++f;
        else if (*f == 'l')
            s.length = (f[1] == 'l') ? (f += 2, 2) : (++f, 1);
        s.conv = *f;
        char num[32];
        char *end = num + sizeof num;
        switch (s.conv) {
        case '%':
            out.put('%');
            break;
        case 'm': {
            // As glibc's printf has it; the untranslated text, which is a
            // table lookup and so safe in a handler.
            const char *text = strerrordesc_np(error);
            if (text == nullptr) text = "Unknown error";
            emit(out, s, "", text, strlen(text));
            break;
        }
        case 'c': {
            char c = static_cast<char>(va_arg(ap, int));
            emit(out, s, "", &c, 1);
            break;
        }
        case 's': {
            const char *text = va_arg(ap, const char *);
            if (text == nullptr) text = "(null)";
            conversion plain = s;
            plain.zero = false;
            emit(out, plain, "", text, strlen(text));
            break;
        }
        case 'd':
        case 'i': {
            intmax_t v = s.length == 2   ? va_arg(ap, long long)
                         : s.length == 1 ? va_arg(ap, long)
                         : s.length == 3 ? va_arg(ap, ssize_t)
                                         : va_arg(ap, int);
            uintmax_t mag = v < 0 ? 0 - static_cast<uintmax_t>(v) : static_cast<uintmax_t>(v);
            char *p = digits(mag, 10, false, end);
            emit(out, s, v < 0 ? "-" : "", p, static_cast<size_t>(end - p));
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'p': {
            uintmax_t v;
            if (s.conv == 'p')
                v = reinterpret_cast<uintptr_t>(va_arg(ap, void *)), s.alt = true;
            else
                v = s.length == 2   ? va_arg(ap, unsigned long long)
                    : s.length == 1 ? va_arg(ap, unsigned long)
                    : s.length == 3 ? va_arg(ap, size_t)
                                    : va_arg(ap, unsigned int);
            bool hex = s.conv != 'u';
            char *p = digits(v, hex ? 16 : 10, s.conv == 'X', end);
            const char *prefix = (hex && s.alt && v != 0) ? (s.conv == 'X' ? "0X" : "0x") : "";
            emit(out, s, prefix, p, static_cast<size_t>(end - p));
            break;
        }
        case '\0':
            return; // a lone '%' at the end of the format
        default:
            out.put('%');
            out.put(s.conv);
            break;
        }
    }
}

// Calendar date of a day count since 1970-01-01 (proleptic Gregorian).
void civil(long long days, int &y, int &m, int &d) {
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    long long doe = days - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

void put2(line &out, int v) {
    out.put(static_cast<char>('0' + v / 10 % 10));
    out.put(static_cast<char>('0' + v % 10));
}

void refresh_offset(time_t now) {
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) utc_offset.store(local.tm_gmtoff);
}

// The stamp "%d/%m/%Y %T" of calendar time `t` (seconds, local).
void put_stamp(line &out, long long t) {
    long long days = t / 86400, secs = t % 86400;
    if (secs < 0) secs += 86400, --days;
    int y, m, d;
    civil(days, y, m, d);
    put2(out, d);
    out.put('/');
    put2(out, m);
    out.put('/');
    char year[16];
    char *yend = year + sizeof year;
    char *yp = digits(static_cast<uintmax_t>(y < 0 ? -y : y), 10, false, yend);
    out.put(yp, static_cast<size_t>(yend - yp));
    out.put(' ');
    put2(out, static_cast<int>(secs / 3600));
    out.put(':');
    put2(out, static_cast<int>(secs / 60 % 60));
    out.put(':');
    put2(out, static_cast<int>(secs % 60));
}

// The stamp of now, in local time.
void stamp(line &out) {
    time_t now = time(nullptr);
    if (handler_depth.load() == 0) refresh_offset(now);
    put_stamp(out, static_cast<long long>(now) + utc_offset.load());
}

void write_line(const char *priority, const char *kind, const char *fmt, va_list ap) {
    if (fmt == nullptr) return;
    int saved_errno = errno; // a handler must leave errno as it found it
    line out;
    if (to_journal.load()) {
        out.put(priority);
    } else {
        stamp(out);
        out.put(' ');
    }
    char pid[24];
    char *pend = pid + sizeof pid;
    char *pp = digits(static_cast<uintmax_t>(getpid()), 10, false, pend);
    out.put(pp, static_cast<size_t>(pend - pp));
    out.put(' ');
    out.put(log_prog);
    out.put(' ');
    out.put(kind);
    format(out, fmt, ap, saved_errno);
    out.put('\n');
    out.flush();
    errno = saved_errno;
}

} // namespace

void log_check_journal() {
    bool journal = false;
    const char *stream = getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    struct stat st;
    if (stream != nullptr && sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && fstat(2, &st) == 0)
        journal = static_cast<unsigned long long>(st.st_dev) == dev &&
                  static_cast<unsigned long long>(st.st_ino) == ino;
    to_journal.store(journal);
}

std::string log_stamp(time_t when, long offset) {
    line out;
    put_stamp(out, static_cast<long long>(when) + offset);
    return std::string(out.buf, out.len);
}

void log_refresh_offset() {
    refresh_offset(time(nullptr));
}

log_handler_scope::log_handler_scope() {
    handler_depth.fetch_add(1);
}
log_handler_scope::~log_handler_scope() {
    handler_depth.fetch_sub(1);
}

void log_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_line("<3>", "error: ", fmt, ap);
    va_end(ap);
}

void log_debug(const char *fmt, ...) {
    if (!log_debug_flag) return;
    va_list ap;
    va_start(ap, fmt);
    write_line("<7>", "debug: ", fmt, ap);
    va_end(ap);
}

void log_failure(const char *call, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_line("<3>", "error: ", fmt, ap);
    va_end(ap);
    log_debug("%s: %m", call);
}
