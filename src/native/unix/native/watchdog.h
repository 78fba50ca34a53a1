// The watchdog: the heartbeats that the child's VM sends its controller, and
// the controller's wait for a child that expects them. A child whose
// heartbeats stop for the "-watchdog" time has hung: the controller has the
// VM write a thread dump, kills it, and the loop restarts it. Under a
// service manager's watchdog (WATCHDOG_USEC) the controller says WATCHDOG=1
// while heartbeats arrive, and so a unit's WatchdogSec= sees the VM itself.
#pragma once

#include "reports.h"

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

// The controller: waits until child `pid` has ended, without reaping it,
// hearing its heartbeats on `channel` (reaping orphans on the way, at least
// once a period). Says WATCHDOG=1 to the service manager for heartbeats;
// with "-watchdog", ends a child that has gone that long without one (a
// thread dump through SIGQUIT, then SIGKILL) with the line "Service hung: no
// heartbeat for N s". With no heartbeat wanted it only hears the child's
// reports, into `reports`, and marks the pid file up and down by them.
// The child's other reports on the channel go into `reports`. A child
// whose service says it has hung is ended as a hung one, whether or not a
// watchdog runs ("Service hung: it triggered the watchdog itself"), and a
// service manager's watchdog then hears WATCHDOG=trigger.
void watch_heartbeats(pid_t pid, int channel, child_reports &reports);

// The controller while no child runs (the pause before a restart): the
// service manager hears that the controller lives, so that its watchdog
// does not end the unit while the controller itself restarts the service.
void manager_watchdog_alive();
// The longest sleep between two of those, in milliseconds; 0 for none.
int manager_watchdog_period_ms();
