// The watchdog: the heartbeats that the child's VM sends its controller, and
// the controller's wait for a child that expects them. A child whose
// heartbeats stop for the "-watchdog" time has hung: the controller has the
// VM write a thread dump, kills it, and the loop restarts it. Under a
// service manager's watchdog (WATCHDOG_USEC) the controller says WATCHDOG=1
// while heartbeats arrive, and so a unit's WatchdogSec= sees the VM itself.
#pragma once

#include "reports.h"
#include "unique_fd.h"

#include <sys/types.h>

// How long the controller waits after a hung child's thread dump was asked
// for before it kills the child.
constexpr int dump_wait_ms = 2000;

// Decides, once, in the controller before its first child: heartbeats are
// wanted for `seconds` of "-watchdog" (0 none), or for the service
// manager's watchdog of this process (WATCHDOG_USEC, with WATCHDOG_PID
// naming this process when it is set). The children inherit the decision.
void watchdog_plan(int seconds);

// The period of the child's heartbeats in milliseconds: a quarter of the
// shorter of the two watchdogs, at most a second, at least 50 ms; 0 when no
// heartbeat is wanted.
int beat_period_ms();

// What a watched child's reports do to the pid file and the service
// manager: the instance's (the pid file's child) move the mark and are told;
// a hand-over's next child's up is only recorded (the hand-over moves the
// mark and tells), its other news told; the old one's are only recorded.
enum class watch_role { instance, next, old };

// A child the controller watches, kept from its fork to its reap, so that
// its heartbeats count from its fork whatever the controller did between
// two waits.
struct watched_child {
    pid_t pid = 0;
    int channel = -1; // the controller's end of its channel, -1 for none (or closed)
    watch_role role = watch_role::instance;
    child_reports reports;
    unique_fd ended; // its pidfd
    long long last_beat = 0;
    bool beating = false;
    bool done = false; // ended, and left as it is for its reaper: no longer watched
};
// Child `pid`, just forked, with its channel's end `channel`.
watched_child watching(pid_t pid, int channel, watch_role role);

// The controller: waits until one of `children` has ended, without reaping
// it (its index then), or until `stop` says so (-1; asked after every wake,
// with the three request signals let in only while the controller sleeps),
// hearing their heartbeats and reports, and reaping orphans on the way (at
// least once a period), never a child of `children`. Says WATCHDOG=1 to
// the service manager for heartbeats; with "-watchdog", ends a child that
// has gone that long without one (a thread dump through SIGQUIT, then
// SIGKILL) with the line "Service hung: no heartbeat for N s". A child
// whose service says it has hung is ended as a hung one, whether or not a
// watchdog runs ("Service hung: it triggered the watchdog itself"), and a
// service manager's watchdog then hears WATCHDOG=trigger. A request to
// reopen the output files (reopen.h) is let in while it sleeps.
int watch_children(watched_child *const *children, int count, bool (*stop)());

// The one child `pid` until it has ended, as watch_children watches it.
void watch_heartbeats(pid_t pid, int channel, child_reports &reports);

// The controller while no child runs (the pause before a restart): the
// service manager hears that the controller lives, so that its watchdog
// does not end the unit while the controller itself restarts the service.
void manager_watchdog_alive();
// The longest sleep between two of those, in milliseconds; 0 for none.
int manager_watchdog_period_ms();
