// What the service leaves behind. The controller is a child subreaper, so
// that whatever the service forks (a helper that daemonizes, leaves the
// child's process group or its session, too) stays below the controller;
// once the child has ended, whatever is left of it is ended as well, before
// the next child starts and before the controller ends.
#pragma once

#include <sys/types.h>

// How long what the service left has after SIGTERM before SIGKILL, and
// again after SIGKILL before the controller gives up on it.
constexpr int leftover_grace_ms = 5000;

// The controller, before its first child: the orphans of its descendants
// become its children. False after an error line (they go to the nearest
// subreaper or init instead, and are not ended).
bool become_subreaper();

// The controller, once its child has been waited for and before anything
// else is forked: every process below the controller now is the service's
// leftover. Each gets SIGTERM and, still there after leftover_grace_ms,
// SIGKILL, through a pidfd that is checked to name the process found (by
// its start time), so that a pid taken meanwhile by another is never
// signalled; each is named in the log (pid and command line). Orphans are
// reaped on the way. Returns when none is left, or after an error line when
// some outlive their SIGKILL too. With `spare` (a hand-over's other child,
// running on), that child, the processes below it and those of its process
// group are not the leftovers, and it is never reaped here: what it started
// and orphaned in a group of its own is ended with its own leftovers.
void end_leftovers(pid_t spare = 0);

// The parent, start time and (with `pgrp`) process group of `pid` from
// /proc/<pid>/stat; false when it has gone. The start time tells a process
// from a later one of its pid.
bool process_stat(pid_t pid, pid_t &ppid, unsigned long long &start, pid_t *pgrp = nullptr);
