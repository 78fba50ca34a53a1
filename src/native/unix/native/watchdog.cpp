#include "watchdog.h"

#include "debug.h"
#include "monotonic.h"
#include "notify.h"
#include "pidfd.h"
#include "pidfile.h"
#include "reopen.h"
#include "reports.h"
#include "signals.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long long watchdog_ms = 0; // "-watchdog"; 0 none
long long manager_ms = 0;  // the service manager's watchdog; 0 none
int period_ms = 0;

// The first heartbeat comes once the VM exists (the child sends it): a child
// has this long for its claim, its user switch and the VM's creation, or the
// watchdog time if that is longer.
constexpr long long first_beat_ms = 30000;

// The service manager's watchdog time for this process, in milliseconds; 0
// when it has none for us.
long long manager_watchdog_ms() {
    const char *usec = getenv("WATCHDOG_USEC");
    if (usec == nullptr || *usec == '\0') return 0;
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(usec, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0) {
        log_debug("WATCHDOG_USEC=%s is no time: no watchdog of the service manager", usec);
        return 0;
    }
    // As sd_watchdog_enabled reads it: a watchdog for another process of
    // the unit is not ours to serve.
    if (const char *pid = getenv("WATCHDOG_PID"); pid != nullptr && *pid != '\0') {
        long long owner = strtoll(pid, &end, 10);
        if (*end != '\0' || owner != getpid()) {
            log_debug("The service manager's watchdog is for process %s", pid);
            return 0;
        }
    }
    return std::max(1LL, value / 1000);
}

// The index of a child of `children` that has ended (not reaped; those
// marked done are passed over), or -1; orphans that ended meanwhile are
// reaped on the way, never a child of `children`.
int ended_child(watched_child *const *children, int count) {
    for (int i = 0; i < count; ++i) {
        if (children[i]->done) continue;
        siginfo_t info = {};
        if (waitid(P_PID, static_cast<id_t>(children[i]->pid), &info, WEXITED | WNOHANG | WNOWAIT) <
            0) {
            if (errno == EINTR) {
                --i;
                continue;
            }
            return i; // cannot be waited for: the caller's wait says why
        }
        if (info.si_pid != 0) return i;
    }
    for (;;) {
        siginfo_t info = {};
        // No child at all, or a failure: nothing to reap.
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 || info.si_pid == 0) return -1;
        // One of ours, left for its reaper, may hide orphans behind it until
        // the next look: the leftovers' end reaps them all the same.
        for (int i = 0; i < count; ++i)
            if (children[i]->pid == info.si_pid) return -1;
        int other;
        (void)waitpid(info.si_pid, &other, WNOHANG); // an orphan reported ended: cannot fail
    }
}

// Waits up to `ms` for `ended` (a pidfd, or none) to say the child ended.
void pause_for_end(const unique_fd &ended, int ms) {
    const long long deadline = now_ms() + ms;
    for (long long left = ms; left > 0; left = deadline - now_ms()) {
        struct pollfd p = {ended.get(), POLLIN, 0};
        // An interruption (a request forwarded meanwhile) leads back to the
        // test; without a pidfd the pause runs its course.
        if (poll(&p, ended ? 1 : 0, static_cast<int>(left)) > 0) return;
    }
}

// The hung child: a thread dump to the service's output (the VM writes it
// on SIGQUIT; SIGCONT lets a stopped VM do so), a brief wait for it, then
// the end. The child is ours and not yet reaped, so its pid names it still:
// the signals cannot fail.
void dump_and_end(pid_t pid, const unique_fd &ended) {
    (void)kill(pid, SIGQUIT);
    (void)kill(pid, SIGCONT);
    pause_for_end(ended, dump_wait_ms);
    (void)kill(pid, SIGKILL);
}

void end_hung(pid_t pid, const unique_fd &ended, long long silent_ms) {
    log_debug("No heartbeat from process %d for %lld ms: asking for a thread dump",
              static_cast<int>(pid), silent_ms);
    dump_and_end(pid, ended);
    log_error("Service hung: no heartbeat for %lld s", silent_ms / 1000);
}

// A hang that the service found itself, as a hang found here: the same
// dump and end; the service manager's watchdog hears of it after the dump.
void end_triggered(pid_t pid, const unique_fd &ended) {
    log_debug("Process %d says its service has hung: asking for a thread dump",
              static_cast<int>(pid));
    dump_and_end(pid, ended);
    log_error("Service hung: it triggered the watchdog itself");
    if (manager_ms != 0) notify("WATCHDOG=trigger");
}

long long last_alive = 0; // when the service manager last heard WATCHDOG=1

void tell_manager_alive(long long now) {
    if (manager_ms == 0 || now - last_alive < period_ms / 2) return;
    notify("WATCHDOG=1", false); // supervising comes first: a manager that lags misses one
    last_alive = now;
}

} // namespace

void watchdog_plan(int seconds) {
    watchdog_ms = 1000LL * seconds;
    manager_ms = manager_watchdog_ms();
    long long shortest = watchdog_ms == 0  ? manager_ms
                         : manager_ms == 0 ? watchdog_ms
                                           : std::min(watchdog_ms, manager_ms);
    period_ms = shortest == 0 ? 0 : static_cast<int>(std::clamp(shortest / 4, 50LL, 1000LL));
    if (period_ms != 0)
        log_debug("Heartbeats every %d ms (watchdog %lld ms, service manager's %lld ms)", period_ms,
                  watchdog_ms, manager_ms);
}

int beat_period_ms() {
    return period_ms;
}

watched_child watching(pid_t pid, int channel, watch_role role) {
    watched_child c;
    c.pid = pid;
    c.channel = channel;
    c.role = role;
    c.reports.child = pid;
    c.ended = open_pidfd(pid);
    c.last_beat = now_ms(); // counts from the fork
    return c;
}

namespace {

// Takes the news waiting on `c`'s channel, a bounded number at a time: the
// service shares the child's end, and a flood of its own must not keep the
// other child's, or the child's end, unseen.
void hear_child(watched_child &c) {
    for (int taken = 0; taken < 64; ++taken) {
        ready_news news = hear(c.channel);
        if (news.what == ready_news::nothing) break;
        if (news.what == ready_news::beat) {
            c.last_beat = now_ms();
            c.beating = true;
            tell_manager_alive(c.last_beat);
        } else if (news.what == ready_news::closed) {
            // The child has ended, or the service closed the descriptor:
            // no heartbeat comes any more, and the pidfd (or the period)
            // tells the end.
            log_debug("The channel of process %d has closed", static_cast<int>(c.pid));
            c.channel = -1;
            break;
        } else if (news.what == ready_news::hung) {
            // Its end is what the watch sees next.
            end_triggered(c.pid, c.ended);
            c.reports.hung = true;
            break;
        } else if (c.role == watch_role::next && news.what == ready_news::up) {
            // The hand-over moves the mark, then tells.
            c.reports.up = true;
            c.reports.up_at_ms = now_ms();
        } else {
            // Only the instance's news show (the pid file's marks, which
            // only the controller can set, then the service manager); a
            // hand-over's other child's are only recorded.
            c.reports.quiet = c.role != watch_role::instance;
            take_report(news, c.reports, c.role == watch_role::instance);
        }
    }
}

} // namespace

int watch_children(watched_child *const *children, int count, bool (*stop)()) {
    // Without heartbeats the children's reports are heard all the same
    // (their service up, their stop), and orphans reaped at least once a
    // second.
    const int period = period_ms > 0 ? period_ms : 1000;
    const reopen_held reopening; // a rotation's request comes in the sleep below
    for (;;) {
        if (int which = ended_child(children, count); which >= 0) return which;
        reopen_if_asked(true);
        const long long now = now_ms();
        long long wait = period;
        for (int i = 0; i < count && watchdog_ms > 0; ++i) {
            watched_child &c = *children[i];
            if (c.done) continue;
            const long long limit = c.beating ? watchdog_ms : std::max(watchdog_ms, first_beat_ms);
            const long long silent = now - c.last_beat;
            if (silent >= limit) {
                end_hung(c.pid, c.ended, silent);
                c.reports.hung = true;
                return i;
            }
            wait = std::min(wait, limit - silent);
        }
        struct pollfd p[4];
        const int n = std::min(count, 2);
        for (int i = 0; i < n; ++i) {
            const bool watched = !children[i]->done;
            p[2 * i] = {watched ? children[i]->ended.get() : -1, POLLIN, 0};
            p[2 * i + 1] = {watched ? children[i]->channel : -1, POLLIN, 0};
        }
        struct timespec left = {static_cast<time_t>(wait / 1000),
                                static_cast<long>(wait % 1000) * 1000000};
        int woke;
        {
            // The request signals come in only while we sleep: one that
            // asks to stop the wait is never missed between the look and
            // the sleep.
            shutdown_signals_held held;
            if (stop != nullptr && stop()) return -1;
            sigset_t open_mask = held.open_mask();
            (void)sigdelset(&open_mask, reopen_signal); // a valid signal
            // Descriptors of -1 are left out. An interruption (a request to
            // forward) or an error leads back to the look at the children.
            woke = ppoll(p, static_cast<nfds_t>(2 * n), &left, &open_mask);
        }
        if (stop != nullptr && stop()) return -1;
        if (woke <= 0) continue;
        for (int i = 0; i < n; ++i)
            if (p[2 * i + 1].revents != 0) hear_child(*children[i]);
    }
}

void watch_heartbeats(pid_t pid, int channel, child_reports &reports) {
    watched_child c = watching(pid, channel, watch_role::instance);
    c.reports = reports;
    watched_child *one[] = {&c};
    (void)watch_children(one, 1, nullptr);
    reports = c.reports;
}

void manager_watchdog_alive() {
    tell_manager_alive(now_ms());
}

int manager_watchdog_period_ms() {
    return manager_ms == 0 ? 0 : period_ms;
}
