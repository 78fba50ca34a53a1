#include "capdrop.h"

#include "debug.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <linux/capability.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// Acknowledgements of the handler, and its capset failures.
std::atomic<unsigned> acks{0};
std::atomic<unsigned> failures{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "the handler needs lock-free atomics");

// Empty sets for the calling thread, through the raw system call: nothing
// else is safe in a signal handler.
long capset_empty() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capset, &header, data);
}

void drop_handler(int) {
    int saved = errno;
    if (capset_empty() != 0) failures.fetch_add(1);
    acks.fetch_add(1);
    errno = saved;
}

// Whether thread `tid` holds any effective or permitted capability; false
// for a thread that has ended.
bool holds_capabilities(pid_t tid) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, tid};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false; // ESRCH: gone
    for (const auto &d : data)
        if (d.effective != 0 || d.permitted != 0) return true;
    return false;
}

// The threads of this process, but the calling one.
std::vector<pid_t> other_threads() {
    std::vector<pid_t> tids;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return tids;
    pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    while (struct dirent *e = readdir(dir)) {
        pid_t tid = static_cast<pid_t>(atoi(e->d_name));
        if (tid > 0 && tid != self) tids.push_back(tid);
    }
    closedir(dir); // read-only: nothing to lose
    return tids;
}

// The highest real-time signal whose disposition is still the default:
// one that neither the VM nor a library claimed. SIGRTMAX-2 is never taken:
// the JDK's NIO library claims it later, when it first interrupts I/O.
int free_signal() {
    for (int sig = SIGRTMAX; sig >= SIGRTMIN; --sig) {
        if (sig == SIGRTMAX - 2) continue;
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
            old.sa_handler == SIG_DFL)
            return sig;
    }
    return 0;
}

long long now_us() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t); // cannot fail for this clock
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Installed once, for the process's whole life: a copy of the signal that
// arrives late must never meet the default action, which would kill.
int installed = 0;

bool install(int sig) {
    struct sigaction action = {};
    action.sa_handler = drop_handler;
    action.sa_flags = SA_RESTART; // the threads' own calls go on after the handler
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, nullptr) != 0) {
        log_error("Cannot install the capability handler on signal %d (%s)", sig, strerror(errno));
        return false;
    }
    installed = sig;
    return true;
}

} // namespace

bool drop_capabilities_everywhere() {
    if (capset_empty() != 0) {
        log_error("syscall failed in set_caps");
        log_debug("capset: %s", strerror(errno));
        return false;
    }
    const long long begin = now_us(), deadline = begin + 3000000;
    std::vector<pid_t> holders;
    unsigned passes = 0, signalled = 0;
    for (;;) {
        ++passes;
        holders.clear();
        for (pid_t tid : other_threads())
            if (holds_capabilities(tid)) holders.push_back(tid);
        if (holders.empty()) break;
        if (now_us() > deadline) break;
        if (installed == 0) {
            int sig = free_signal();
            if (sig == 0) {
                log_error("No free real-time signal to drop the threads' capabilities");
                return false;
            }
            if (!install(sig)) return false;
        }
        unsigned expected = acks.load();
        pid_t pid = getpid();
        for (pid_t tid : holders)
            if (syscall(SYS_tgkill, pid, tid, installed) == 0) ++expected, ++signalled;
        // The acknowledgements, for at most a tenth of a second a pass: a
        // thread that blocks the signal is found again by the next pass.
        const long long pass_end = now_us() + 100000;
        while (acks.load() < expected && now_us() < pass_end && now_us() < deadline) {
            struct timespec pause = {0, 20000};
            nanosleep(&pause, nullptr); // an interruption only shortens the pause
        }
    }
    if (!holders.empty()) {
        std::string tids;
        for (pid_t tid : holders)
            tids += (tids.empty() ? "" : " ") + std::to_string(tid);
        log_error("Threads still holding capabilities after the drop: %s", tids.c_str());
        return false;
    }
    if (failures.load() != 0) log_debug("%u capset calls failed in threads", failures.load());
    log_debug("Capabilities dropped in every thread: %u signalled, %u passes, %lld us", signalled,
              passes, now_us() - begin);
    return true;
}
