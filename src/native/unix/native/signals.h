// Shutdown signalling: the requests that stop or reload the service, the
// child's handler, the controller's forwarder, and the windows in which the
// three request signals (SIGHUP, SIGTERM, SIGINT) are held back.
#pragma once

#include <atomic>
#include <csignal>
#include <sys/types.h>

// In the controller: the running child (0 while none runs or once it has
// been waited for). In the child: its own pid once the service has started.
extern std::atomic<pid_t> controlled;

// In the controller during a hand-over: the other child, the next one until
// it has taken over, then the old one until it has been waited for; else 0.
// Stops and SIGQUIT go to both.
extern std::atomic<pid_t> controlled_other;
// In the controller: whether a SIGHUP is kept for a hand-over (the listening
// socket is held and the classic reload was not asked for) instead of being
// forwarded, and whether one is waiting for it.
extern std::atomic<bool> handover_reloads;
extern std::atomic<bool> handover_requested;

// In the controller: a request that arrived while no child was running (0
// none, else the signal), and whether a stop was forwarded to the current
// child.
extern std::atomic<int> controller_request;
extern std::atomic<bool> stop_forwarded;
// Whether a reload from outside (SIGHUP to the controller) was forwarded to
// the current child: its exit with the reload code then starts the next
// child at once.
extern std::atomic<bool> reload_forwarded;

// The child's one request. The first SIGTERM, SIGINT or SIGHUP (or request
// of the service) decides; later ones only log that one is scheduled.
bool stopping();
bool doreload();
void schedule(bool reload); // safe in a signal handler

// The child's handler of the three signals, and the controller's forwarder,
// which hands them to the running child.
void handler(int sig);
void controller(int sig);

// Installs `newHandler` for `sig`; returns the previous disposition, or null
// when the installation failed (after an error line) or when the previous
// one was `handler` or `controller`.
using sig_handler = void (*)(int);
void *signal_set(int sig, sig_handler newHandler);

// The dispositions the child's handler replaced, as signal_set returned them.
extern void *handler_hup, *handler_trm, *handler_int;

// The child: `handler` for SIGHUP, SIGTERM and SIGINT, in this order.
void install_child_handlers();
// The controller: the forwarder for the three and for SIGQUIT (the VM's
// thread dump), SIGUSR1 and SIGUSR2 ignored; false after an error line.
bool install_forwarder();
// The child: SIGQUIT, SIGUSR1 and SIGUSR2 at their defaults, as under java,
// for the VM to take over.
void reset_operator_signals();
// Sets the three to be ignored (while the VM is created); false after an
// error line.
bool ignore_shutdown_signals();

// The child's wake-up pipe: a request writes a byte into it, so that the
// main thread sees the request at once whichever thread took the signal.
void open_wake_pipe();
// Sleeps until a request has been recorded.
void wait_for_request();
// Sleeps up to `ms` milliseconds unless a request is recorded; true when
// one has been.
bool request_within(int ms);

// The requests of the running service itself, made through the JVM host's
// native methods: to this process only, never to any other. A stop
// (SIGTERM's path) or a reload (SIGHUP's).
void main_shutdown();
void main_reload();
// A service of the main form has ended by itself (`failed`: its main
// threw): a stop request, after which the child ends with the code for it.
void main_ended(bool failed);
// Whether the service said it ended by itself because its main threw: its
// child then ends as a start that failed, not as a stop.
bool service_failed();

// Holds SIGHUP, SIGTERM and SIGINT back for the guard's life: one that
// arrives meanwhile stays pending and is handled when the guard ends, which
// puts back the mask that was in force before.
struct shutdown_signals_held {
    shutdown_signals_held();
    ~shutdown_signals_held();
    shutdown_signals_held(const shutdown_signals_held &) = delete;
    shutdown_signals_held &operator=(const shutdown_signals_held &) = delete;
    // The mask in force before, without the three: for a sleep that lets
    // them in atomically (ppoll, sigsuspend).
    sigset_t open_mask() const;

    sigset_t previous;
};

// Lets the three in: in a forked child, which inherits the controller's
// window around the fork but never leaves it the controller's way.
void unblock_shutdown_signals();

// A clean signal state for a launcher started from anywhere: SIGCHLD at its
// default so that children can be waited for, SIGPIPE ignored, and the
// three requests and SIGCHLD unblocked.
void reset_signals();
