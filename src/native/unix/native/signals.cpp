#include "signals.h"

#include "debug.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

std::atomic<pid_t> controlled{0};
std::atomic<pid_t> controlled_other{0};
std::atomic<bool> handover_reloads{false};
std::atomic<bool> handover_requested{false};
std::atomic<int> controller_request{0};
std::atomic<bool> stop_forwarded{false};
std::atomic<bool> reload_forwarded{false};
void *handler_hup = nullptr, *handler_trm = nullptr, *handler_int = nullptr;

namespace {

enum request_kind : int { no_request, stop_request, reload_request };
std::atomic<int> request{no_request};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the signal handlers need lock-free atomics");

int wake_pipe[2] = {-1, -1};

const int shutdown_signals[] = {SIGHUP, SIGTERM, SIGINT};

sigset_t shutdown_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : shutdown_signals)
        sigaddset(&set, sig);
    return set;
}

// Keeps errno for the interrupted code across a handler.
struct errno_kept {
    int saved = errno;
    ~errno_kept() { errno = saved; }
};

} // namespace

bool stopping() {
    return request.load() != no_request;
}

bool doreload() {
    return request.load() == reload_request;
}

void schedule(bool reload) {
    int none = no_request;
    if (!request.compare_exchange_strong(none, reload ? reload_request : stop_request)) {
        log_debug("Shutdown or reload already scheduled");
        return;
    }
    if (wake_pipe[1] >= 0) {
        char byte = 1;
        // Non-blocking: a full pipe already holds a wake-up.
        (void)!write(wake_pipe[1], &byte, 1);
    }
}

void handler(int sig) {
    errno_kept kept;
    log_handler_scope scope;
    if (sig == SIGTERM)
        log_debug("Caught SIGTERM: Scheduling a shutdown");
    else if (sig == SIGINT)
        log_debug("Caught SIGINT: Scheduling a shutdown");
    else if (sig == SIGHUP)
        log_debug("Caught SIGHUP: Scheduling a reload");
    else
        return;
    schedule(sig == SIGHUP);
}

namespace {

// Sends `sig` to `child`, the running child or a hand-over's other one.
void forward(int sig, pid_t child) {
    log_debug("Forwarding signal %d to process %d", sig, static_cast<int>(child));
    if (kill(child, sig) < 0) {
        if (errno == ESRCH) // it has just ended: it is waited for next
            log_debug("Process %d has already ended", static_cast<int>(child));
        else
            log_error("Cannot forward signal %d to process %d (%m)", sig, static_cast<int>(child));
    }
}

} // namespace

// With no child running the request is kept for the controller's loop, so
// that nothing is ever sent to a child that has already been waited for.
void controller(int sig) {
    errno_kept kept;
    log_handler_scope scope;
    pid_t child = controlled.load();
    pid_t other = controlled_other.load();
    if (sig == SIGQUIT) {
        // The thread dump of the running VM, as under java; no request.
        if (child <= 0) {
            log_debug("Caught SIGQUIT while no service process runs");
            return;
        }
        for (pid_t p : {child, other}) {
            if (p <= 0) continue;
            log_debug("Forwarding signal %d to process %d", sig, static_cast<int>(p));
            if (kill(p, sig) < 0 && errno != ESRCH) // ESRCH: it has just ended
                log_error("Cannot forward signal %d to process %d (%m)", sig, static_cast<int>(p));
        }
        return;
    }
    if (sig != SIGHUP && sig != SIGINT && sig != SIGTERM) {
        log_debug("Caught unknown signal %d", sig);
        return;
    }
    if (child <= 0) {
        // A stop outweighs a reload that has not been acted on yet.
        if (sig != SIGHUP || controller_request.load() == 0) controller_request.store(sig);
        return;
    }
    if (sig == SIGHUP && handover_reloads.load()) {
        // The controller's loop starts the next child; one asked for during
        // a hand-over follows it.
        log_debug("Caught SIGHUP: handing over to a next service process");
        handover_requested.store(true);
        return;
    }
    if (sig != SIGHUP)
        stop_forwarded.store(true);
    else
        reload_forwarded.store(true);
    forward(sig, child);
    if (sig != SIGHUP && other > 0) forward(sig, other);
}

void *signal_set(int sig, sig_handler newHandler) {
    sig_handler old = signal(sig, newHandler);
    if (old == SIG_ERR) {
        log_error("Cannot install the handler of signal %d (%m)", sig);
        return nullptr;
    }
    if (old == handler || old == controller) return nullptr;
    return reinterpret_cast<void *>(old);
}

void install_child_handlers() {
    handler_hup = signal_set(SIGHUP, handler);
    handler_trm = signal_set(SIGTERM, handler);
    handler_int = signal_set(SIGINT, handler);
}

namespace {

// One disposition for the three; false after an error line for each that
// could not be set.
bool set_shutdown_signals(sig_handler disposition) {
    bool ok = true;
    for (int sig : shutdown_signals)
        if (signal(sig, disposition) == SIG_ERR) {
            log_error("Cannot set the disposition of signal %d (%m)", sig);
            ok = false;
        }
    return ok;
}

} // namespace

bool install_forwarder() {
    bool ok = set_shutdown_signals(controller);
    if (signal(SIGQUIT, controller) == SIG_ERR) {
        log_error("Cannot set the disposition of signal %d (%m)", SIGQUIT);
        ok = false;
    }
    // Neither ends the controller: SIGUSR2 is the VM's own signal between
    // its threads, and a VM without a handler for SIGUSR1 would die of it.
    // The controller then takes SIGUSR1 for a rotation's request (reopen.h).
    for (int sig : {SIGUSR1, SIGUSR2})
        if (signal(sig, SIG_IGN) == SIG_ERR) {
            log_error("Cannot set the disposition of signal %d (%m)", sig);
            ok = false;
        }
    return ok;
}

void reset_operator_signals() {
    for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2})
        (void)signal(sig, SIG_DFL); // cannot fail for these valid signals
}

bool ignore_shutdown_signals() {
    return set_shutdown_signals(SIG_IGN);
}

void open_wake_pipe() {
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        log_debug("Cannot create the wake-up pipe (%m): requests are seen within a minute");
        wake_pipe[0] = wake_pipe[1] = -1;
    }
}

void wait_for_request() {
    while (!stopping()) {
        struct pollfd p = {wake_pipe[0], POLLIN, 0};
        // Wakes on a request's byte; the 60-second timeout only bounds the
        // wait should the pipe be unusable. An interruption or a failure
        // just leads back to the test.
        (void)poll(&p, wake_pipe[0] >= 0 ? 1 : 0, 60000);
    }
}

bool request_within(int ms) {
    if (stopping()) return true;
    struct pollfd p = {wake_pipe[0], POLLIN, 0};
    // Without the pipe the pause runs its course; an interruption or a
    // failure only shortens it.
    (void)poll(&p, wake_pipe[0] >= 0 ? 1 : 0, ms);
    return stopping();
}

namespace {

// Set when a main that threw has ended the service.
std::atomic<bool> ended_failed{false};

void request_from_service(int sig, bool reload) {
    // Once the handler is in charge of this pid, the request takes the same
    // path as one from outside; before, it is recorded directly.
    if (controlled.load() == getpid())
        (void)kill(getpid(), sig); // to this process, with a valid signal: cannot fail
    else
        schedule(reload);
}

} // namespace

void main_shutdown() {
    log_debug("Killing self with TERM signal");
    request_from_service(SIGTERM, false);
}

void main_reload() {
    log_debug("Killing self with HUP signal");
    request_from_service(SIGHUP, true);
}

void main_ended(bool failed) {
    ended_failed.store(failed);
    request_from_service(SIGTERM, false);
}

bool service_failed() {
    return ended_failed.load();
}

shutdown_signals_held::shutdown_signals_held() {
    sigset_t set = shutdown_set();
    // Cannot fail with a valid `how` and set.
    (void)sigprocmask(SIG_BLOCK, &set, &previous);
}

shutdown_signals_held::~shutdown_signals_held() {
    (void)sigprocmask(SIG_SETMASK, &previous, nullptr); // as above
}

sigset_t shutdown_signals_held::open_mask() const {
    sigset_t open = previous;
    for (int sig : shutdown_signals)
        sigdelset(&open, sig);
    return open;
}

void unblock_shutdown_signals() {
    sigset_t set = shutdown_set();
    (void)sigprocmask(SIG_UNBLOCK, &set, nullptr); // cannot fail with a valid set
}

void reset_signals() {
    if (signal(SIGCHLD, SIG_DFL) == SIG_ERR) log_error("Cannot reset the handler of SIGCHLD (%m)");
    // A log line to a reader that has gone (a restarted log collector, a
    // pipe to logger) must not kill the launcher: the write fails instead.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) log_error("Cannot ignore SIGPIPE (%m)");
    sigset_t set = shutdown_set();
    sigaddset(&set, SIGCHLD);
    (void)sigprocmask(SIG_UNBLOCK, &set, nullptr); // cannot fail with a valid set
}
