// Log rotation without a restart: the request to reopen the output files
// (reopen_signal to the controller, which `vesk -reopen` sends through the
// pid file's verified lock), and the controller's reopening of -outfile
// and -errfile by the checked walk of streams, whose new descriptors it
// hands to its running child over the child's channel (reports.h).
#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>

// SIGUSR1: the VM does not use it (HotSpot's own signal between its threads
// is SIGUSR2, whose handler a stray one makes crash), and neither did the
// controller. It is the controller's alone: the child leaves it to the VM,
// as under java, where it ends the process, so it must never go to the pid
// that the pid file's text names while a child runs.
constexpr int reopen_signal = SIGUSR1;

// The controller, before its first child: the files to reopen (as
// set_output takes them) and the request's handler. False after an error
// line.
bool reopen_plan(const std::string &outfile, const std::string &errfile, uid_t service);

// Held by the controller for as long as it watches a running child: the
// request is held back but in the pauses that let it in (ppoll with
// `open`), so that one that arrives after reopen_if_asked looked is seen by
// the next pause at once.
struct reopen_held {
    reopen_held();
    ~reopen_held();
    reopen_held(const reopen_held &) = delete;
    reopen_held &operator=(const reopen_held &) = delete;

    sigset_t previous, open;
};

// The controller while its child runs: when a request has arrived, opens
// the output files again (set_output, the controller's own streams) and
// hands them to the child. When the walk refuses a path nothing moves: the
// service and the controller keep the files they have, after the error
// lines. A request that comes while no child runs is carried out by the
// reopening before the next child.
void reopen_if_asked();
