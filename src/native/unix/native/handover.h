// The hand-over reload: while the controller holds the service's listening
// socket, an operator's reload (SIGHUP to the controller, -reload) starts
// the next child while the old one still serves, both on the same socket;
// once the next one is up (as -ready has it) the pid file moves to it in
// one step (pidfile.h says how) and the old one gets its stop, as any stop:
// SIGTERM, its stop sequence, then what it left ended. Connections wait in
// the backlog for nobody, and nothing is refused. The price: two VMs at
// once, briefly twice the memory; -nohandover keeps the classic reload
// (stop the old child, then start the next).
//
// A next child that ends before it is up leaves the old one serving: the
// error line "Reload failed: ...", the pid file's mark that the hand-over
// failed, and READY=1 again to the service manager. A stop during a
// hand-over goes to both children and ends both; an old child that dies
// meanwhile makes the next one the instance at once; the watchdog watches
// both.
#pragma once

#include "service_setup.h"
#include "vm_plan.h"
#include "watchdog.h"

#include <sys/types.h>

// Whether an operator's reload of this service hands over: the controller
// holds a listening socket (-listen, or one the service manager passed)
// and -nohandover was not given.
bool handover_wanted(const service_setup &setup);

// The controller's fork of a next child (vesk-unix): its claim
// (claim_next_pidf), its channel (the one of reports.h, opened anew), the
// fork, and controlled_other naming it. Its pid, or -1 after an error line.
using spawn_next_fn = pid_t (*)(const service_setup &setup, const vm_plan &plan);

enum class handover_result {
    moved, // `current` is the next child now: up, or starting when the old one died first
    failed // the next child never took over: `current` (the old one) serves on
};

// The controller, while `current` (whose channel is reports.h's) runs and
// an operator's reload came: the hand-over, until the next child has taken
// over and the old one has been reaped, or the next one has failed and
// been reaped. `current` is then the instance, whose channel is again
// reports.h's, and `setup.listener` the socket the next child gets: the
// next child has a socket of its own beside the old one's where the address
// allows (listen.h's next_socket), new connections go to it once it is up,
// and the old child's stop waits until it has taken what was queued for it. `exits_on_oom` as
// interpret takes it, for the lines of a child that ended.
handover_result hand_over(service_setup &setup, watched_child &current, spawn_next_fn spawn,
                          bool exits_on_oom);

// The next child, right after the fork (async-signal-safe): closes its
// copies of the controller's descriptors of the old child (the end of its
// channel, its pidfd, its socket), which the service must not hold.
void handover_in_child();
