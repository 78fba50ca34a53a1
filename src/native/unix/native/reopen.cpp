#include "reopen.h"

#include "debug.h"
#include "reports.h"
#include "streams.h"

#include <atomic>
#include <cerrno>

namespace {

std::string out_path, err_path;
uid_t service_uid = 0;

std::atomic<bool> asked{false};

// Keeps errno for the interrupted code across a handler.
struct errno_kept {
    int saved = errno;
    ~errno_kept() { errno = saved; }
};

void reopen_requested(int) {
    errno_kept kept;
    log_handler_scope scope;
    log_debug("Caught SIGUSR1: reopening the output files");
    asked.store(true);
}

sigset_t reopen_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, reopen_signal);
    return set;
}

} // namespace

bool reopen_plan(const std::string &outfile, const std::string &errfile, uid_t service) {
    out_path = outfile;
    err_path = errfile;
    service_uid = service;
    struct sigaction action = {};
    action.sa_handler = reopen_requested;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(reopen_signal, &action, nullptr) < 0) {
        log_error("Cannot set the disposition of signal %d (%m)", reopen_signal);
        return false;
    }
    return true;
}

reopen_held::reopen_held() {
    sigset_t set = reopen_set();
    // Cannot fail with a valid `how` and set.
    (void)sigprocmask(SIG_BLOCK, &set, &previous);
    open = previous;
    sigdelset(&open, reopen_signal);
}

reopen_held::~reopen_held() {
    (void)sigprocmask(SIG_SETMASK, &previous, nullptr); // as above
}

void reopen_if_asked() {
    if (!asked.exchange(false)) return;
    if (!set_output(out_path, err_path, service_uid)) {
        log_error("Cannot reopen the output files: the service keeps writing to the old ones");
        return;
    }
    // The child's standard streams are the controller's, which are new now.
    if (hand_outputs_to_child(1, 2)) log_debug("Output files handed to the service process");
}
