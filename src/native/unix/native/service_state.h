// What the service says of itself, beside what the launcher decides (that
// it is up, by -ready, once per child): a status line, not ready for a
// while and ready again, and a hang it found (the watchdog's, watchdog.h).
// It calls the library's controller (org.vesk.daemon.DaemonController) in
// its VM, the child sends that on its channel (reports.h), and the
// controller shows it: in the pid file's marks and text for -status, to
// the command waiting with -wait, and to the service manager.
//
// The service shares the child's end of the channel, so all of it is the
// service's claim: it changes what is said of this service (its line, its
// readiness, its own end), never more. The line is cleaned here, where the
// controller takes it, whatever the child sent.
#pragma once

#include "reports.h"

#include <string>
#include <string_view>

// The line as it is shown: the first status_line_max bytes of `raw`, each
// control character (C0, DEL, C1, the line and paragraph separators) a
// space, each byte that is no part of a well-formed UTF-8 character a '?',
// spaces at either end dropped.
std::string clean_status_line(std::string_view raw);

// Whether the service is ready: up by -ready, not said to be not ready,
// not stopping.
bool service_ready(const child_reports &reports);
// Whether it is up by -ready (and not stopping), ready or not; and up by
// -ready but said to be not ready.
bool service_up_by_rule(const child_reports &reports);
bool service_not_ready(const child_reports &reports);

// What the service manager hears in STATUS= for the child's state: the
// service's line when it has one ("Not ready: LINE" while it is up but not
// ready); else, once the service is up, "NAME running in process PID" or
// "NAME not ready in process PID"; else nothing.
std::string status_text(const child_reports &reports);

// Takes the service's claim in `news` (a line, not ready, ready again)
// into `reports`.
void take_claim(const ready_news &news, child_reports &reports);

// Shows what changed from `before` to `now`. With `shown` (the child runs):
// the pid file's marks, up only while the service is ready and up by its
// rule while it is so, the line in the pid file's text, and the
// command waiting with -wait told once it is ready. Then the service
// manager hears READY=1 (with MAINPID and STATUS=) when it becomes ready,
// the first time or again, and STATUS= when what it is said to be changes
// while it is not stopping.
void show_state(const child_reports &before, child_reports &now, bool shown);

// A hand-over's next child, now the instance (the pid file names it and
// marks it up): shown as a child whose service has just come up, its line
// and marks, the service manager's READY=1 (after its RELOADING=1).
void show_instance(child_reports &now);
// A reload that did not take place, after RELOADING=1: the service manager
// hears READY=1 again for the child that serves on, when it is ready.
void tell_ready_again(const child_reports &now);
