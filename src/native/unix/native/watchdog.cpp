#include "watchdog.h"

#include "debug.h"
#include "monotonic.h"
#include "notify.h"
#include "pidfd.h"
#include "pidfile.h"
#include "reopen.h"
#include "reports.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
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

// Whether child `pid` has ended (not reaped); orphans that ended meanwhile
// are reaped on the way.
bool child_ended(pid_t pid) {
    for (;;) {
        siginfo_t info = {};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
            if (errno == EINTR) continue;
            return true; // no child to wait for: the caller's wait says why
        }
        if (info.si_pid == 0) return false;
        if (info.si_pid == pid) return true;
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

void watch_heartbeats(pid_t pid, int channel, child_reports &reports) {
    // Without heartbeats the child's reports are heard all the same (its
    // service up, its stop), and orphans reaped at least once a second.
    const int period = period_ms > 0 ? period_ms : 1000;
    const unique_fd ended = open_pidfd(pid);
    long long last_beat = now_ms(); // counts from the fork
    bool beating = false;
    const reopen_held held; // a rotation's request comes in the pause below
    while (!child_ended(pid)) {
        reopen_if_asked(true);
        const long long now = now_ms();
        long long wait = period;
        if (watchdog_ms > 0) {
            const long long limit = beating ? watchdog_ms : std::max(watchdog_ms, first_beat_ms);
            const long long silent = now - last_beat;
            if (silent >= limit) {
                end_hung(pid, ended, silent);
                reports.hung = true;
                return;
            }
            wait = std::min(wait, limit - silent);
        }
        struct pollfd p[2] = {{ended.get(), POLLIN, 0}, {channel, POLLIN, 0}};
        // Descriptors of -1 are left out. An interruption (a request to
        // forward) or an error leads back to the look at the child.
        const struct timespec pause = {static_cast<time_t>(wait / 1000),
                                       static_cast<long>(wait % 1000) * 1000000};
        if (ppoll(p, 2, &pause, &held.open) <= 0 || p[1].revents == 0) continue;
        // A bounded number at a time: the service shares the child's end,
        // and a flood of its own must not keep the child's end unseen.
        for (int taken = 0; taken < 64; ++taken) {
            ready_news news = hear(channel);
            if (news.what == ready_news::nothing) break;
            if (news.what == ready_news::beat) {
                last_beat = now_ms();
                beating = true;
                tell_manager_alive(last_beat);
            } else if (news.what == ready_news::closed) {
                // The child has ended, or the service closed the descriptor:
                // no heartbeat comes any more, and the pidfd (or the
                // period) tells the end.
                log_debug("The channel of process %d has closed", static_cast<int>(pid));
                channel = -1;
                break;
            } else if (news.what == ready_news::hung) {
                end_triggered(pid, ended);
                reports.hung = true; // the restart says why, not the kill's signal
                return;
            } else {
                // With the marks that -status reads, which only the
                // controller can set (the child has no descriptor of the
                // pid file), before the service manager hears the news.
                take_report(news, reports, true);
            }
        }
    }
}

void manager_watchdog_alive() {
    tell_manager_alive(now_ms());
}

int manager_watchdog_period_ms() {
    return manager_ms == 0 ? 0 : period_ms;
}
