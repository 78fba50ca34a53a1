#include "pidfile.h"

#include "debug.h"
#include "leading_int.h"
#include "monotonic.h"
#include "streams.h"
#include "unique_fd.h"
#include "vesk.h"
#include "watch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The locked bytes: the child's claim and the controller's lock.
constexpr off_t child_byte = 0;
constexpr off_t controller_byte = 1;
constexpr off_t up_byte = 2; // the child's read lock while its service is up

// How long a controller waits for another one that holds the file to end.
constexpr long long controller_wait_ms = 2000;

// The controller's only descriptors of the file are controller_fd and
// claim_fd: closing any other one in the controller would drop its record
// lock.
unique_fd child_fd;      // in the child: the claim, read-only, for its life
unique_fd controller_fd; // in the controller: read-write, its lock, for its life
unique_fd claim_fd;      // in the controller: read-only, for its children's claims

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

// The child's mark that its service is up: an open-file-description lock
// on the claim's description, so that it ends with the claim.
bool set_up_lock(int fd, short type) {
    struct flock lock = byte_lock(up_byte, type);
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether a description other than `fd`'s marks the service up. A look that
// fails says no: a health probe fails closed.
bool up_held(int fd) {
    struct flock lock = byte_lock(up_byte, F_WRLCK);
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// The holder of the controller's lock, or 0 when none does. A holder in
// another PID namespace is reported as 0 by the kernel: it is not ours to
// signal, and counts as none for readers (a claim still fails on its lock).
pid_t controller_holder(int fd) {
    struct flock lock = byte_lock(controller_byte, F_WRLCK);
    if (fcntl(fd, F_GETLK, &lock) < 0 || lock.l_type == F_UNLCK) return 0;
    return lock.l_pid > 0 ? lock.l_pid : 0;
}

// Whether a description other than `fd`'s holds the claim. A look that
// fails counts as held by a process we cannot see: readers fail closed.
bool claim_held(int fd) {
    struct flock lock = byte_lock(child_byte, F_WRLCK);
    return fcntl(fd, F_OFD_GETLK, &lock) < 0 || lock.l_type != F_UNLCK;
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

// Replaces the text by `pid` and a newline. An empty file (a new one) is
// not truncated first: on ext4 a truncation to nothing makes the close
// that follows start the file's writeback, a disk write on every start.
bool write_pid(int fd, pid_t pid) {
    char text[24];
    int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(pid));
    struct stat st;
    return fstat(fd, &st) == 0 && (st.st_size == 0 || ftruncate(fd, 0) == 0) &&
           pwrite(fd, text, static_cast<size_t>(len), 0) == len;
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

// A pidfd on `pid` (Linux 5.3 and later): it names that process and no
// other, whatever takes its pid later.
unique_fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return unique_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    errno = ENOSYS;
    return unique_fd();
#endif
}

// Whether the process of `pidfd` has ended; a failed look counts as ended.
bool has_ended(int pidfd) {
    struct pollfd p = {pidfd, POLLIN, 0};
    return poll(&p, 1, 0) != 0;
}

bool send_through(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    return syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
#else
    (void)pidfd;
    (void)sig;
    errno = ENOSYS;
    return false;
#endif
}

// Whether a line of /proc/<pid>/fdinfo/<fd> is an open-file-description
// lock on the claim's byte of `file`, as the kernel writes it:
// "lock:\t1: OFDLCK ADVISORY  READ  -1 fe:00:10953092 0 0".
bool claim_line(const char *line, const struct stat &file) {
    char kind[16], end[24];
    unsigned major_no, minor_no;
    unsigned long long ino;
    long long start;
    if (sscanf(line, "lock: %*d: %15s %*s %*s %*d %x:%x:%llu %lld %23s", kind, &major_no, &minor_no,
               &ino, &start, end) != 6)
        return false;
    return strcmp(kind, "OFDLCK") == 0 && major_no == major(file.st_dev) &&
           minor_no == minor(file.st_dev) && ino == file.st_ino && start <= child_byte &&
           (strcmp(end, "EOF") == 0 || atoll(end) >= child_byte);
}

// Whether the description behind /proc/<pid>/fdinfo/<name> holds the claim.
// Only the kernel's lines about the descriptor are read; the file itself is
// never touched (it could be anything the service opened).
bool fdinfo_lists_claim(const std::string &path, const struct stat &file) {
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
        if (claim_line(line, file)) return true;
        line = next;
    }
    return false;
}

// Whether process `pid` has a descriptor whose description holds the claim
// on `file`. False when its descriptors cannot be looked at (another user's
// process, no /proc): what cannot be seen is not verified.
bool holds_claim(pid_t pid, const struct stat &file) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo/";
    DIR *entries = opendir(dir.c_str());
    if (entries == nullptr) return false;
    bool found = false;
    // The end of the list and a failed read both end the search.
    while (struct dirent *entry = readdir(entries)) {
        if (entry->d_name[0] == '.') continue;
        if ((found = fdinfo_lists_claim(dir + entry->d_name, file))) break;
    }
    closedir(entries); // a listing only: nothing to lose
    return found;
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

// Whether `candidate` is the child whose claim is held: it has a descriptor
// of the claim itself, or (when the service has closed that) it is the
// child of the controller, which holds the claim for its child until it has
// reaped it.
bool is_claimant(pid_t candidate, pid_t controller, const struct stat &file) {
    if (holds_claim(candidate, file)) return true;
    return controller > 0 && parent_of(candidate) == controller && holds_claim(controller, file);
}

// The pidfds of the verified holders, for signals.
struct holder_pidfds {
    unique_fd controller, child;
};

// What the locks on the open pid file `fd` say; with `pidfds`, the verified
// holders' pidfds. Each pidfd is opened on the candidate first and the
// facts are checked afterwards, so that it names the process that held the
// lock when it was looked at: the controller still holds its lock after the
// open, the child's candidate (the text's pid) is the claimant and had not
// ended when that was seen.
void look(int fd, pidf_holders &holders, holder_pidfds *pidfds) {
    holders = {};
    if (pid_t controller = controller_holder(fd)) {
        holders.controller = controller;
        unique_fd pidfd = open_pidfd(controller);
        if (pidfds != nullptr && pidfd && controller_holder(fd) == controller)
            pidfds->controller = std::move(pidfd);
    }
    holders.claimed = claim_held(fd);
    if (!holders.claimed) return;
    holders.up = up_held(fd);
    char text[pid_text_size + 1];
    read_pid_text(fd, text);
    int candidate = pid_in(text);
    struct stat file;
    if (candidate <= 0 || candidate == holders.controller || fstat(fd, &file) < 0) return;
    unique_fd pidfd = open_pidfd(candidate);
    if (!pidfd || !is_claimant(candidate, holders.controller, file) || has_ended(pidfd.get()))
        return;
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

// What became of a signal to the pid file's holders.
enum class delivery {
    sent,    // to the process the watch now follows
    gone,    // each holder seen had ended before the signal reached it
    missing, // no pid file
    unheld,  // a pid file that no process holds
    failed,  // after an error line
};

// Sends `sig` to the controller that holds the pid file, or, with
// `to_child`, to the verified child when no controller holds the file or
// the controller refuses the signal (another user's: the service's user may
// signal the child). Only through a verified pidfd: a holder that cannot be
// verified, or one that ended meanwhile, is never signalled by its number.
delivery signal_holders(const char *path, int sig, bool to_child, watch &follow) {
    bool seen = false;
    for (int attempt = 0; attempt < 10; ++attempt) {
        unique_fd fd = open_pidf(path, O_RDONLY);
        if (!fd) {
            if (errno == ENOENT) return seen ? delivery::gone : delivery::missing;
            log_look_failure(path);
            return delivery::failed;
        }
        pidf_holders holders;
        holder_pidfds pidfds;
        look(fd.get(), holders, &pidfds);
        if (holders.controller <= 0 && !holders.claimed)
            return seen ? delivery::gone : delivery::unheld;
        seen = true;
        if (pidfds.controller) {
            if (send_through(pidfds.controller.get(), sig)) {
                follow.process = std::move(pidfds.controller);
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
        } else if (holders.controller > 0) {
            log_error("Cannot send signal %d to process %d (%s)", sig,
                      static_cast<int>(holders.controller), "no pidfd names it");
            return delivery::failed;
        } else if (!to_child) {
            log_error("Cannot send signal %d: no controller holds PID file %s", sig, path);
            return delivery::failed;
        }
        if (!pidfds.child) {
            log_error("Cannot look at PID file %s (%s)", path, "its holder cannot be verified");
            return delivery::failed;
        }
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
    if (trace) log_debug("get_pidf: %d in %s", fd.get(), args.pidf.c_str());
    if (!fd) return -2;
    look(fd.get(), holders, nullptr);
    if (trace) {
        // The number the text gives, which scripts read; nothing read (an
        // empty file, a failed read) gives none. The locks tell who runs.
        char text[pid_text_size + 1];
        if (read_pid_text(fd.get(), text) > 0) log_debug("get_pidf: pid %d", leading_int(text));
        log_debug("get_pidf: held by child %d, controller %d", static_cast<int>(holders.child),
                  static_cast<int>(holders.controller));
    }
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
        unique_fd fd = open_pidf(path, O_RDONLY);
        if (!fd) return 0;
        pidf_holders holders;
        look(fd.get(), holders, nullptr);
        if (holders.claimed) log_still_running(path, holders);
        return 0;
    }
    // The controller's read-write descriptor, inherited: the service keeps
    // none. Closing it drops no lock of the controller's (a record lock
    // belongs to the process that set it), and this process holds none.
    controller_fd.reset();
    // The controller's read-only description, which it releases once it
    // has reaped this child; none for a claimant without a controller.
    unique_fd inherited = std::move(claim_fd);
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Under a controller, only the file it holds is locked and written:
        // a path whose directory was swapped for another (by a user who may
        // write to its parent) leads elsewhere, and nothing is created or
        // written there.
        unique_fd fd = open_pidf(path, inherited ? O_RDWR : O_RDWR | O_CREAT);
        if (inherited && (fd ? !same_inode(inherited.get(), fd.get()) : errno == ENOENT)) {
            log_error("Cannot lock PID file %s (%s)", path, "it was replaced");
            return -1;
        }
        if (!fd) {
            log_failure("open", "Cannot open PID file %s, PID is %d", path, own);
            return -1;
        }
        if (!set_claim_lock(fd.get(), F_WRLCK)) {
            if (!conflict(errno)) {
                log_error("Cannot lock PID file %s (%m)", path);
                return -1;
            }
            pidf_holders holders;
            look(fd.get(), holders, nullptr);
            if (!holders.claimed) continue; // released meanwhile
            log_still_running(path, holders);
            return exit_running;
        }
        if (!same_file(fd.get(), path)) continue; // removed meanwhile: claim the file there now
        // Another instance's controller, between two of its children.
        pid_t other = controller_holder(fd.get());
        if (other > 0 && other != getppid()) {
            log_error("Still running according to PID file %s, PID is %d", path,
                      static_cast<int>(other));
            return exit_running;
        }
        if (!write_pid(fd.get(), own)) {
            log_failure("write", "Cannot write PID file %s, PID is %d", path, own);
            return -1;
        }
        unique_fd held = inherited ? std::move(inherited) : open_pidf(path, O_RDONLY);
        if (!held || !same_inode(held.get(), fd.get())) {
            log_error("Cannot lock PID file %s (%s)", path, "it was replaced");
            return -1;
        }
        // Down to a read lock, which the read-only description then shares;
        // from the close on, that one alone holds the claim.
        if (!set_claim_lock(fd.get(), F_RDLCK) || !set_claim_lock(held.get(), F_RDLCK)) {
            log_error("Cannot lock PID file %s (%m)", path);
            return -1;
        }
        fd.reset();
        child_fd = std::move(held);
        return 0;
    }
    log_error("Cannot lock PID file %s (%s)", path, "it keeps changing");
    return -1;
}

int hold_pidf(const arg_data &args) {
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
        if (!fd) {
            log_failure("open", "Cannot open PID file %s, PID is %d", path,
                        static_cast<int>(getpid()));
            return exit_pidfile;
        }
        if (set_controller_lock(fd.get(), F_WRLCK)) {
            if (claim_held(fd.get())) {
                // The child of a controller that died holds it: that
                // instance still runs.
                pidf_holders holders;
                look(fd.get(), holders, nullptr);
                log_still_running(path, holders);
                return exit_running;
            }
            unique_fd claim = open_pidf(path, O_RDONLY);
            if (claim && same_file(fd.get(), path) && same_inode(claim.get(), fd.get())) {
                controller_fd = std::move(fd);
                claim_fd = std::move(claim);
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
    if (read_pidf(args, holders, false) < 0 || holders.controller <= 0) holders.controller = other;
    log_still_running(path, holders);
    return exit_running;
}

void release_claim() {
    // Unlocking through any descriptor of the description ends the lock,
    // whatever copies of it the service passed on.
    if (claim_fd &&
        !(set_up_lock(claim_fd.get(), F_UNLCK) && set_claim_lock(claim_fd.get(), F_UNLCK)))
        log_debug("Cannot release the claim on the PID file (%m)");
}

void mark_up(bool up) {
    // The child through its descriptor of the claim, the controller through
    // its own of the same description. Without the mark -status says the
    // service is not up: a failure only makes a health probe fail.
    const unique_fd &claim = child_fd ? child_fd : claim_fd;
    if (claim && !set_up_lock(claim.get(), up ? F_RDLCK : F_UNLCK))
        log_debug("Cannot mark the service %s in the PID file (%m)", up ? "up" : "down");
}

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
}

int stop_child(const arg_data &args) {
    const char *path = args.pidf.c_str();
    // The controller, when there is one: it stops the service whatever it is
    // doing (running, stopping for a reload, pausing between two children)
    // and starts no child after it.
    watch target;
    delivery d = signal_holders(path, SIGTERM, true, target);
    if (log_not_sent(d, path)) return -1;
    // Until no process holds the file: the target's end wakes the watch at
    // once.
    const long long deadline = now_ms() + 60000;
    pidf_holders holders;
    for (;;) {
        if (read_pidf(args, holders, false) < 0 || (!holders.claimed && holders.controller <= 0)) {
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
              static_cast<int>(holders.controller > 0 ? holders.controller : holders.child));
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
    int controller = static_cast<int>(h.controller), child = static_cast<int>(h.child);
    // Running with the service up, or running but not up: starting,
    // stopping, or between two children.
    const char *state = h.claimed && h.up ? "Running" : "Running, not up";
    if (h.controller > 0 && !h.claimed)
        printf("%s: PID file %s is held by controller %d, between two children\n", state, path,
               controller);
    else if (h.controller > 0 && h.child > 0)
        printf("%s: PID file %s is held by controller %d and its child %d\n", state, path,
               controller, child);
    else if (h.controller > 0)
        printf("%s: PID file %s is held by controller %d and a child that cannot be "
               "verified\n",
               state, path, controller);
    else if (h.child > 0)
        printf("%s: PID file %s is held by process %d, whose controller has gone\n", state, path,
               child);
    else if (h.claimed)
        printf("%s: PID file %s is held by a process that cannot be verified\n", state, path);
    else {
        printf("Not running: no process holds PID file %s\n", path);
        return status_dead;
    }
    return h.up ? status_running : status_not_up;
}

int reload_pidf(const arg_data &args) {
    watch unused;
    delivery d = signal_holders(args.pidf.c_str(), SIGHUP, false, unused);
    // Ended before the signal reached it: nothing was reloaded.
    return log_not_sent(d == delivery::gone ? delivery::unheld : d, args.pidf.c_str()) ? -1 : 0;
}
