// The error log and the debug log: one line per call on standard error.
#pragma once

#include <atomic>
#include <ctime>
#include <string>

// Switches the debug log on; set by the argument parser on "-debug".
extern bool log_debug_flag;
// Program name carried by every line; set by the argument parser.
extern const char *log_prog;

// Both take a printf-style format. They understand the conversions the
// launcher uses (%s %d %i %u %x %X %c %p %%, with the flags '#', '0' and '-',
// a width and the length modifiers h, l, ll, z, and %m for errno's text)
// and are safe to call from a signal handler or any thread: no stdio, no
// heap, no lock on their path. They leave errno as they found it, so a
// caller never saves it by hand.
//
// Once log_never_wait has been called (by the controller, whose children
// inherit it) they never wait for standard error: a line that its reader
// does not take at once (a full pipe, a stalled FIFO, a socket) is dropped
// and counted, and the first line that goes out again is preceded by
// "Dropped N log lines: standard error took nothing". Before, as in a
// command run by hand, a line waits for its reader.
void log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// From now on, in this process and those it forks, lines are dropped
// rather than waited for.
void log_never_wait();
// Text without a head of ours (the bare "Unable to redirect to FILE"), the
// same way, and as safe.
void log_plain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A failed system call whose error line has fixed words (the ones users and
// scripts know): the error line `fmt`, then the debug line "<call>: <errno's
// text>". Where the words are our own, the reason belongs in the error line
// itself: log_error("Cannot lock PID file %s (%m)", path).
void log_failure(const char *call, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Takes the local time's offset from UTC afresh, for the lines written from
// signal handlers; every line written outside a handler does the same. Call
// it once before any handler may log.
void log_refresh_offset();

// The time stamp of a line written at `when`, `offset` seconds east of UTC.
std::string log_stamp(time_t when, long offset);

// Looks at what standard error is: how lines are written to it without
// waiting, and whether it is the journal's stream (JOURNAL_STREAM names its
// device and inode). If so, every line begins with its priority ("<3>"
// error, "<7>" debug) instead of the time stamp. Call it at start and
// whenever standard error has been redirected.
void log_check_stream();

// What log_check_stream found, kept while standard error is elsewhere for a
// while and put back when it returns, without looking again (safe in a
// signal handler).
struct log_stream {
    int way;
    bool journal;
};
log_stream log_stream_now();
void log_stream_back(const log_stream &was);

// Held by a signal handler for as long as it may log. Inside it, the log
// does not call localtime_r (which takes the time zone lock that the
// interrupted code may hold) and reuses the UTC offset of the last line
// written outside a handler.
struct log_handler_scope {
    log_handler_scope();
    ~log_handler_scope();
    log_handler_scope(const log_handler_scope &) = delete;
    log_handler_scope &operator=(const log_handler_scope &) = delete;
};
