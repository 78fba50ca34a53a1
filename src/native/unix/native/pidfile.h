// The pid file, which names the process hosting the running service.
//
// The record locks on the file are the truth, not its text: the child
// holds a lock on byte 0 for its whole life, and the controller a lock on
// byte 1 for its own. A lock dies with its process, so a file left behind
// by a crash, whatever pid it names, holds no lock and is stale. Readers
// only test the locks (F_GETLK) and never wait; the pid that counts is the
// holder's. The text is still the child's pid and a newline (the
// controller's own while no child runs), for scripts that read it.
#pragma once

#include "arguments.h"

#include <string>
#include <sys/types.h>

// At most this many bytes of a pid file are read.
constexpr size_t pid_text_size = 80;

// The pid at the start of a pid file's text; -1 unless the text begins with
// a positive decimal number that fits a pid (such text names no process).
int pid_in(const char *text);

// The processes that hold the pid file's locks; 0 where none does.
struct pidf_holders {
    pid_t child = 0;
    pid_t controller = 0;
};

// Tests the pid file's locks without waiting: -2 when the file cannot be
// opened (or is not a regular file), else 0 with `holders` filled. With
// `trace`, the debug lines of get_pidf.
int read_pidf(const arg_data &args, pidf_holders &holders, bool trace);

// The child that holds the pid file, or -1 when none does.
int get_pidf(const arg_data &args);

// The child's claim, keeping the file open and locked for the child's
// life: 0 claimed (or, in -version and -check modes, nothing to claim and
// nothing created), exit_running when another instance holds it, -1 when
// the file cannot be opened, locked or written (after an error line).
int check_pid(const arg_data &args);

// The controller's lock, held for its life from before its first child;
// not in -version and -check modes. False when another controller holds it
// (its children will then be refused) or the file cannot be opened.
bool hold_pidf(const arg_data &args);
// While no child runs: the text names the controller.
void name_controller();
// When the controller ends: removes the file, but only while it names the
// reaped child `last` or the controller itself and no other process has
// claimed it.
void remove_pidf(const arg_data &args, pid_t last);

// -stop: SIGTERM to the controller (or, without one, to the child) that
// holds the pid file, then waits up to 60 seconds until no process holds
// it. 0 once gone, -1 otherwise (after an error line when the time ran out
// or the signal was refused).
int stop_child(const arg_data &args);
