// The pid file, which names the process hosting the running service.
//
// Locks on the file, not its text, say what runs:
// - The controller's: a record lock on byte 1, held by the controller for
//   its life. The kernel names its holder (F_GETLK), and the controller runs
//   no code of the service's that could close a descriptor behind its back.
// - The child's claim: an open-file-description lock on byte 0. Claimants
//   take the write lock through a read-write description of their own, which
//   excludes every other claimant and every claim held, write their pid, and
//   then hold a read lock on a read-only description that the controller
//   opened and the child inherited. The lock belongs to that description,
//   not to a process: the service closing or opening descriptors of the file
//   drops nothing, and it keeps no descriptor it could write the file
//   through. The controller unlocks it when it has reaped the child; should
//   the controller die first, the child's own reference keeps it.
//
// - The child's mark that its service is up, for -status: an
//   open-file-description read lock on byte 2 of the claim's description,
//   set by the child (and by the controller when the child reports it up:
//   the service may close the child's descriptor) and dropped when the child
//   begins to stop and with the claim.
//
// A lock dies with its holders, so a file left by a crash holds none and is
// stale, whatever pid it names. The text is the claimant's pid and a newline
// (the controller's own while no child runs), for people and scripts. The
// kernel does not name the holder of an open-file-description lock, so
// readers take the text's pid only as a candidate: it counts when that
// process has a descriptor whose description holds the claim (its
// /proc/<pid>/fdinfo lists the lock), or when it is the child of the
// controller that holds both (the service may have closed its own). Those
// facts are checked after a pidfd was opened on it, so that a pid reused
// meanwhile is never taken for the holder. Signals go through such pidfds
// only. Readers never wait for a lock.
#pragma once

#include "arguments.h"

#include <string>
#include <sys/types.h>

// At most this many bytes of a pid file are read.
constexpr size_t pid_text_size = 80;

// The pid at the start of a pid file's text; -1 unless the text begins with
// a positive decimal number that fits a pid (such text names no process).
int pid_in(const char *text);

// What the pid file's locks say.
struct pidf_holders {
    bool claimed = false; // some process holds the child's claim
    pid_t child = 0;      // the holder of the claim, where verified; else 0
    pid_t controller = 0; // the holder of the controller's lock; else 0
    bool up = false;      // with the claim: the child has marked its service up
};

// Tests the pid file's locks without waiting: -2 when the file cannot be
// opened or is not a regular file (errno says why: ENOENT when it is
// missing, EINVAL when it is no regular file), else 0 with `holders` filled.
// With `trace`, the debug lines of get_pidf.
int read_pidf(const arg_data &args, pidf_holders &holders, bool trace);

// The verified holder of the child's claim, or -1 when none is.
int get_pidf(const arg_data &args);

// The child's claim, held for the child's life: 0 claimed (or, in -version
// and -check modes, nothing to claim and nothing created), exit_running when
// another instance holds the file, -1 when the file cannot be opened, locked
// or written (after an error line).
int check_pid(const arg_data &args);

// The controller's lock, held for its life from before its first child; in
// -version and -check modes there is nothing to hold. When another
// controller holds it, waits up to two seconds for that one to end. 0 held
// (or nothing to hold); after an error line, the code a child would have
// ended with: exit_running when another instance runs ("Still running
// according to PID file ..."), exit_pidfile when the file cannot be opened
// or locked. A controller never runs a child without it.
int hold_pidf(const arg_data &args);
// Once the controller has reaped its child: the child's claim is released,
// whatever descriptors of it the service left in other processes.
void release_claim();
// The child, and the controller when its child says so: the service is up
// (`up`), or no longer (it stops). A third lock, on byte 2, on the claim's
// description: it ends with the claim.
void mark_up(bool up);
// While no child runs: the text names the controller.
void name_controller();
// When the controller ends: removes the file, but only while it names the
// reaped child `last` or the controller itself and no other process has
// claimed it; then drops both locks.
void remove_pidf(const arg_data &args, pid_t last);

// -stop: SIGTERM to the controller that holds the pid file (or, without one
// or when it is another user's, to the verified child), through a pidfd,
// then waits up to 60 seconds until no process holds it. 0 once gone, -1
// after an error line (nothing runs, the file cannot be looked at, the
// holder cannot be verified, the signal was refused, or the time ran out).
int stop_child(const arg_data &args);

// -status, with the LSB's codes: 0 running with the service up (the child
// holds the claim and its mark), 150 (of the range the LSB leaves to
// applications) running but not up (starting, stopping, between two
// children), 1 a pid file that no process holds, 3 no pid file, 4 the file
// cannot be looked at (after an error line). All but 4 say so on standard
// output. A container's health probe: 0 only while the service is up.
int status_pidf(const arg_data &args);
constexpr int status_running = 0, status_dead = 1, status_stopped = 3, status_unknown = 4,
              status_not_up = 150;

// -reload: SIGHUP to the controller that holds the pid file, through a
// pidfd. 0 once sent, -1 after an error line.
int reload_pidf(const arg_data &args);
