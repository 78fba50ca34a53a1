#include "pidfile.h"

#include "debug.h"
#include "leading_int.h"
#include "monotonic.h"
#include "pidfd.h"
#include "reopen.h"
#include "restart_policy.h"
#include "service_state.h"
#include "streams.h"
#include "unique_fd.h"
#include "vesk.h"
#include "watch.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The locked bytes: the child's claim and the controller's lock.
constexpr off_t child_byte = 0;
constexpr off_t controller_byte = 1;
constexpr off_t up_byte = 2; // the mark that the service is up (and ready)
// A hand-over's: the next child's own claim while it starts, and the mark
// that the last hand-over failed (both on next_fd).
constexpr off_t next_byte = 3;
constexpr off_t failed_byte = 4;
constexpr off_t rule_byte = 5; // the mark that it is up by -ready, ready or not
// Every byte a lock of ours may cover.
constexpr off_t last_byte = rule_byte;

// How long -reload waits for the service to be up again without -wait.
constexpr long long reload_wait_ms = 60000;

// How long a controller waits for another one that holds the file to end.
constexpr long long controller_wait_ms = 2000;

// The controller's only descriptors of the file are controller_fd and
// claim_fd: closing any other one in the controller would drop its record
// lock. The child closes both right after the fork.
unique_fd controller_fd;  // read-write, its lock, for its life
unique_fd claim_fd;       // read-write, its own description, for its children's claims
unique_fd next_fd;        // read-write, its own description, for a hand-over's next child
pid_t controller_pid = 0; // the controller, which its children end with

// Opens the pid file without following a link at its end and without
// blocking (a FIFO planted there must not hang anyone); only a regular file
// is accepted (errno EINVAL otherwise).
unique_fd open_pidf(const char *path, int flags) {
    unique_fd fd(open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st;
    if (fd && (fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode))) {
        fd.reset(); // nothing was written through it
        errno = EINVAL;
    }
    return fd;
}

struct flock byte_lock(off_t byte, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
}

// The controller's record lock: it belongs to the process.
bool set_controller_lock(int fd, short type) {
    struct flock lock = byte_lock(controller_byte, type);
    return fcntl(fd, F_SETLK, &lock) == 0;
}

// The claim: an open-file-description lock, which belongs to the
// description `fd` refers to (l_pid must be 0 for these).
bool set_claim_lock(int fd, short type) {
    struct flock lock = byte_lock(child_byte, type);
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// The mark that the service is up: an open-file-description lock on the
// claim's description, so that it ends with the claim.
bool set_up_lock(int fd, short type) {
    struct flock lock = byte_lock(up_byte, type);
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// The controller's mark of a pending restart due at `at_ms` (0: none).
bool set_restart_lock(int fd, long long at_ms) {
    struct flock lock = byte_lock(restart_mark_byte, F_UNLCK);
    lock.l_len = 0; // every mark, however far
    if (fcntl(fd, F_SETLK, &lock) < 0) return false;
    if (at_ms <= 0) return true;
    lock = byte_lock(restart_mark_byte + at_ms, F_WRLCK);
    return fcntl(fd, F_SETLK, &lock) == 0;
}

// When the restart that controller `holder` marked is due, or 0. The
// kernel names one conflicting lock at a time: a stranger's in the range
// is stepped over, a few of them at most.
long long restart_due(int fd, pid_t holder) {
    off_t from = restart_mark_byte;
    for (int look = 0; look < 8; ++look) {
        struct flock lock = byte_lock(from, F_WRLCK);
        lock.l_len = 0;
        if (fcntl(fd, F_GETLK, &lock) < 0 || lock.l_type == F_UNLCK) return 0;
        if (lock.l_type == F_WRLCK && lock.l_pid == holder && lock.l_len == 1)
            return static_cast<long long>(lock.l_start - restart_mark_byte);
        if (lock.l_len == 0) return 0; // a stranger's up to the end: nothing after it
        from = lock.l_start + lock.l_len;
    }
    return 0;
}

// An open-file-description lock on `byte` (the hand-over's bytes).
bool set_ofd_lock(int fd, off_t byte, short type) {
    struct flock lock = byte_lock(byte, type);
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// The mark that the service is up by -ready, as the up mark.
bool set_rule_lock(int fd, short type) {
    return set_ofd_lock(fd, rule_byte, type);
}

// The holder of a record lock on the controller's byte, or 0 when none
// does (or the kernel cannot name it: one in another PID namespace, an
// open-file-description lock).
pid_t controller_holder(int fd) {
    struct flock lock = byte_lock(controller_byte, F_WRLCK);
    if (fcntl(fd, F_GETLK, &lock) < 0 || lock.l_type == F_UNLCK) return 0;
    return lock.l_pid > 0 ? lock.l_pid : 0;
}

// Whether a description other than `fd`'s holds a lock on the claim's
// byte. A look that fails counts as held by a process we cannot see:
// readers fail closed.
bool claim_held(int fd) {
    struct flock lock = byte_lock(child_byte, F_WRLCK);
    return fcntl(fd, F_OFD_GETLK, &lock) < 0 || lock.l_type != F_UNLCK;
}

// The lock that a description other than `fd`'s holds on `byte` (l_type
// F_UNLCK for none; l_pid the holder of a record lock, -1 for an
// open-file-description lock), or false when the look fails.
bool lock_on(int fd, off_t byte, struct flock &lock) {
    lock = byte_lock(byte, F_WRLCK);
    return fcntl(fd, F_OFD_GETLK, &lock) == 0;
}

// A lock that is not the verified controller's: readers cannot tell what
// runs. The kernel names the holder of a record lock only.
void foreign_lock(pidf_holders &holders, pid_t pid) {
    holders.foreign = true;
    if (pid > 0 && holders.stranger == 0) holders.stranger = pid;
}

// Whether a description other than `fd`'s holds a lock on the claim's byte
// or a mark's, noted in `holders` (a look that fails counts as one).
bool strangers_on(int fd, pidf_holders &holders) {
    for (off_t byte : {child_byte, up_byte, next_byte, failed_byte, rule_byte}) {
        struct flock lock;
        if (!lock_on(fd, byte, lock))
            foreign_lock(holders, 0);
        else if (lock.l_type != F_UNLCK)
            foreign_lock(holders, lock.l_pid);
    }
    return holders.foreign;
}

// Why a writer refuses the file it opened through `fd` (or, when the open
// failed, the one at `path`): another user's (planted in a directory that
// others may write to, such as /tmp, whatever protected_regular allows) or
// one with other links (its name leads elsewhere too). nullptr when it is
// this process's user's own, or missing; errno is kept.
const char *refused_file(const unique_fd &fd, const char *path) {
    const int error = errno;
    struct stat st;
    const bool seen = fd ? fstat(fd.get(), &st) == 0 : lstat(path, &st) == 0;
    errno = error;
    if (!seen) return nullptr; // missing: the open's own error tells
    if (st.st_uid != geteuid()) return "it belongs to another user";
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return "it has other links";
    return nullptr;
}

// Whether `fd` is still the file at `path`: a controller may have removed
// it between another process's open and its lock.
bool same_file(int fd, const char *path) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && lstat(path, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

bool same_inode(int fd, int other) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && fstat(other, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// The extended attribute of the pid file that holds the named child's
// status line. Not in the text: scripts read the file as a pid (`kill
// $(cat FILE)`), and a line of the service's own would be words of theirs.
constexpr const char *status_attribute = "user.vesk.status";

// Replaces the text by `pid` and a newline in one write over the old text,
// cut to its length afterwards: a reader meanwhile finds the new pid at the
// start (perhaps with a tail of the old text after its newline), never an
// empty file. Never truncated to nothing: on ext4 that makes the close that
// follows start the file's writeback, a disk write on every start.
bool write_pid(int fd, pid_t pid) {
    // The line belongs to the process the text named. None there (ENODATA)
    // is the common case; a file system without user attributes has none to
    // remove.
    if (fremovexattr(fd, status_attribute) < 0 && errno != ENODATA && errno != ENOTSUP)
        log_debug("Cannot remove the status line from the PID file (%m)");
    char text[24];
    int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(pid));
    struct stat st;
    return pwrite(fd, text, static_cast<size_t>(len), 0) == len && fstat(fd, &st) == 0 &&
           (st.st_size <= len || ftruncate(fd, len) == 0);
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

// Whether the process of `pidfd` has ended; a failed look counts as ended.
bool has_ended(int pidfd) {
    struct pollfd p = {pidfd, POLLIN, 0};
    return poll(&p, 1, 0) != 0;
}

// With `info`, the signal carries it (a value of the sender's).
bool send_through(int pidfd, int sig, const siginfo_t *info = nullptr) {
#ifdef SYS_pidfd_send_signal
    return syscall(SYS_pidfd_send_signal, pidfd, sig, info, 0) == 0;
#else
    (void)pidfd;
    (void)sig;
    (void)info;
    errno = ENOSYS;
    return false;
#endif
}

// Whether a line of /proc/<pid>/fdinfo/<fd> is a lock on `file` covering
// a byte from `first` to `last`, as the kernel writes it:
// "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:10953092 0 0". With `kind`
// ("OFDLCK", "POSIX"), only a write lock of that kind counts.
bool lock_line(const char *line, const struct stat &file, const char *kind, off_t first,
               off_t last) {
    char seen_kind[16], mode[16], end[24];
    unsigned major_no, minor_no;
    unsigned long long ino;
    long long start;
    if (sscanf(line, "lock: %*d: %15s %*s %15s %*d %x:%x:%llu %lld %23s", seen_kind, mode,
               &major_no, &minor_no, &ino, &start, end) != 7)
        return false;
    if (kind != nullptr && (strcmp(seen_kind, kind) != 0 || strcmp(mode, "WRITE") != 0))
        return false;
    return major_no == major(file.st_dev) && minor_no == minor(file.st_dev) && ino == file.st_ino &&
           start <= last && (strcmp(end, "EOF") == 0 || atoll(end) >= first);
}

// Whether the description behind /proc/<pid>/fdinfo/<name> holds such a
// lock. Only the kernel's lines about the descriptor are read; the file
// itself is never touched (it could be anything the process opened).
bool fdinfo_lists(const std::string &path, const struct stat &file, const char *kind, off_t first,
                  off_t last) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false; // closed meanwhile: not this one
    // A regular file's lines are short: position, flags, mount, inode, locks.
    char text[4096];
    ssize_t n;
    do
        n = read(fd.get(), text, sizeof text - 1);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    text[n] = '\0';
    for (char *line = text; line != nullptr;) {
        char *next = strchr(line, '\n');
        if (next != nullptr) *next++ = '\0';
        if (lock_line(line, file, kind, first, last)) return true;
        line = next;
    }
    return false;
}

// Whether process `pid` has a descriptor whose description holds a lock of
// `kind` (write, as the controller's are; any lock for nullptr) on `file`
// covering a byte from `first` to `last`. False when its descriptors cannot
// be looked at (another user's process, no /proc): what cannot be seen is
// not verified.
bool holds_lock(pid_t pid, const struct stat &file, const char *kind, off_t first, off_t last) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo/";
    DIR *entries = opendir(dir.c_str());
    if (entries == nullptr) return false;
    bool found = false;
    // The end of the list and a failed read both end the search.
    while (struct dirent *entry = readdir(entries)) {
        if (entry->d_name[0] == '.') continue;
        if ((found = fdinfo_lists(dir + entry->d_name, file, kind, first, last))) break;
    }
    closedir(entries); // a listing only: nothing to lose
    return found;
}

// A process other than `except` that holds a lock on the bytes of
// `file`, or 0 when none can be seen: the kernel does not name the holder
// of an open-file-description lock, so every process's descriptors are
// looked at (only when a stranger is to be named).
pid_t find_holder(const struct stat &file, pid_t except) {
    DIR *entries = opendir("/proc");
    if (entries == nullptr) return 0;
    pid_t found = 0;
    while (struct dirent *entry = readdir(entries)) {
        int pid = pid_in(entry->d_name);
        if (pid <= 0 || pid == except || pid == getpid()) continue;
        if (holds_lock(pid, file, nullptr, child_byte, last_byte)) {
            found = pid;
            break;
        }
    }
    closedir(entries); // a listing only: nothing to lose
    return found;
}

// "uid U, COMMAND" of process `pid`, as /proc tells them.
std::string described(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    std::string uid = "?", command = "?";
    char text[1024];
    if (unique_fd fd(open((dir + "status").c_str(), O_RDONLY | O_CLOEXEC)); fd) {
        ssize_t n = read(fd.get(), text, sizeof text - 1);
        text[n > 0 ? n : 0] = '\0';
        // The real uid, the first of the line's four.
        if (const char *line = strstr(text, "\nUid:"); line != nullptr)
            uid = std::to_string(leading_int(line + 5));
    }
    if (unique_fd fd(open((dir + "comm").c_str(), O_RDONLY | O_CLOEXEC)); fd) {
        ssize_t n = read(fd.get(), text, sizeof text - 1);
        if (n > 0 && text[n - 1] == '\n') --n;
        if (n > 0) command.assign(text, static_cast<size_t>(n));
    }
    return "uid " + uid + ", " + command;
}

// The error line of a pid file on which a stranger holds a lock: what runs
// cannot be told, and the stranger is named where it can be found.
void log_foreign(const char *path, const pidf_holders &holders) {
    pid_t pid = holders.stranger;
    struct stat file;
    if (pid <= 0 && lstat(path, &file) == 0) pid = find_holder(file, holders.controller);
    if (pid > 0)
        log_error("Cannot tell what runs: PID file %s is locked by process %d (%s), which is "
                  "not its controller",
                  path, static_cast<int>(pid), described(pid).c_str());
    else
        log_error("Cannot tell what runs: PID file %s is locked by a process that cannot be "
                  "verified as its controller",
                  path);
}

// The parent of process `pid` as /proc/<pid>/stat names it, or 0.
pid_t parent_of(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char text[1024];
    ssize_t n = fd ? read(fd.get(), text, sizeof text - 1) : -1;
    if (n <= 0) return 0; // gone, or no /proc: no parent known
    text[n] = '\0';
    // The name, in parentheses, may hold anything: the fields follow the
    // last parenthesis.
    const char *end = strrchr(text, ')');
    int parent = 0;
    if (end == nullptr || sscanf(end + 1, " %*c %d", &parent) != 1) return 0;
    return parent;
}

// The pidfds of the verified holders, for signals.
struct holder_pidfds {
    unique_fd controller, child;
};

// What the locks on the open pid file `fd` say; with `pidfds`, the verified
// holders' pidfds. Each pidfd is opened on the candidate first and the
// facts are checked afterwards, so that it names the process that held the
// lock when it was looked at: the controller still holds its lock after the
// open, the child's candidate (the text's pid) is the controller's child
// and had not ended when that was seen.
void look(int fd, pidf_holders &holders, holder_pidfds *pidfds) {
    holders = {};
    struct stat file;
    struct flock lock;
    if (fstat(fd, &file) < 0 || !lock_on(fd, controller_byte, lock)) {
        foreign_lock(holders, 0); // cannot be looked at: fail closed
        return;
    }
    if (lock.l_type == F_WRLCK && lock.l_pid > 0) {
        const pid_t candidate = lock.l_pid;
        unique_fd pidfd = open_pidfd(candidate);
        const bool holds = controller_holder(fd) == candidate;
        if (pidfd && holds && !has_ended(pidfd.get())) {
            holders.controller = candidate;
            if (pidfds != nullptr) pidfds->controller = std::move(pidfd);
        } else if (holds) {
            foreign_lock(holders, candidate); // no pidfd names it: not verified
        }
    } else if (lock.l_type != F_UNLCK) {
        foreign_lock(holders, lock.l_pid); // a read lock, or one the kernel does not name
    }
    // The claim and the marks: write locks of the controller's own
    // description, which exclude every other lock on their bytes.
    // A hand-over's two, the same way.
    bool held[5] = {false, false, false, false, false};
    const off_t bytes[5] = {child_byte, up_byte, next_byte, failed_byte, rule_byte};
    for (int i = 0; i < 5; ++i) {
        // A lock that the controller dropped (and took again: a hand-over's
        // claim) between the look and its verification is looked at anew,
        // a few times, before it counts as a stranger's.
        for (int tries = 0; tries < 3; ++tries) {
            if (!lock_on(fd, bytes[i], lock)) {
                foreign_lock(holders, 0);
                break;
            }
            if (lock.l_type == F_UNLCK) break;
            held[i] = holders.controller > 0 && lock.l_type == F_WRLCK && lock.l_pid == -1 &&
                      holds_lock(holders.controller, file, "OFDLCK", bytes[i], bytes[i]);
            if (held[i] || lock.l_type != F_WRLCK || lock.l_pid != -1 || holders.controller <= 0) {
                if (!held[i]) foreign_lock(holders, lock.l_pid);
                break;
            }
            if (tries == 2) foreign_lock(holders, lock.l_pid);
        }
    }
    holders.claimed = held[0];
    holders.up = held[0] && held[1];
    holders.next = held[2];
    holders.reload_failed = held[3];
    holders.not_ready = held[0] && held[4] && !held[1];
    if (holders.controller > 0 && !holders.claimed)
        holders.restart_at_ms = restart_due(fd, holders.controller);
    if (!holders.claimed) return;
    char text[pid_text_size + 1];
    read_pid_text(fd, text);
    int candidate = pid_in(text);
    if (candidate <= 0 || candidate == holders.controller) return;
    unique_fd pidfd = open_pidfd(candidate);
    if (!pidfd || parent_of(candidate) != holders.controller || has_ended(pidfd.get())) return;
    holders.child = candidate;
    if (pidfds != nullptr) pidfds->child = std::move(pidfd);
}

void log_still_running(const char *path, const pidf_holders &holders) {
    pid_t named = holders.child > 0 ? holders.child : holders.controller;
    if (named > 0)
        log_error("Still running according to PID file %s, PID is %d", path,
                  static_cast<int>(named));
    else
        log_error("Still running according to PID file %s (%s)", path,
                  "its holder cannot be verified");
}

// The error line of a pid file that could not be opened to look at it
// (errno from open_pidf).
void log_look_failure(const char *path) {
    if (errno == ENOENT)
        log_error("Not running: there is no PID file %s", path);
    else if (errno == EINVAL)
        log_error("Cannot look at PID file %s (%s)", path, "not a regular file");
    else
        log_error("Cannot look at PID file %s (%m)", path);
}

// The debug lines of a look at the pid file `fd` at `path` (-stop, -status,
// -reload): which file, its text, the pid the text gives, the holders of
// its locks, and what their verification decided.
void trace_look(const char *path, int fd, const pidf_holders &h) {
    if (!log_debug_flag) return;
    log_debug("get_pidf: %d in %s", fd, path);
    if (fd < 0) return;
    // The number the text gives, which scripts read; nothing read (an
    // empty file, a failed read) gives none. The locks tell who runs.
    char text[pid_text_size + 1];
    if (read_pid_text(fd, text) > 0) {
        std::string shown;
        for (const char *c = text; *c != '\0'; ++c)
            if (*c == '\n')
                shown += "\\n";
            else if (static_cast<unsigned char>(*c) < ' ')
                shown += '?';
            else
                shown += *c;
        log_debug("get_pidf: text \"%s\"", shown.c_str());
        log_debug("get_pidf: pid %d", leading_int(text));
    }
    log_debug("get_pidf: held by child %d, controller %d", static_cast<int>(h.child),
              static_cast<int>(h.controller));
    const int controller = static_cast<int>(h.controller), child = static_cast<int>(h.child);
    const char *up = h.up ? "up" : "not up";
    if (h.foreign)
        log_debug("get_pidf: a lock of process %d, which is no verified holder: cannot tell",
                  static_cast<int>(h.stranger));
    else if (controller > 0 && child > 0)
        log_debug("get_pidf: verified controller %d and its child %d, the service %s", controller,
                  child, up);
    else if (controller > 0 && h.claimed)
        log_debug("get_pidf: verified controller %d; the text names no child of it, the "
                  "service %s",
                  controller, up);
    else if (controller > 0)
        log_debug("get_pidf: verified controller %d, between two children", controller);
    else
        log_debug("get_pidf: no verified process holds it");
}

// What became of a signal to the pid file's holders.
enum class delivery {
    sent,    // to the process the watch now follows
    gone,    // each holder seen had ended before the signal reached it
    missing, // no pid file
    unheld,  // a pid file that no process holds
    failed,  // after an error line
};

// Sends `sig` to the verified controller that holds the pid file, or, with
// `to_child`, to its verified child when the controller refuses the signal
// (another user's: the service's user may signal the child). Only through
// a verified pidfd: a holder that cannot be verified, or one that ended
// meanwhile, is never signalled by its number; a stranger's lock is named.
// With `info`, the controller's signal carries it. `signalled`: what the
// pid file said when the signal went.
delivery signal_holders(const char *path, int sig, bool to_child, watch &follow, bool &named,
                        const siginfo_t *info = nullptr, pidf_holders *signalled = nullptr) {
    bool seen = false;
    for (int attempt = 0; attempt < 10; ++attempt) {
        unique_fd fd = open_pidf(path, O_RDONLY);
        if (!fd) {
            trace_look(path, -1, {});
            if (errno == ENOENT) return seen ? delivery::gone : delivery::missing;
            log_look_failure(path);
            return delivery::failed;
        }
        pidf_holders holders;
        holder_pidfds pidfds;
        look(fd.get(), holders, &pidfds);
        trace_look(path, fd.get(), holders);
        if (holders.foreign) {
            // Named once; only -stop goes on to a verified controller.
            if (!named) log_foreign(path, holders);
            named = true;
            if (!to_child || !pidfds.controller) return delivery::failed;
        }
        if (!pidfds.controller) return seen ? delivery::gone : delivery::unheld;
        seen = true;
        if (send_through(pidfds.controller.get(), sig, info)) {
            follow.process = std::move(pidfds.controller);
            if (signalled != nullptr) *signalled = holders;
            return delivery::sent;
        }
        if (errno == ESRCH) continue; // it has just ended: look again
        if (errno != EPERM || !to_child || !pidfds.child) {
            log_error("Cannot send signal %d to process %d (%m)", sig,
                      static_cast<int>(holders.controller));
            return delivery::failed;
        }
        log_debug("Cannot signal controller %d (%m): signalling process %d",
                  static_cast<int>(holders.controller), static_cast<int>(holders.child));
        if (send_through(pidfds.child.get(), sig)) {
            follow.process = std::move(pidfds.child);
            return delivery::sent;
        }
        if (errno == ESRCH) continue;
        log_error("Cannot send signal %d to process %d (%m)", sig, static_cast<int>(holders.child));
        return delivery::failed;
    }
    return delivery::gone;
}

// The error line of a signal that found nothing to send to; true for the
// outcomes that are errors.
bool log_not_sent(delivery d, const char *path) {
    if (d == delivery::missing) log_error("Not running: there is no PID file %s", path);
    if (d == delivery::unheld) log_error("Not running: no process holds PID file %s", path);
    return d != delivery::sent && d != delivery::gone;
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
    unique_fd fd = open_pidf(args.pidf.c_str(), O_RDONLY);
    if (fd) look(fd.get(), holders, nullptr);
    if (trace) trace_look(args.pidf.c_str(), fd.get(), holders);
    return fd ? 0 : -2;
}

int get_pidf(const arg_data &args) {
    pidf_holders holders;
    if (read_pidf(args, holders, true) < 0 || holders.child <= 0) return -1;
    return holders.child;
}

int check_pid(const arg_data &args) {
    // Otherwise the controller holds the claim for its child.
    if (!args.vers && !args.chck) return 0;
    const char *path = args.pidf.c_str();
    unique_fd fd = open_pidf(path, O_RDONLY);
    if (!fd) return 0;
    pidf_holders holders;
    look(fd.get(), holders, nullptr);
    if (holders.foreign)
        log_foreign(path, holders);
    else if (holders.claimed)
        log_still_running(path, holders);
    return 0;
}

int hold_pidf(const arg_data &args) {
    controller_pid = getpid();
    if (args.vers || args.chck) return 0;
    const char *path = args.pidf.c_str();
    // A directory on the way that another user could swap for a link (the
    // service's user, between two runs) would lead root's file elsewhere.
    if (!fixed_way(path)) return exit_pidfile;
    const long long deadline = now_ms() + controller_wait_ms;
    watch ending; // wakes at the other controller's end
    pid_t other = 0;
    do {
        unique_fd fd = open_pidf(path, O_RDWR | O_CREAT);
        if (const char *why = refused_file(fd, path)) {
            log_error("Cannot open PID file %s (%s)", path, why);
            return exit_pidfile;
        }
        if (!fd) {
            log_failure("open", "Cannot open PID file %s, PID is %d", path,
                        static_cast<int>(getpid()));
            return exit_pidfile;
        }
        if (set_controller_lock(fd.get(), F_WRLCK)) {
            // No controller holds the file, and no child outlives its
            // controller: any other lock is a stranger's, which would make
            // the claim look held when it is not. Refused, named.
            if (pidf_holders holders; strangers_on(fd.get(), holders)) {
                log_foreign(path, holders);
                return exit_running;
            }
            unique_fd claim = open_pidf(path, O_RDWR);
            unique_fd next = open_pidf(path, O_RDWR);
            if (claim && next && same_file(fd.get(), path) && same_inode(claim.get(), fd.get()) &&
                same_inode(next.get(), fd.get())) {
                controller_fd = std::move(fd);
                claim_fd = std::move(claim);
                next_fd = std::move(next);
                return 0;
            }
            // Removed meanwhile by the controller that held it last: closing
            // drops the lock, and the next pass takes the file there now.
            continue;
        }
        if (!conflict(errno)) {
            log_error("Cannot lock PID file %s (%m)", path);
            return exit_pidfile;
        }
        if (pid_t holder = controller_holder(fd.get()); holder != other) {
            other = holder;
            if (holder > 0)
                ending.follow(holder);
            else
                ending.forget();
        }
    } while (ending.pause_until(deadline));
    // Named as a second instance's child would name it: the service's
    // process where it can be verified.
    pidf_holders holders;
    if (read_pidf(args, holders, false) == 0 && holders.foreign) {
        log_foreign(path, holders);
        return exit_running;
    }
    if (holders.controller <= 0) holders.controller = other;
    log_still_running(path, holders);
    return exit_running;
}

int claim_pidf(const arg_data &args) {
    if (!claim_fd) return 0;
    const char *path = args.pidf.c_str();
    // A path whose directory was swapped for another (by a user who may
    // write to its parent) leads elsewhere: no child runs for a file that
    // its name no longer finds.
    if (!same_file(claim_fd.get(), path)) {
        log_error("Cannot lock PID file %s (%s)", path, "it was replaced");
        return exit_pidfile;
    }
    if (set_claim_lock(claim_fd.get(), F_WRLCK)) return 0;
    if (!conflict(errno)) {
        log_error("Cannot lock PID file %s (%m)", path);
        return exit_pidfile;
    }
    // Only a stranger can hold it: one that opened the file by its path
    // while no child ran.
    pidf_holders holders;
    (void)strangers_on(claim_fd.get(), holders);
    holders.foreign = true;
    log_foreign(path, holders);
    return exit_running;
}

void pidf_in_child() {
    // close() alone, which is async-signal-safe. The controller's record
    // lock is its own and its claim its description's: neither goes.
    controller_fd.reset();
    claim_fd.reset();
    next_fd.reset();
}

void name_child(const arg_data &args, pid_t child) {
    if (controller_fd && !write_pid(controller_fd.get(), child))
        log_failure("write", "Cannot write PID file %s, PID is %d", args.pidf.c_str(),
                    static_cast<int>(child));
}

bool end_with_controller() {
    if (controller_pid == 0) return true; // no controller: nothing to end with
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        log_error("Cannot have the service end with its controller (%m)");
        return false;
    }
    // A controller that ended before the signal was set sent nothing: this
    // process has another parent then.
    if (getppid() != controller_pid) {
        log_error("The controller %d has ended: the service is not started",
                  static_cast<int>(controller_pid));
        return false;
    }
    return true;
}

void release_claim() {
    if (claim_fd &&
        !(set_up_lock(claim_fd.get(), F_UNLCK) && set_rule_lock(claim_fd.get(), F_UNLCK) &&
          set_claim_lock(claim_fd.get(), F_UNLCK)))
        log_debug("Cannot release the claim on the PID file (%m)");
}

int claim_next_pidf(const arg_data &args) {
    if (!next_fd) return 0;
    const char *path = args.pidf.c_str();
    if (!same_file(next_fd.get(), path)) {
        log_error("Cannot lock PID file %s (%s)", path, "it was replaced");
        return exit_pidfile;
    }
    // The claim before the failed mark goes: a reader that saw the mark of
    // an earlier hand-over sees one of the two until this one's outcome.
    if (!set_ofd_lock(next_fd.get(), next_byte, F_WRLCK)) {
        log_error("Cannot lock PID file %s (%m)", path);
        return exit_pidfile;
    }
    if (!set_ofd_lock(next_fd.get(), failed_byte, F_UNLCK))
        log_debug("Cannot clear the failed hand-over's mark in the PID file (%m)");
    return 0;
}

void move_claim(const arg_data &args, pid_t next, bool up) {
    // The claim on byte 0 is held throughout: from now on it is the next
    // child's. The mark first when it is set (it is already, for the old
    // child), last when it goes, then the text in one write: a reader
    // finds either child with the mark that is right for it.
    mark_up(up);
    name_child(args, next);
    if (next_fd && !set_ofd_lock(next_fd.get(), next_byte, F_UNLCK))
        log_debug("Cannot release the next child's claim on the PID file (%m)");
}

void release_next_claim(bool failed) {
    if (!next_fd) return;
    // The mark before the claim goes, so that a reader sees one of them.
    if (failed && !set_ofd_lock(next_fd.get(), failed_byte, F_WRLCK))
        log_debug("Cannot mark the hand-over failed in the PID file (%m)");
    if (!set_ofd_lock(next_fd.get(), next_byte, F_UNLCK))
        log_debug("Cannot release the next child's claim on the PID file (%m)");
}

void mark_up(bool up) {
    // Without the mark -status says the service is not up: a failure only
    // makes a health probe fail.
    if (claim_fd && !set_up_lock(claim_fd.get(), up ? F_WRLCK : F_UNLCK))
        log_debug("Cannot mark the service %s in the PID file (%m)", up ? "up" : "down");
}

void mark_restart(long long at_ms) {
    // Without the mark -status only says the controller is between two
    // children: a failure costs the time it would say.
    if (controller_fd && !set_restart_lock(controller_fd.get(), at_ms))
        log_debug("Cannot mark the pending restart in the PID file (%m)");
}

void mark_up_by_rule(bool up) {
    // As the up mark: without it, -status cannot tell not ready from not up.
    if (claim_fd && !set_rule_lock(claim_fd.get(), up ? F_WRLCK : F_UNLCK))
        log_debug("Cannot mark the service %s by its rule in the PID file (%m)",
                  up ? "up" : "down");
}

void name_status_line(const std::string &line) {
    if (!controller_fd) return;
    const int fd = controller_fd.get();
    if (line.empty()) {
        if (fremovexattr(fd, status_attribute) < 0 && errno != ENODATA && errno != ENOTSUP)
            log_debug("Cannot remove the status line from the PID file (%m)");
        return;
    }
    // Where the file system keeps no user attributes, -status shows no line.
    if (fsetxattr(fd, status_attribute, line.data(), line.size(), 0) < 0)
        log_debug("Cannot keep the status line with the PID file (%m)");
}

namespace {

// The status line kept with the pid file `fd`, cleaned again (the file's
// owner may have set it by hand); empty for none, or one too long to be ours.
std::string status_line_in(int fd) {
    char text[status_line_max];
    ssize_t n = fgetxattr(fd, status_attribute, text, sizeof text);
    return clean_status_line(std::string_view(text, n > 0 ? static_cast<size_t>(n) : 0));
}

} // namespace

void name_controller() {
    if (!controller_fd || claim_held(controller_fd.get())) return;
    if (!write_pid(controller_fd.get(), getpid())) log_debug("Cannot write PID file (%m)");
}

void remove_pidf(const arg_data &args, pid_t last) {
    if (!controller_fd) return;
    release_claim();
    const char *path = args.pidf.c_str();
    // The entry is looked at and removed in one directory, held open: one
    // swapped for a link meanwhile leads the removal nowhere else.
    const std::string &whole = args.pidf;
    const size_t slash = whole.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : whole.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    unique_fd at(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat entry, held;
    char text[pid_text_size + 1];
    // With the claim's byte locked, no claim is half done while we look.
    if (at && set_claim_lock(controller_fd.get(), F_WRLCK) &&
        fstatat(at.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstat(controller_fd.get(), &held) == 0 && entry.st_dev == held.st_dev &&
        entry.st_ino == held.st_ino) {
        ssize_t n = read_pid_text(controller_fd.get(), text);
        int named = pid_in(text);
        // Empty: created by this controller for a child that never wrote.
        if (n == 0 || named == last || named == getpid()) {
            if (unlinkat(at.get(), name.c_str(), 0) < 0 && errno != ENOENT)
                log_debug("Cannot remove PID file %s (%m)", path);
        } else {
            log_debug("PID file %s names process %d: left alone", path, named);
        }
    }
    controller_fd.reset(); // drops both locks
    claim_fd.reset();
    next_fd.reset();
}

void log_refused_start(const arg_data &args) {
    const char *path = args.pidf.c_str();
    pidf_holders holders;
    unique_fd fd = open_pidf(path, O_RDONLY);
    if (fd) look(fd.get(), holders, nullptr);
    if (holders.foreign)
        log_foreign(path, holders);
    else
        log_still_running(path, holders);
}

int stop_child(const arg_data &args) {
    const char *path = args.pidf.c_str();
    // The controller, when there is one: it stops the service whatever it is
    // doing (running, stopping for a reload, pausing between two children)
    // and starts no child after it.
    watch target;
    bool named = false; // a stranger's lock, named already
    delivery d = signal_holders(path, SIGTERM, true, target, named);
    if (log_not_sent(d, path)) return -1;
    // Until no process holds the file: the target's end wakes the watch at
    // once.
    const long long deadline = now_ms() + 60000;
    pidf_holders holders;
    for (;;) {
        if (read_pidf(args, holders, false) < 0 || holders.controller <= 0) {
            if (holders.foreign && !named) log_foreign(path, holders); // what the service left
            // The locks go just before the process that held them ends: a
            // caller that looks for the service's processes next, or starts
            // it again, finds the one signalled gone too.
            while (target.process && target.pause_until(deadline)) {
            }
            return 0;
        }
        if (!target.pause_until(deadline)) break;
    }
    log_error("Service still running after 60 s: giving up (PID file %s, PID is %d)", path,
              static_cast<int>(holders.controller));
    return -1;
}

int status_pidf(const arg_data &args) {
    const char *path = args.pidf.c_str();
    unique_fd fd = open_pidf(path, O_RDONLY);
    if (!fd) {
        if (errno != ENOENT) {
            log_look_failure(path);
            return status_unknown;
        }
        printf("Not running: there is no PID file %s\n", path);
        return status_stopped;
    }
    pidf_holders h;
    look(fd.get(), h, nullptr);
    trace_look(path, fd.get(), h);
    if (h.foreign) {
        log_foreign(path, h);
        return status_unknown;
    }
    int controller = static_cast<int>(h.controller), child = static_cast<int>(h.child);
    // Running with the service up; up but not ready by its own word; or
    // running but not up: starting, stopping, or between two children.
    const char *state = h.claimed && h.up          ? "Running"
                        : h.claimed && h.not_ready ? "Running, not ready"
                                                   : "Running, not up";
    if (h.controller > 0 && !h.claimed && h.restart_at_ms > 0)
        printf("%s: PID file %s is held by controller %d, between two children; "
               "restart pending in %s s\n",
               state, path, controller,
               seconds_text(std::max(0LL, h.restart_at_ms - realtime_ms())).c_str());
    else if (h.controller > 0 && !h.claimed)
        printf("%s: PID file %s is held by controller %d, between two children\n", state, path,
               controller);
    else if (h.controller > 0 && h.child > 0)
        printf("%s: PID file %s is held by controller %d and its child %d\n", state, path,
               controller, child);
    else if (h.controller > 0)
        printf("%s: PID file %s is held by controller %d and a child that cannot be "
               "verified\n",
               state, path, controller);
    else {
        printf("Not running: no process holds PID file %s\n", path);
        return status_dead;
    }
    // The line belongs to the child that the text names.
    if (h.child > 0)
        if (std::string line = status_line_in(fd.get()); !line.empty())
            printf("Status: %s\n", line.c_str());
    return h.up ? status_running : h.not_ready ? status_not_ready : status_not_up;
}

int reload_pidf(const arg_data &args) {
    const char *path = args.pidf.c_str();
    watch follow;
    bool named = false;
    pidf_holders asked;
    delivery d = signal_holders(path, SIGHUP, false, follow, named, nullptr, &asked);
    // Ended before the signal reached it: nothing was reloaded.
    if (log_not_sent(d == delivery::gone ? delivery::unheld : d, path)) return -1;
    // A child newer than the one that ran when the signal went, whether the
    // old one has ended by then or hands over to it while it still runs:
    // the pid file's text names it and the controller has marked it up.
    const long long limit = args.wait > 0 ? wait_limit_ms(args.wait) : reload_wait_ms;
    const long long deadline = now_ms() + limit;
    pid_t fresh = 0;
    unique_fd fresh_fd;
    bool dropped = false;   // the mark of the service up went away meanwhile
    bool next_seen = false; // a hand-over's next child was seen starting
    for (;;) {
        pidf_holders h;
        if (read_pidf(args, h, false) < 0 || h.controller != asked.controller) {
            log_error("Service ended before it was up again (PID file %s)", path);
            return 1;
        }
        // A hand-over that failed: the old child serves on. The mark is
        // this reload's when it was not there when asked, or came after a
        // next child was seen.
        next_seen = next_seen || h.next;
        if (h.reload_failed && !h.next && (!asked.reload_failed || next_seen)) {
            log_error("Reload failed: the service runs on as before (PID file %s)", path);
            return 1;
        }
        const bool newer = h.child > 0 && h.child != asked.child;
        if (newer && h.up) return 0;
        // A text that names no child to verify (the service's own user may
        // rewrite the file): the mark alone tells, once the service that
        // was up when asked has dropped it and a child has set it again.
        dropped = dropped || !h.up;
        if (asked.up && dropped && h.up && h.child == 0) return 0;
        if (fresh_fd && has_ended(fresh_fd.get())) {
            log_error("Service process %d ended before it was up (PID file %s)",
                      static_cast<int>(fresh), path);
            return 1;
        }
        if (newer && h.child != fresh) {
            fresh = h.child;
            fresh_fd = open_pidfd(fresh);
            follow.follow(fresh); // its end wakes the pause
        }
        if (!follow.pause_until(deadline)) break;
    }
    log_error("Service not up again after %s s (PID file %s)", seconds_text(limit).c_str(), path);
    return 1;
}

int reopen_pidf(const arg_data &args) {
    const reopen_asking asking; // the answer is held back for the wait
    watch controller;
    bool named = false;
    pidf_holders asked;
    const char *path = args.pidf.c_str();
    delivery d =
        signal_holders(path, reopen_signal, false, controller, named, &asking.request, &asked);
    if (log_not_sent(d == delivery::gone ? delivery::unheld : d, path)) return -1;
    return asking.answered(asked.controller, controller.process) ? 0 : 1;
}
