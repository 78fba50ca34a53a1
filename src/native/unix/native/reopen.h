// Log rotation without a restart: the request to reopen the output files
// (reopen_signal to the controller, which `vesk -reopen` sends through the
// pid file's verified lock), the controller's reopening of -outfile and
// -errfile by the checked walk of streams, whose new descriptors it hands
// to its running child over the child's channel (reports.h), and its
// answer to the command that asked.
//
// The command's request carries its own start time (a queued signal's
// value); the controller answers with the same signal, whose value says
// whether the files were opened, through a pidfd on the asker that it
// checked against that start time, so that a pid taken by another process
// meanwhile is never signalled. A plain SIGUSR1 (kill) reopens too, with no
// answer.
#pragma once

#include "unique_fd.h"

#include <csignal>
#include <string>
#include <sys/types.h>

// SIGUSR1: the VM does not use it (HotSpot's own signal between its threads
// is SIGUSR2, whose handler a stray one makes crash), and neither did the
// controller. It is the controller's alone: the child leaves it to the VM,
// as under java, where it ends the process, so it must never go to the pid
// that the pid file's text names while a child runs.
constexpr int reopen_signal = SIGUSR1;

// The answer's values.
constexpr int reopen_done = 0, reopen_kept = 1;
// How long -reopen waits for the answer, and after how long without one it
// asks again.
constexpr int reopen_answer_ms = 10000, reopen_again_ms = 1000;

// The controller, before its first child: the files to reopen (as
// set_output takes them) and the request's handler. False after an error
// line.
bool reopen_plan(const std::string &outfile, const std::string &errfile, uid_t service);

// Held by the controller for as long as it waits (its watch of a running
// child, the pause between two children): the request is held back but in
// the waits that let it in (ppoll with `open`), so that one that arrives
// after reopen_if_asked looked is seen by the next wait at once.
struct reopen_held {
    reopen_held();
    ~reopen_held();
    reopen_held(const reopen_held &) = delete;
    reopen_held &operator=(const reopen_held &) = delete;

    sigset_t previous, open;
};

// The controller: when a request has arrived, opens the output files again
// (set_output, the controller's own streams), hands them to the child when
// one runs (`child_runs`), and answers each command that asked. When the
// walk refuses a path nothing moves: the service and the controller keep
// the files they have, after the error lines; a file that cannot be opened
// keeps its stream where it was. Either way the answer is reopen_kept.
void reopen_if_asked(bool child_runs);

// -reopen's side, held from before its request to the end of its wait: the
// answer held back, and the request's siginfo for pidfd_send_signal.
struct reopen_asking {
    reopen_asking();
    ~reopen_asking();
    reopen_asking(const reopen_asking &) = delete;
    reopen_asking &operator=(const reopen_asking &) = delete;

    // Waits up to reopen_answer_ms for the answer of `controller` (whose
    // pidfd is `process`): true when it opened the files, else false after
    // an error line (it kept the old ones, ended, or did not answer).
    bool answered(pid_t controller, const unique_fd &process) const;

    siginfo_t request = {};
    sigset_t previous;
};
