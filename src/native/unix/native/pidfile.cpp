#include "pidfile.h"

#include "debug.h"
#include "vesk.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Reads at most pid_text_size bytes from the start of the file into `text`.
ssize_t read_pid_text(int fd, char (&text)[pid_text_size + 1]) {
    ssize_t n;
    do
        n = pread(fd, text, pid_text_size, 0);
    while (n < 0 && errno == EINTR);
    text[n > 0 ? n : 0] = '\0';
    return n;
}

// A shared record lock on the whole file, for a reader.
void read_lock(int fd, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLKW, &lock) < 0 && errno == EINTR) {
    }
    // Any other failure leaves the read unlocked, which at worst reads a
    // claim in progress: an empty file, taken as naming no process.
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

bool alive(int pid) {
    return pid > 0 && kill(pid, 0) == 0;
}

int read_pidf(const arg_data &args, bool trace) {
    int fd = open(args.pidf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (trace) log_debug("get_pidf: %d in %s", fd, args.pidf.c_str());
    if (fd < 0) return -2;
    char text[pid_text_size + 1];
    read_lock(fd, F_RDLCK);
    ssize_t n = read_pid_text(fd, text);
    read_lock(fd, F_UNLCK);
    close(fd); // read-only: nothing to lose
    if (n <= 0) return -1;
    int pid = pid_in(text);
    if (trace) log_debug("get_pidf: pid %d", pid);
    return pid;
}

int get_pidf(const arg_data &args) {
    int pid = read_pidf(args, true);
    return alive(pid) ? pid : -1;
}

int check_pid(const arg_data &args) {
    int own = getpid();
    const char *path = args.pidf.c_str();
    // Not following a link: the claim runs as root and writes into the file.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int error = errno;
        log_error("Cannot open PID file %s, PID is %d", path, own);
        log_debug("open: %s", strerror(error));
        return -1;
    }
    int locked;
    while ((locked = lockf(fd, F_LOCK, 0)) < 0 && errno == EINTR) {
    }
    if (locked < 0) {
        // Unlocked, two claimants could both write: refuse instead.
        log_error("Cannot lock PID file %s (%s)", path, strerror(errno));
        close(fd);
        return -1;
    }
    char text[pid_text_size + 1];
    int result = 0;
    if (read_pid_text(fd, text) > 0 && alive(pid_in(text))) {
        log_error("Still running according to PID file %s, PID is %d", path, pid_in(text));
        result = exit_running;
    } else if (!args.vers && !args.chck) {
        // Written at offset 0 and never truncated: a reader stops at the
        // newline, so the tail of a longer old text is never read.
        char own_text[24];
        int len = snprintf(own_text, sizeof own_text, "%d\n", own);
        if (pwrite(fd, own_text, static_cast<size_t>(len), 0) != len) {
            int error = errno;
            log_error("Cannot write PID file %s, PID is %d", path, own);
            log_debug("write: %s", strerror(error));
            result = -1;
        }
    }
    close(fd); // drops the lock with the descriptor
    return result;
}

void remove_pidf(const arg_data &args) {
    if (args.vers || args.chck) return;
    if (unlink(args.pidf.c_str()) < 0 && errno != ENOENT)
        log_debug("Cannot remove PID file %s (%s)", args.pidf.c_str(), strerror(errno));
}

int stop_child(const arg_data &args) {
    int pid = get_pidf(args);
    if (pid <= 0) return -1;
    // A process that has just ended is seen by the polls below.
    if (kill(pid, SIGTERM) < 0 && errno != ESRCH) {
        log_error("Cannot send signal %d to process %d (%s)", SIGTERM, pid, strerror(errno));
        return -1;
    }
    for (int i = 0; i < 10; ++i) {
        sleep(6);
        if (get_pidf(args) <= 0) return 0;
    }
    return -1;
}

std::string tmp_file_path(pid_t pid) {
    return "/tmp/" + std::to_string(pid) + ".vesk_up";
}

void create_tmp_file() {
    std::string path = tmp_file_path(getpid());
    log_debug("create_tmp_file: %s", path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Not fatal: the service runs; only -wait will not see it start.
        log_debug("Cannot create %s (%s)", path.c_str(), strerror(errno));
        return;
    }
    close(fd); // empty: only its existence matters
}

void remove_tmp_file() {
    std::string path = tmp_file_path(getpid());
    log_debug("remove_tmp_file: %s", path.c_str());
    (void)unlink(path.c_str()); // a missing marker is already the goal
}

int check_tmp_file(const arg_data &args) {
    int pid = get_pidf(args);
    if (pid < 0) return -1;
    std::string path = tmp_file_path(pid);
    log_debug("check_tmp_file: %s", path.c_str());
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    close(fd); // read-only, opened only to test that it exists
    return 0;
}
