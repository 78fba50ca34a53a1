#include "pidfile.h"

#include "debug.h"
#include "leading_int.h"
#include "monotonic.h"
#include "vesk.h"
#include "watch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The locked bytes: the child's and the controller's.
constexpr off_t child_byte = 0;
constexpr off_t controller_byte = 1;

int child_fd = -1;      // in the child: held for its life
int controller_fd = -1; // in the controller: held for its life

// Opens the pid file without following a link at its end and without
// blocking (a FIFO planted there must not hang anyone); only a regular file
// is accepted. -1 with errno set otherwise.
int open_pidf(const char *path, int flags) {
    int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd); // nothing was written through it
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool set_lock(int fd, off_t byte, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

// The process holding the lock on `byte`, or 0 when none does. A holder in
// another PID namespace is reported as 0 by the kernel: it is not ours to
// signal, and counts as none for readers (a claim still fails on its lock).
pid_t holder(int fd, off_t byte) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    if (fcntl(fd, F_GETLK, &lock) < 0 || lock.l_type == F_UNLCK) return 0;
    return lock.l_pid > 0 ? lock.l_pid : 0;
}

// Whether `fd` is still the file at `path`: a controller may have removed
// it between another process's open and its lock.
bool same_file(int fd, const char *path) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && lstat(path, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Replaces the text by `pid` and a newline.
bool write_pid(int fd, pid_t pid) {
    char text[24];
    int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(pid));
    return ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(len), 0) == len;
}

// Reads at most pid_text_size bytes from the start of the file into `text`.
ssize_t read_pid_text(int fd, char (&text)[pid_text_size + 1]) {
    ssize_t n;
    do
        n = pread(fd, text, pid_text_size, 0);
    while (n < 0 && errno == EINTR);
    text[n > 0 ? n : 0] = '\0';
    return n;
}

bool conflict(int error) {
    return error == EAGAIN || error == EACCES;
}

} // namespace

int pid_in(const char *text) {
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    if (*p == '+') ++p;
    if (*p < '0' || *p > '9') return -1;
    int pid = leading_int(text);
    // INT_MAX is where leading_int clamps: no pid gets that large.
    return pid > 0 && pid < INT_MAX ? pid : -1;
}

int read_pidf(const arg_data &args, pidf_holders &holders, bool trace) {
    holders = {};
    int fd = open_pidf(args.pidf.c_str(), O_RDONLY);
    if (trace) log_debug("get_pidf: %d in %s", fd, args.pidf.c_str());
    if (fd < 0) return -2;
    holders.child = holder(fd, child_byte);
    holders.controller = holder(fd, controller_byte);
    if (trace) {
        // The number the text gives, which scripts read; nothing read (an
        // empty file, a failed read) gives none. The locks tell who runs.
        char text[pid_text_size + 1];
        if (read_pid_text(fd, text) > 0) log_debug("get_pidf: pid %d", leading_int(text));
        log_debug("get_pidf: held by child %d, controller %d", static_cast<int>(holders.child),
                  static_cast<int>(holders.controller));
    }
    close(fd); // read-only: nothing to lose; a reader holds no lock
    return 0;
}

int get_pidf(const arg_data &args) {
    pidf_holders holders;
    if (read_pidf(args, holders, true) < 0 || holders.child <= 0) return -1;
    return holders.child;
}

int check_pid(const arg_data &args) {
    const char *path = args.pidf.c_str();
    int own = getpid();
    if (args.vers || args.chck) {
        // Nothing to claim and nothing to create: only say that a service
        // is running.
        int fd = open_pidf(path, O_RDONLY);
        if (fd < 0) return 0;
        if (pid_t running = holder(fd, child_byte))
            log_error("Still running according to PID file %s, PID is %d", path,
                      static_cast<int>(running));
        close(fd); // read-only
        return 0;
    }
    // The controller's descriptor, inherited: closing it drops no lock of
    // the controller's, and this process holds none yet.
    if (controller_fd >= 0) close(controller_fd);
    controller_fd = -1;
    for (int attempt = 0; attempt < 10; ++attempt) {
        int fd = open_pidf(path, O_RDWR | O_CREAT);
        if (fd < 0) {
            int error = errno;
            log_error("Cannot open PID file %s, PID is %d", path, own);
            log_debug("open: %s", strerror(error));
            return -1;
        }
        if (!set_lock(fd, child_byte, F_WRLCK)) {
            int error = errno;
            pid_t running = conflict(error) ? holder(fd, child_byte) : 0;
            close(fd); // holds no lock of ours
            if (running > 0) {
                log_error("Still running according to PID file %s, PID is %d", path,
                          static_cast<int>(running));
                return exit_running;
            }
            if (conflict(error)) continue; // released meanwhile, or held outside our view
            log_error("Cannot lock PID file %s (%s)", path, strerror(error));
            return -1;
        }
        if (!same_file(fd, path)) {
            close(fd); // removed meanwhile: claim the file that is there now
            continue;
        }
        // Another instance's controller, between two of its children.
        pid_t other = holder(fd, controller_byte);
        if (other > 0 && other != getppid()) {
            close(fd);
            log_error("Still running according to PID file %s, PID is %d", path,
                      static_cast<int>(other));
            return exit_running;
        }
        if (!write_pid(fd, own)) {
            int error = errno;
            close(fd);
            log_error("Cannot write PID file %s, PID is %d", path, own);
            log_debug("write: %s", strerror(error));
            return -1;
        }
        child_fd = fd; // held, with its lock, until the process ends
        return 0;
    }
    log_error("Cannot lock PID file %s (%s)", path, "it keeps changing");
    return -1;
}

bool hold_pidf(const arg_data &args) {
    if (args.vers || args.chck) return false;
    const char *path = args.pidf.c_str();
    for (int attempt = 0; attempt < 10; ++attempt) {
        int fd = open_pidf(path, O_RDWR | O_CREAT);
        if (fd < 0) {
            log_debug("Cannot open PID file %s (%s)", path, strerror(errno));
            return false; // the child reports it
        }
        if (!set_lock(fd, controller_byte, F_WRLCK)) {
            int error = errno;
            close(fd); // holds no lock of ours
            if (!conflict(error)) {
                log_debug("Cannot lock PID file %s (%s)", path, strerror(error));
                return false;
            }
            log_debug("PID file %s is held by another controller", path);
            return false; // the child reports the other instance
        }
        if (!same_file(fd, path)) {
            close(fd);
            continue;
        }
        controller_fd = fd;
        return true;
    }
    return false;
}

void name_controller() {
    if (controller_fd < 0 || holder(controller_fd, child_byte) > 0) return;
    if (!write_pid(controller_fd, getpid()))
        log_debug("Cannot write PID file (%s)", strerror(errno));
}

void remove_pidf(const arg_data &args, pid_t last) {
    if (controller_fd < 0) return;
    const char *path = args.pidf.c_str();
    char text[pid_text_size + 1];
    // With the child's byte locked, no claim is half done while we look.
    if (set_lock(controller_fd, child_byte, F_WRLCK) && same_file(controller_fd, path)) {
        ssize_t n = read_pid_text(controller_fd, text);
        int named = pid_in(text);
        // Empty: created by this controller for a child that never wrote.
        if (n == 0 || named == last || named == getpid()) {
            if (unlink(path) < 0 && errno != ENOENT)
                log_debug("Cannot remove PID file %s (%s)", path, strerror(errno));
        } else {
            log_debug("PID file %s names process %d: left alone", path, named);
        }
    }
    close(controller_fd); // drops both locks
    controller_fd = -1;
}

int stop_child(const arg_data &args) {
    pidf_holders holders;
    if (read_pidf(args, holders, true) < 0 || (holders.child <= 0 && holders.controller <= 0))
        return -1;
    // The controller, when there is one: it stops the service whatever it is
    // doing (running, stopping for a reload, pausing between two children)
    // and starts no child after it.
    pid_t target = holders.controller > 0 ? holders.controller : holders.child;
    watch watch;
    watch.follow(target);
    // The pidfd names the process only if it still holds the lock.
    pidf_holders again;
    if (watch.process && (read_pidf(args, again, false) < 0 ||
                          (again.controller != target && again.child != target)))
        watch.forget();
    int sent = kill(target, SIGTERM);
    if (sent < 0 && errno == EPERM && target == holders.controller && holders.child > 0) {
        // A controller of another user: signalling its child, as the
        // service's user may, stops the service all the same.
        log_debug("Cannot signal controller %d (%m): signalling process %d",
                  static_cast<int>(target), static_cast<int>(holders.child));
        target = holders.child;
        watch.follow(target);
        sent = kill(target, SIGTERM);
    }
    // ESRCH: it has just ended, which the looks below see.
    if (sent < 0 && errno != ESRCH) {
        log_error("Cannot send signal %d to process %d (%m)", SIGTERM, static_cast<int>(target));
        return -1;
    }
    // Until no process holds the file: the target's end wakes the watch at
    // once.
    const long long deadline = now_ms() + 60000;
    for (;;) {
        if (read_pidf(args, holders, false) < 0 || (holders.child <= 0 && holders.controller <= 0))
            return 0;
        if (!watch.pause_until(deadline)) break;
    }
    log_error("Service still running after 60 s: giving up (PID file %s, PID is %d)",
              args.pidf.c_str(),
              static_cast<int>(holders.child > 0 ? holders.child : holders.controller));
    return -1;
}
