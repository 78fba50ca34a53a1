#include "debug.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

bool log_debug_flag = false;
const char *log_prog = "vesk";

namespace {

// Lines up to this size leave in one write(2), so that the lines of the
// controller and of the child never interleave in a shared file, and a pipe
// takes such a write whole or not at all. A longer line is written in
// pieces of this size rather than cut.
constexpr size_t line_size = 4096;
static_assert(line_size <= PIPE_BUF);

std::atomic<int> handler_depth{0};
// The local time's offset from UTC in seconds, refreshed by every line
// written outside a signal handler. The cost of this choice: a line written
// from a handler right after a change of the offset (a daylight saving
// switch) shows the old offset until the next ordinary line is written.
std::atomic<long> utc_offset{0};
// Standard error is the journal's stream: lines carry their priority and
// no time stamp of ours, since the journal stamps every line.
std::atomic<bool> to_journal{false};

// How lines reach standard error without ever waiting for a reader: the
// controller's supervision must not stall behind a full pipe. Descriptor 2
// itself stays as it is (O_NONBLOCK on it would change the open file
// description that the service shares, and the service's writes would fail
// instead of waiting); each write asks not to wait instead.
enum class sink_way {
    plain,      // a regular file: it takes what it is given
    socket_way, // send with MSG_DONTWAIT: the journal's stream, any socket
    nowait,     // pwritev2 with RWF_NOWAIT: a pipe, a FIFO, a terminal, a device
    poll_first, // where the kernel cannot do that: write only when poll says it fits
};
std::atomic<sink_way> sink{sink_way::plain};
// Whether a line that cannot go out at once is dropped (the controller and
// its children) or waited for (a command run by hand, which supervises
// nothing and whose reader takes its lines in its own time).
std::atomic<bool> never_wait{false};

// Lines that did not go out whole since the last one that did, and the
// process that counted them (a forked child starts from nothing).
std::atomic<unsigned long> dropped{0};
std::atomic<pid_t> dropped_in{0};
// A line went out only in part (a stream socket took some of it): the next
// line first ends it, so that the reader sees two lines, not one mixed.
std::atomic<bool> torn{false};

// Writes up to `n` bytes (at most PIPE_BUF) to descriptor 2 without
// waiting; what write(2) returns.
ssize_t write_now(const char *p, size_t n) {
    if (!never_wait.load()) return write(2, p, n);
    switch (sink.load()) {
    case sink_way::plain:
        return write(2, p, n);
    case sink_way::socket_way:
        return send(2, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    case sink_way::nowait: {
        struct iovec piece = {const_cast<char *>(p), n};
        ssize_t done = pwritev2(2, &piece, 1, -1, RWF_NOWAIT);
        if (done >= 0 || (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)) return done;
        // An older kernel (pipes take RWF_NOWAIT since Linux 5.8) or an
        // emulator: from now on, poll first.
        sink.store(sink_way::poll_first);
        return write_now(p, n);
    }
    case sink_way::poll_first:
        break;
    }
    // Up to PIPE_BUF bytes fit in a pipe that poll calls writable. Another
    // writer of the same pipe (the service) may fill it between the two
    // calls; only RWF_NOWAIT rules that out.
    struct pollfd out = {2, POLLOUT, 0};
    if (poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) {
        errno = EAGAIN;
        return -1;
    }
    return write(2, p, n);
}

// A message that holds newlines is written as lines that each begin as the
// first does (the priority for the journal, the stamp in a file), so that
// none of them loses its priority or its time.
struct line {
    char buf[line_size];
    size_t len = 0;
    bool whole = true;  // every piece so far went out
    bool begun = false; // some of it went out
    char lead[256];     // the line's beginning, repeated after each newline of the message
    size_t lead_len = 0;
    bool in_message = false;
    bool line_start = false; // a newline of the message was the last character

    // What was put so far is the beginning of every line of the message.
    void begin_message() {
        lead_len = len < sizeof lead ? len : sizeof lead;
        memcpy(lead, buf, lead_len);
        in_message = true;
    }
    // The line's end: one newline, whether or not the message ended with one.
    void end_message() {
        if (!line_start) raw('\n');
        in_message = line_start = false;
    }

    // Sends what is buffered. Once a piece did not go out, the rest of the
    // line is discarded: a line that cannot go out now is dropped rather
    // than waited for (and the log reports nothing of a failed write).
    void flush() {
        size_t done = 0;
        while (whole && done < len) {
            ssize_t n = write_now(buf + done, len - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                whole = false;
                break;
            }
            done += static_cast<size_t>(n);
            begun = true;
        }
        len = 0;
    }
    // Sends the end of the line; true when all of it went out.
    bool finish() {
        flush();
        if (!whole && begun) torn.store(true);
        return whole;
    }
    void raw(char c) {
        if (len == sizeof buf) flush();
        buf[len++] = c;
    }
    void put(char c) {
        if (line_start) {
            line_start = false;
            for (size_t i = 0; i < lead_len; ++i)
                raw(lead[i]);
        }
        raw(c);
        line_start = in_message && c == '\n';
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

// The head of a log line: the priority for the journal, else the time
// stamp; the pid, the program name and the kind of line.
void put_head(line &out, const char *priority, const char *kind) {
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
}

// Before the first line that can go out after lines were dropped: ends a
// torn line, then says how many were dropped. False when that did not go
// out either, so the line to come is dropped too.
bool report_dropped() {
    pid_t self = getpid();
    if (dropped_in.load() != self) {
        dropped_in.store(self);
        dropped.store(0);
    }
    if (torn.load()) {
        line end;
        end.put('\n');
        if (!end.finish()) return false;
        torn.store(false);
    }
    unsigned long count = dropped.load();
    if (count == 0) return true;
    line note;
    put_head(note, "<3>", "error: ");
    note.put("Dropped ");
    char num[24];
    char *nend = num + sizeof num;
    char *np = digits(count, 10, false, nend);
    note.put(np, static_cast<size_t>(nend - np));
    note.put(count == 1 ? " log line" : " log lines");
    note.put(": standard error took nothing\n");
    if (!note.finish()) return false;
    dropped.fetch_sub(count);
    return true;
}

// One line; without a priority, the text alone, as given.
void write_line(const char *priority, const char *kind, const char *fmt, va_list ap) {
    if (fmt == nullptr) return;
    int saved_errno = errno; // a handler must leave errno as it found it
    bool sent = false;
    if (report_dropped()) {
        line out;
        if (priority != nullptr) {
            put_head(out, priority, kind);
            out.begin_message();
        }
        format(out, fmt, ap, saved_errno);
        if (priority != nullptr) out.end_message();
        sent = out.finish();
    }
    if (!sent) dropped.fetch_add(1);
    errno = saved_errno;
}

} // namespace

void log_check_stream() {
    bool journal = false;
    sink_way way = sink_way::plain;
    struct stat st;
    if (fstat(2, &st) == 0) {
        const char *stream = getenv("JOURNAL_STREAM");
        unsigned long long dev = 0, ino = 0;
        if (stream != nullptr && sscanf(stream, "%llu:%llu", &dev, &ino) == 2)
            journal = static_cast<unsigned long long>(st.st_dev) == dev &&
                      static_cast<unsigned long long>(st.st_ino) == ino;
        way = S_ISREG(st.st_mode)    ? sink_way::plain
              : S_ISSOCK(st.st_mode) ? sink_way::socket_way
                                     : sink_way::nowait;
    } // else descriptor 2 is closed: every write fails at once, whichever way
    to_journal.store(journal);
    sink.store(way);
}

log_stream log_stream_now() {
    return {static_cast<int>(sink.load()), to_journal.load()};
}

void log_stream_back(const log_stream &was) {
    to_journal.store(was.journal);
    sink.store(static_cast<sink_way>(was.way));
}

void log_never_wait() {
    never_wait.store(true);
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

void log_plain(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_line(nullptr, nullptr, fmt, ap);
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
