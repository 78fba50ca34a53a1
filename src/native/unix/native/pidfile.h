// The pid file, which names the process hosting the running service.
//
// Locks on the file, not its text, say what runs, and only the controller
// holds them; the service holds no descriptor of the file at all:
// - The controller's: a record write lock on byte 1, held by the controller
//   for its life. The kernel names its holder (F_GETLK), and the controller
//   runs no code of the service's that could close a descriptor behind its
//   back.
// - The child's claim: an open-file-description write lock on byte 0, which
//   the controller takes through a description of its own before each fork
//   and drops once it has reaped the child. The child closes its copies of
//   the controller's descriptors right after the fork, before it switches
//   to the service's user, so nothing the service runs can drop the claim
//   or keep it. The text names the child, written by the controller.
// - The mark of a pending restart, for -status: a record lock of the
//   controller's on one byte at 2^44 plus the time the next child is due
//   (ms since the epoch), set while it pauses before that child.
// - The mark that the service is up, for -status: a write lock on byte 2 of
//   the claim's description, set by the controller when its child reports
//   the service up, dropped when the child begins to stop and with the
//   claim; and while the service says it is not ready (service_state.h),
//   not held. Byte 5, the same way, marks the service up by -ready, ready
//   or not: byte 5 without byte 2 is up but not ready (a reader that knows
//   only byte 2 sees it not up), and while the service is up and ready no
//   byte is left that a stranger could lock to make -status say it cannot
//   tell. Both move with the claim at a hand-over.
// - A hand-over (a reload while the controller holds the listening socket)
//   runs two children: the next one starts while the old one serves. The
//   next child's own claim is a write lock on byte 3 of a third
//   description, taken before its fork; the claim on byte 0 and the mark on
//   byte 2 stay where they are, the old child's. Once the next child is
//   up, the move is one step: the mark held (set first if it was not), the
//   text rewritten in one write to name the next child, then byte 3
//   released; from then on byte 0 and byte 2 are the next child's, and the
//   old one, still alive while it stops, holds nothing in the file. So a
//   reader, which reads the locks and then the text, finds exactly one
//   instance at every moment: the old child up before the write, the next
//   one up after it. The old child's reap releases nothing then. A next
//   child that ends before it is up has byte 3 released, after a write lock
//   on byte 4 (on the same description) that says the hand-over failed;
//   byte 4 stays until the next hand-over's claim on byte 3 is taken. So a
//   reader that saw byte 4 before it asked for a reload sees byte 3 or
//   byte 4 at any moment from this reload's start to its outcome. An old
//   child that dies before the next is up has the mark dropped and the text
//   moved to the next child at once: it is the instance, not yet up.
// The child ends with its controller (a parent-death signal, set after the
// user switch, which clears it): a claim never outlives its controller, and
// whatever restarts the controller starts a new instance cleanly.
//
// A lock dies with its holders, so a file left by a crash holds none and is
// stale, whatever pid it names. The text is the child's pid and a newline
// (the controller's own while no child runs), for people and scripts, and
// nothing else: the service's status line, its own words, is kept in the
// file's extended attribute user.vesk.status, which a new pid removes.
// Readers believe a lock only when its holder is verified: the holder of
// the write lock on byte 1, with a pidfd opened on it before its lock is
// looked at again, is the controller; the claim and the mark count only as
// write locks of that controller's own (its /proc/<pid>/fdinfo lists them;
// so do a hand-over's bytes 3 and 4),
// and the text's pid is the child only while it is that controller's
// child and has not ended. Any other lock on the six bytes is a stranger's
// (a process that opened the file by its path): readers cannot tell then
// what runs, and say so naming it; a start is refused. The text is written
// in one write over the old one, and cut to its length after it. Signals go through
// verified pidfds only. Readers never wait for a lock.
//
// A pid file in a directory that others may write to (/tmp) is opened
// without following a link and without truncation, and a writer refuses a
// file that another user owns or that has other links, whatever the
// kernel's protected_regular setting.
#pragma once

#include "arguments.h"

#include <string>
#include <sys/types.h>

// The mark of a pending restart: a record lock of the controller's on one
// byte far past any text, at this offset plus the time the next child is
// due (ms since the epoch). It is the controller's process's, so it ends
// with it, and readers see the time without a file of its own.
constexpr off_t restart_mark_byte = off_t{1} << 44;

// At most this many bytes of a pid file are read.
constexpr size_t pid_text_size = 80;

// The pid at the start of a pid file's text; -1 unless the text begins with
// a positive decimal number that fits a pid (such text names no process).
int pid_in(const char *text);

// What the pid file's locks say.
struct pidf_holders {
    pid_t controller = 0;        // the verified holder of the controller's lock; else 0
    bool claimed = false;        // with a controller: it holds the child's claim
    pid_t child = 0;             // with the claim: the child the text names, verified; else 0
    bool up = false;             // with the claim: the controller has marked the service up
    bool not_ready = false;      // with the claim: marked up by -ready alone, not ready
    bool foreign = false;        // some other process holds a lock on the bytes: cannot tell
    pid_t stranger = 0;          // that process, when the kernel named it; else 0 (unknown yet)
    bool next = false;           // with a controller: a hand-over's next child is starting
    bool reload_failed = false;  // with a controller: its last hand-over failed (old one serves)
    long long restart_at_ms = 0; // between two children: when the next is due (realtime_ms); else 0
};

// Tests the pid file's locks without waiting: -2 when the file cannot be
// opened or is not a regular file (errno says why: ENOENT when it is
// missing, EINVAL when it is no regular file), else 0 with `holders` filled.
// With `trace`, the debug lines of get_pidf.
int read_pidf(const arg_data &args, pidf_holders &holders, bool trace);

// The verified holder of the child's claim, or -1 when none is.
int get_pidf(const arg_data &args);

// The child's look in -version and -check modes, which claim nothing and
// create nothing: says (an error line) that another instance runs. 0.
int check_pid(const arg_data &args);

// The controller's lock, held for its life from before its first child; in
// -version and -check modes there is nothing to hold. When another
// controller holds it, waits up to two seconds for that one to end. 0 held
// (or nothing to hold); after an error line, the code a child would have
// ended with: exit_running when another instance runs ("Still running
// according to PID file ...") or a stranger holds a lock on the file,
// exit_pidfile when the file cannot be opened or locked, or is another
// user's. A controller never runs a child without it.
int hold_pidf(const arg_data &args);
// The controller, before each fork: the child's claim. 0 held (or nothing
// to hold); exit_running after an error line naming the stranger that
// holds a lock on it, exit_pidfile when it cannot be locked.
int claim_pidf(const arg_data &args);
// The child, right after the fork (async-signal-safe): closes its copies of
// every descriptor of the file.
void pidf_in_child();
// The controller, after the fork: the text names the child (a failure is
// an error line; the locks still say what runs).
void name_child(const arg_data &args, pid_t child);
// The child, after its user switch: it is killed when its controller ends.
// False after an error line when that cannot be set, or when the controller
// has already ended.
bool end_with_controller();
// Once the controller has reaped its child: the child's claim is released.
void release_claim();
// The controller, before a hand-over's fork of the next child: that child's
// own claim (byte 3), and the failed mark of an earlier hand-over dropped.
// 0 held (or nothing to hold); exit_pidfile after an error line.
int claim_next_pidf(const arg_data &args);
// The hand-over's one step: the claim and the mark (`up`: set, else
// dropped) go on as the next child's, the text names `next`, and its own
// claim is released.
void move_claim(const arg_data &args, pid_t next, bool up);
// Once a next child that never took over has been reaped: its claim
// released; with `failed`, the mark that the hand-over failed set first.
void release_next_claim(bool failed);
// The controller, when its child says so: the service is up (`up`), or no
// longer (it stops). A lock on byte 2, on the claim's description: it ends
// with the claim.
void mark_up(bool up);
// While the controller pauses before its next child: the time that child is
// due (realtime_ms), which -status says; 0 when none is pending. A record
// lock of the controller's far past the text, at an offset that is the time.
void mark_restart(long long at_ms);
// The controller, while its child's service is up by -ready (`up`), ready
// or not, or no longer: a lock on byte 3, as mark_up's.
void mark_up_by_rule(bool up);
// The controller: the service's status line (cleaned), kept with the pid
// file in its extended attribute user.vesk.status, never in its text, or
// none when `line` is empty. A new pid in the text removes it.
void name_status_line(const std::string &line);
// While no child runs: the text names the controller.
void name_controller();
// When the controller ends: removes the file, but only while it names the
// reaped child `last` or the controller itself and no other process holds
// a lock on the claim's byte; then drops both locks.
void remove_pidf(const arg_data &args, pid_t last);
// The line a refused start logs, for a command that waited on it: the
// instance's process as the file names it, or the stranger that holds it.
void log_refused_start(const arg_data &args);

// -stop: SIGTERM to the verified controller that holds the pid file (or,
// when it is another user's, to its verified child), through a pidfd, then
// waits up to 60 seconds until no verified controller holds it. 0 once gone
// (a stranger's lock left on the file is named in an error line), -1 after
// an error line (nothing runs, the file cannot be looked at, only a
// stranger holds it, the signal was refused, or the time ran out).
int stop_child(const arg_data &args);

// -status, with the LSB's codes: 0 running with the service up (the
// verified controller holds the claim and the mark), 150 (of the range the LSB leaves to
// applications) running but not up (starting, stopping, between two
// children), 151 running, up by -ready, but the service says it is not
// ready (the not-ready mark), 1 a pid file that no process holds, 3 no pid
// file, 4 the file cannot be looked at or a stranger holds a lock on it
// (after an error line naming it). All but 4 say so on standard output,
// with the service's status line after "Status: " on a line of its own
// when the verified child has one. A container's health probe: 0 only
// while the service is up and ready.
int status_pidf(const arg_data &args);
constexpr int status_running = 0, status_dead = 1, status_stopped = 3, status_unknown = 4,
              status_not_up = 150, status_not_ready = 151;

// -reload: SIGHUP to the verified controller that holds the pid file,
// through a pidfd, then, as -wait does for a start, the wait until the
// service is up again: a child newer than the one that ran when the signal
// went is named in the text and marked up (after a reload that stops the
// old child first, and one that starts the next before the old one stops,
// alike; during a pause before a restart the controller starts it at once).
// Where the text names no child that can be verified (rewritten by a
// service of the file's own user), the mark alone: dropped after the
// signal, and set again.
// 0 once it is up; 1 after an error line when the controller ends first,
// when that newer child ends before it is up, or when the time runs out
// (-wait's, else 60 s); -1 after an error line when nothing could be
// signalled (nothing runs, a stranger holds a lock on the file).
int reload_pidf(const arg_data &args);

// -reopen: reopen_signal (reopen.h) to the verified controller that holds
// the pid file, as -reload sends SIGHUP, and the wait for its answer. 0
// once it opened the files; 1 after an error line when it kept an old one,
// ended or did not answer; -1 after an error line as reload_pidf.
int reopen_pidf(const arg_data &args);
