#include "leftovers.h"

#include "debug.h"
#include "monotonic.h"
#include "pidfd.h"
#include "unique_fd.h"
#include "watchdog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

bool process_stat(pid_t pid, pid_t &ppid, unsigned long long &start, pid_t *pgrp) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[1024];
    ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    buf[n] = '\0';
    // The command name may hold anything, a ")" too: the fields start after
    // the last one. Then: state, ppid, and the start time, the 20th after
    // the state.
    const char *at = strrchr(buf, ')');
    if (at == nullptr) return false;
    char *end = nullptr;
    at += 2; // ") "
    if (*at == '\0') return false;
    ++at; // the state
    ppid = static_cast<pid_t>(strtol(at, &end, 10));
    at = end;
    if (pgrp != nullptr) *pgrp = static_cast<pid_t>(strtol(at, nullptr, 10));
    for (int field = 5; field < 22 && at != nullptr && *at != '\0'; ++field)
        at = strchr(at + 1, ' ');
    if (at == nullptr || *at == '\0') return false;
    start = strtoull(at, nullptr, 10);
    return true;
}

namespace {

// A process as one look at /proc found it; with its start time, which
// tells it from a later process of the same pid.
struct process {
    pid_t pid;
    unsigned long long start;
};

// What `pid` runs, for the log: its command line, its words apart by
// spaces, or its name in brackets when it has none (it has ended, say).
std::string command_of(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    char buf[256];
    ssize_t n = fd ? read(fd.get(), buf, sizeof buf) : -1;
    std::string text;
    for (ssize_t i = 0; i < n; ++i)
        text += buf[i] == '\0' ? ' ' : buf[i];
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    if (!text.empty()) return text;
    snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    fd.reset(open(path, O_RDONLY | O_CLOEXEC));
    n = fd ? read(fd.get(), buf, sizeof buf) : -1;
    if (n <= 0) return "?";
    text.assign(buf, static_cast<size_t>(n));
    if (text.back() == '\n') text.pop_back();
    return "[" + text + "]";
}

// Whether /proc is of this process's PID namespace: only then are its
// pids ours.
bool proc_is_ours() {
    char buf[32];
    ssize_t n = readlink("/proc/self", buf, sizeof buf - 1);
    if (n <= 0) return false;
    buf[n] = '\0';
    return atoi(buf) == getpid();
}

// A hand-over's other child, which runs on: neither it nor what is its own
// (below it, or in its process group) is a leftover; 0 for none.
pid_t spared = 0;

// Every process below this one, by the parents /proc names (but `spared`'s).
std::vector<process> descendants() {
    std::multimap<pid_t, process> by_parent;
    DIR *dir = opendir("/proc");
    if (dir == nullptr) {
        log_error("Cannot look for the processes the service left behind (%m)");
        return {};
    }
    while (const struct dirent *e = readdir(dir)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0) continue;
        pid_t ppid = 0, pgrp = 0;
        unsigned long long start = 0;
        // One that has gone meanwhile is no longer below us.
        if (!process_stat(static_cast<pid_t>(pid), ppid, start, &pgrp)) continue;
        if (spared > 0 && (pid == spared || pgrp == spared)) continue;
        by_parent.insert({ppid, {static_cast<pid_t>(pid), start}});
    }
    closedir(dir);
    std::vector<process> found;
    std::vector<pid_t> parents = {getpid()};
    while (!parents.empty() && found.size() < 65536) {
        pid_t parent = parents.back();
        parents.pop_back();
        auto [from, to] = by_parent.equal_range(parent);
        for (auto it = from; it != to; ++it) {
            found.push_back(it->second);
            parents.push_back(it->second.pid);
        }
    }
    return found;
}

// Sends `sig` to `p` if it is still the process found: the pidfd names the
// process that has the pid now, and its start time says whether that is
// the one found. False when it has gone.
bool signal_process(const process &p, int sig) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    unique_fd fd = open_pidfd(p.pid);
    if (!fd) {
        if (errno != ESRCH) log_error("Cannot signal process %d (%m)", static_cast<int>(p.pid));
        return false;
    }
    pid_t ppid = 0;
    unsigned long long start = 0;
    if (!process_stat(p.pid, ppid, start) || start != p.start) return false;
    if (syscall(SYS_pidfd_send_signal, fd.get(), sig, nullptr, 0) == 0) return true;
    if (errno != ESRCH) log_error("Cannot signal process %d (%m)", static_cast<int>(p.pid));
    return false;
#else
    // Without pidfds only a child of ours is safe to signal: its pid is
    // not taken by another before we reap it.
    pid_t ppid = 0;
    unsigned long long start = 0;
    if (!process_stat(p.pid, ppid, start) || start != p.start || ppid != getpid()) return false;
    return kill(p.pid, sig) == 0;
#endif
}

// Reaps the orphans that have ended (never `spared`, whose status is the
// controller's loop's to read).
void reap_orphans() {
    int status;
    if (spared == 0) {
        while (waitpid(-1, &status, WNOHANG) > 0) {
        }
        return;
    }
    for (const process &p : descendants()) {
        pid_t ppid = 0;
        unsigned long long start = 0;
        if (process_stat(p.pid, ppid, start) && ppid == getpid())
            (void)waitpid(p.pid, &status, WNOHANG); // ours, not yet reaped: cannot fail
    }
}

// Sends `sig` to each process below this one that has not had it yet
// (`sent`), with its log line.
void signal_new(int sig, std::set<std::pair<pid_t, unsigned long long>> &sent) {
    for (const process &p : descendants()) {
        if (!sent.insert({p.pid, p.start}).second) continue;
        const std::string command = command_of(p.pid);
        if (!signal_process(p, sig)) continue;
        if (sig == SIGTERM)
            log_error("Ending process %d (%s), which the service left behind",
                      static_cast<int>(p.pid), command.c_str());
        else
            log_error("Killing process %d (%s), which the service left behind: still there "
                      "%d s after SIGTERM",
                      static_cast<int>(p.pid), command.c_str(), leftover_grace_ms / 1000);
    }
}

// Waits until nothing is left below this process or the time is up,
// signalling what appears meanwhile; whether nothing is left.
bool none_left_by(long long deadline, int sig,
                  std::set<std::pair<pid_t, unsigned long long>> &sent) {
    for (;;) {
        reap_orphans();
        signal_new(sig, sent);
        if (descendants().empty()) return true;
        if (now_ms() >= deadline) return false;
        manager_watchdog_alive(); // the controller is at work
        struct timespec pause = {0, 50 * 1000 * 1000};
        (void)nanosleep(&pause, nullptr); // an interruption only looks sooner
    }
}

} // namespace

bool become_subreaper() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) return true;
    log_error("Cannot keep the processes the service starts below the controller (%m)");
    return false;
}

void end_leftovers(pid_t spare) {
    spared = spare;
    struct spare_reset {
        ~spare_reset() { spared = 0; }
    } reset;
    reap_orphans();
    if (!proc_is_ours()) {
        log_debug("/proc is not of this PID namespace: what the service left is not looked for");
        return;
    }
    if (descendants().empty()) return;
    std::set<std::pair<pid_t, unsigned long long>> termed, killed;
    if (none_left_by(now_ms() + leftover_grace_ms, SIGTERM, termed)) return;
    if (none_left_by(now_ms() + leftover_grace_ms, SIGKILL, killed)) return;
    for (const process &p : descendants())
        log_error("Cannot end process %d (%s), which the service left behind",
                  static_cast<int>(p.pid), command_of(p.pid).c_str());
}
