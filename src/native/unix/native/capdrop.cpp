#include "capdrop.h"

#include "debug.h"
#include "monotonic.h"
#include "privilege.h"
#include "unique_fd.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <string>
#include <string_view>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// Acknowledgements of the handler, and its capset failures.
std::atomic<unsigned> acks{0};
std::atomic<unsigned> failures{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "the handler needs lock-free atomics");

void drop_handler(int) {
    int saved = errno;
    if (!write_caps(cap_sets{})) failures.fetch_add(1); // the raw system call: safe here
    acks.fetch_add(1);
    errno = saved;
}

// Whether thread `tid` holds any capability; false for a thread that has
// ended, true when its sets cannot be read for another reason.
bool thread_holds(pid_t tid) {
    cap_sets sets;
    if (!read_caps(tid, sets)) return errno != ESRCH;
    return !sets.empty();
}

// The number of this process as the proc file system open at `proc` sees
// it, from the NSpid line of its status: one number when that file system
// belongs to the process's own PID namespace, several when it belongs to an
// ancestor's. 0 when the line cannot be read or holds more than one.
pid_t own_pid_in(int proc) {
    unique_fd fd(openat(proc, "status", O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    char buffer[8192];
    ssize_t n = read(fd.get(), buffer, sizeof buffer); // the whole file: about 1.5 KiB
    if (n <= 0) return 0;
    std::string_view text(buffer, static_cast<size_t>(n));
    size_t at = text.find("\nNSpid:");
    if (at == std::string_view::npos) return 0;
    std::string_view line = text.substr(at + 7);
    line = line.substr(0, line.find('\n'));
    size_t first = line.find_first_not_of("\t ");
    if (first == std::string_view::npos) return 0;
    line = line.substr(first);
    if (line.find_first_of("\t ") != std::string_view::npos) return 0; // several levels
    return static_cast<pid_t>(atoi(std::string(line).c_str()));
}

// Opens /proc/self and checks that it tells this process's own threads by
// the numbers that its system calls take: a proc file system of the
// process's PID namespace. Without one (a chroot, a mount namespace without
// it, another namespace's) the threads cannot be found, and the drop fails.
bool open_own_proc(unique_fd &proc) {
    proc.reset(open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) {
        log_error("Cannot find the threads of the process in /proc/self (%m)");
        return false;
    }
    struct statfs fs;
    if (fstatfs(proc.get(), &fs) != 0) {
        log_error("Cannot find the threads of the process in /proc/self (%m)");
        return false;
    }
    if (fs.f_type != PROC_SUPER_MAGIC) {
        log_error("Cannot find the threads of the process: /proc is not a proc file system");
        return false;
    }
    if (own_pid_in(proc.get()) != getpid()) {
        log_error("Cannot find the threads of the process: /proc belongs to another PID "
                  "namespace");
        return false;
    }
    return true;
}

// The threads of this process, but the calling one; false after an error
// line when the list cannot be read.
bool other_threads(int proc, std::vector<pid_t> &tids) {
    tids.clear();
    int fd = openat(proc, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
        if (fd >= 0) (void)close(fd); // only read: nothing to lose
        log_error("Cannot read the threads of the process in /proc/self/task (%m)");
        return false;
    }
    pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    errno = 0;
    while (struct dirent *e = readdir(dir)) {
        pid_t tid = static_cast<pid_t>(atoi(e->d_name));
        if (tid > 0 && tid != self) tids.push_back(tid);
    }
    bool complete = errno == 0;
    if (!complete) log_error("Cannot read the threads of the process in /proc/self/task (%m)");
    closedir(dir); // read-only: nothing to lose
    return complete;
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

// Installed once, for the process's whole life: a copy of the signal that
// arrives late must never meet the default action, which would kill.
int installed = 0;

bool install(int sig) {
    struct sigaction action = {};
    action.sa_handler = drop_handler;
    action.sa_flags = SA_RESTART; // the threads' own calls go on after the handler
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, nullptr) != 0) {
        log_error("Cannot install the capability handler on signal %d (%m)", sig);
        return false;
    }
    installed = sig;
    return true;
}

} // namespace

bool drop_capabilities_everywhere() {
    unique_fd proc;
    if (!open_own_proc(proc)) return false;
    if (!write_caps(cap_sets{})) {
        log_failure("capset", "syscall failed in set_caps");
        return false;
    }
    if (thread_holds(0)) {
        log_error("The calling thread holds capabilities after its drop");
        return false;
    }
    const long long begin = now_us(), deadline = begin + 3000000;
    std::vector<pid_t> threads, holders;
    unsigned passes = 0, signalled = 0;
    for (;;) {
        ++passes;
        holders.clear();
        if (!other_threads(proc.get(), threads)) return false;
        for (pid_t tid : threads)
            if (thread_holds(tid)) holders.push_back(tid);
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
