#include "reopen.h"

#include "debug.h"
#include "leftovers.h"
#include "monotonic.h"
#include "pidfd.h"
#include "reports.h"
#include "streams.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::string out_path, err_path;
uid_t service_uid = 0;

std::atomic<bool> asked{false};

// The commands waiting for an answer, each with the start time it sent.
// Written by the handler alone, which the signal's own block keeps from
// running twice at once; read and emptied only while the signal is held
// back. A command beyond their number is not answered (it gives up).
// The start time goes as a pointer's worth of bits (on a 32-bit system,
// its low half): the value a queued signal carries.
struct asker {
    pid_t pid;
    uintptr_t start;
};
constexpr int max_askers = 8;
asker askers[max_askers];
volatile sig_atomic_t asker_count = 0;

// Keeps errno for the interrupted code across a handler.
struct errno_kept {
    int saved = errno;
    ~errno_kept() { errno = saved; }
};

void reopen_requested(int, siginfo_t *info, void *) {
    errno_kept kept;
    log_handler_scope scope;
    log_debug("Caught SIGUSR1: reopening the output files");
    asked.store(true);
    if (info == nullptr || info->si_code != SI_QUEUE || info->si_pid <= 0) return;
    if (asker_count >= max_askers) return;
    askers[asker_count] = {info->si_pid, reinterpret_cast<uintptr_t>(info->si_value.sival_ptr)};
    asker_count = asker_count + 1;
}

sigset_t reopen_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, reopen_signal);
    return set;
}

// The signal `sig` with `value`, as from this process (SI_QUEUE), through
// `pidfd`.
bool queue_through(int pidfd, int sig, void *value) {
    siginfo_t info = {};
    info.si_signo = sig;
    info.si_code = SI_QUEUE;
    info.si_pid = getpid();
    info.si_uid = getuid();
    info.si_value.sival_ptr = value;
#ifdef SYS_pidfd_send_signal
    return syscall(SYS_pidfd_send_signal, pidfd, sig, &info, 0) == 0;
#else
    (void)pidfd;
    errno = ENOSYS;
    return false;
#endif
}

// The answer `outcome` to the command `a`, when its pid is still the
// process that asked: a pidfd on it, then its start time checked. Whoever
// may signal the controller could name another process and its start time
// instead: root, or the controller's own user, who may signal that process
// anyway.
void answer(const asker &a, int outcome) {
    unique_fd process = open_pidfd(a.pid);
    pid_t ppid = 0;
    unsigned long long start = 0;
    if (!process || !process_stat(a.pid, ppid, start) || static_cast<uintptr_t>(start) != a.start) {
        log_debug("Process %d that asked to reopen the output files has gone",
                  static_cast<int>(a.pid));
        return;
    }
    if (!queue_through(process.get(), reopen_signal,
                       reinterpret_cast<void *>(static_cast<intptr_t>(outcome))) &&
        errno != ESRCH) // it has just ended
        log_error("Cannot answer process %d (%m)", static_cast<int>(a.pid));
}

// This process's start time, as /proc has it.
unsigned long long own_start() {
    pid_t ppid = 0;
    unsigned long long start = 0;
    // Our own entry: it cannot be missing; 0 would only make the answer
    // go unsent, and the wait say so.
    (void)process_stat(getpid(), ppid, start);
    return start;
}

} // namespace

bool reopen_plan(const std::string &outfile, const std::string &errfile, uid_t service) {
    out_path = outfile;
    err_path = errfile;
    service_uid = service;
    struct sigaction action = {};
    action.sa_sigaction = reopen_requested;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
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

void reopen_if_asked(bool child_runs) {
    const reopen_held held; // the askers stay as they are meanwhile
    if (!asked.exchange(false)) return;
    bool opened = true;
    int outcome = reopen_kept;
    if (!set_output(out_path, err_path, service_uid, &opened)) {
        log_error("Cannot reopen the output files: the service keeps writing to the old ones");
    } else {
        // The child's standard streams are the controller's, which are new now.
        const bool handed = !child_runs || hand_outputs_to_child(1, 2);
        outcome = opened && handed ? reopen_done : reopen_kept;
    }
    for (int i = 0; i < asker_count; ++i)
        answer(askers[i], outcome);
    asker_count = 0;
}

reopen_asking::reopen_asking() {
    sigset_t set = reopen_set();
    (void)sigprocmask(SIG_BLOCK, &set, &previous); // cannot fail with a valid set
    request.si_signo = reopen_signal;
    request.si_code = SI_QUEUE;
    request.si_pid = getpid();
    request.si_uid = getuid();
    request.si_value.sival_ptr = reinterpret_cast<void *>(static_cast<uintptr_t>(own_start()));
}

reopen_asking::~reopen_asking() {
    // An answer that comes late is dropped, never the end of this process.
    (void)signal(reopen_signal, SIG_IGN); // cannot fail for a valid signal
    (void)sigprocmask(SIG_SETMASK, &previous, nullptr);
}

bool reopen_asking::answered(pid_t controller, const unique_fd &process) const {
    const sigset_t set = reopen_set();
    const long long deadline = now_ms() + reopen_answer_ms;
    long long asked_at = now_ms();
    for (long long left = reopen_answer_ms; left > 0; left = deadline - now_ms()) {
        // A request that came while another was pending was merged with
        // it, and its asker not heard: asked again, the controller opens
        // the files once more and answers.
        if (now_ms() - asked_at >= reopen_again_ms && process) {
            (void)queue_through(process.get(), reopen_signal, request.si_value.sival_ptr);
            asked_at = now_ms(); // a failure: the controller has ended, seen below
        }
        // A pause of at most 100 ms between looks at the controller's end.
        const long long ms = left < 100 ? left : 100;
        const struct timespec pause = {0, static_cast<long>(ms) * 1000000};
        siginfo_t info = {};
        int sig = sigtimedwait(&set, &info, &pause);
        if (sig == reopen_signal && info.si_pid == controller && info.si_code == SI_QUEUE) {
            if (reinterpret_cast<intptr_t>(info.si_value.sival_ptr) == reopen_done) return true;
            log_error("Controller %d kept the old output files: its error file says why",
                      static_cast<int>(controller));
            return false;
        }
        struct pollfd p = {process.get(), POLLIN, 0};
        if (process && poll(&p, 1, 0) > 0) {
            log_error("Controller %d ended before it reopened the output files",
                      static_cast<int>(controller));
            return false;
        }
    }
    log_error("Controller %d did not answer within %d s: the output files may not be reopened",
              static_cast<int>(controller), reopen_answer_ms / 1000);
    return false;
}
