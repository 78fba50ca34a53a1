#include "cache.h"

#include "acl.h"
#include "cache_key.h"
#include "debug.h"
#include "monotonic.h"
#include "signals.h"
#include "streams.h"
#include "unique_fd.h"
#include "vesk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace {

// The controller's own record of the archive, from the plan of a child to
// that child's end.
struct cache_state {
    archive_mode mode = archive_mode::none;
    std::string service;    // the start of the names of this service's archives in DIR
    std::string final_name; // the archive's name in DIR
    std::string train_name; // the run's private directory in DIR
    std::string archive;    // DIR/final_name, for messages
    uid_t uid = 0;          // the service's user, who writes in the run's directory
    gid_t gid = 0;          // and its group
    // With use: DIR/.lock, root's alone, holding the archive's use lock for
    // the child's life so that no cleaning removes the archive before the
    // VM has mapped it; and the archive's identity.
    unique_fd use_lock;
    dev_t dev = 0;
    ino_t ino = 0;
    // With train: the run's directory, locked for the run (nobody but root
    // can open it for reading, so nobody else can hold the lock), so that a
    // cleaning tells a directory whose controller is gone.
    unique_fd run_lock;
};

cache_state state;
cache_state other_state; // a hand-over's other child's

// Set once a training VM did not start or died before the service was up
// and its key could not be marked in DIR: this controller trains no more.
bool training_failed = false;

// What root copies from a training run at most: the largest archive of a
// big server is a few hundred MiB.
constexpr off_t archive_cap = off_t{1} << 30;

constexpr const char *archive_in_run = "archive";

std::string failed_name(const std::string &archive) {
    return "." + archive + ".failed";
}

// DIR as the controller may trust it: a directory of its own user, that
// nobody else may write to, reached by its path without a link at its end,
// along a way that only root and the controller's user can change (walked
// as an output file's is), so that nobody can put another directory in
// its place.
unique_fd open_cache_dir(const std::string &dir) {
    if (!fixed_way(dir.c_str(), "Refusing to use the class-data cache directory")) return {};
    unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        log_error("Cannot use the class-data cache directory %s (%m)", dir.c_str());
        return {};
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        log_error("Cannot use the class-data cache directory %s (%m)", dir.c_str());
        return {};
    }
    if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        log_error("Cannot use the class-data cache directory %s: not its owner's alone",
                  dir.c_str());
        return {};
    }
    return fd;
}

// Removes an entry of `dirfd` and, for a directory, all it holds, deepest
// first, without following a link (unlinkat never follows one, and each
// directory is opened with O_NOFOLLOW). What the service's user `uid` left
// in its training directory can be a tree of its own making; beyond 128
// levels (a descriptor each) it stays, and the failure is logged. Only a
// directory of that user's (the run's own is root's) on the run's file
// system is entered: the service's user can move into its training
// directory a directory of another user's that it may write, and what that
// one holds is its owner's, not for root to remove.
void remove_tree(int dirfd, const char *name, int depth, uid_t uid) {
    if (unlinkat(dirfd, name, 0) == 0) return;
    if (errno == ENOENT) return; // already the goal
    if (errno != EISDIR && errno != EPERM) {
        log_failure("unlinkat", "Cannot remove %s", name);
        return;
    }
    if (depth < 128) {
        unique_fd sub(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st, parent;
        const bool its = sub && fstat(sub.get(), &st) == 0 && fstat(dirfd, &parent) == 0 &&
                         st.st_dev == parent.st_dev && st.st_uid == (depth == 0 ? geteuid() : uid);
        // The user's own directory, as the user: whatever mode it left.
        if (its && depth > 0 && st.st_uid == geteuid() && (st.st_mode & 0700) != 0700)
            (void)fchmod(sub.get(), 0700); // failing, the listing below says why
        int dup_fd = its ? dup(sub.get()) : -1;
        DIR *d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
        if (d == nullptr && dup_fd >= 0) close(dup_fd); // never owned by a stream
        if (d != nullptr) {
            std::vector<std::string> names;
            while (struct dirent *e = readdir(d))
                if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
                    names.emplace_back(e->d_name);
            closedir(d); // read-only
            for (const std::string &n : names)
                remove_tree(sub.get(), n.c_str(), depth + 1, uid);
        }
    }
    if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        log_failure("unlinkat", "Cannot remove %s", name);
}

// Empties the run's directory `name` as the service's user: what that
// user made there, root may neither enter nor empty without
// CAP_DAC_OVERRIDE (which a unit's bounding set leaves out), while the user
// may always open its own again. Root lists the top (the user may only
// create and remove there); a process of its own, as fenced as the key's
// helper and given at most 2 s, removes each entry. What it leaves, root's
// removal after it names.
void empty_as_user(int dirfd, const std::string &name) {
    unique_fd run(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int dup_fd = run ? dup(run.get()) : -1;
    DIR *d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
    if (d == nullptr) {
        if (dup_fd >= 0) close(dup_fd); // never owned by a stream
        return;                         // gone, or root's removal names why
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
            names.emplace_back(e->d_name);
    closedir(d); // read-only
    if (names.empty()) return;
    pid_t pid = fork();
    if (pid < 0) {
        log_failure("fork", "Cannot empty the training directory %s as the service's user",
                    name.c_str());
        return;
    }
    if (pid == 0) {
        // The controller's descriptors but the directory's are none of
        // this process's; it never outlives the controller, and the
        // service's user can neither trace it nor read it through /proc.
        if (dup2(run.get(), 3) != 3) _exit(1);
        (void)close_range(4, ~0U,
                          0); // ENOSYS before 5.9: they stay, in a process that execs nothing
        if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 ||
            !fence_as_user(true, state.uid, state.gid).empty())
            _exit(1);
        for (const std::string &n : names)
            remove_tree(3, n.c_str(), 1, state.uid);
        _exit(0);
    }
    const long long until = now_ms() + 2000;
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && now_ms() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (r == 0) {
        log_error("Cannot empty the training directory %s as the service's user within 2 s",
                  name.c_str());
        (void)kill(pid, SIGKILL); // our own child, not yet reaped: its pid is still its own
        (void)waitpid(pid, &status, 0);
    }
}

// Removes a run's private directory and what the service's user left in it.
void remove_run_dir(int dirfd, const std::string &name) {
    if (state.uid != geteuid()) empty_as_user(dirfd, name);
    remove_tree(dirfd, name.c_str(), 0, state.uid);
}

// Whether entry `name` of `dirfd` is still the file `st` describes.
bool still(int dirfd, const char *name, const struct stat &st) {
    struct stat now;
    return fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino;
}

// Whether entry `name` of `dirfd` is a file of the controller's own that
// nobody else may write.
bool own_file(int dirfd, const char *name, struct stat &st) {
    return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == geteuid() && st.st_nlink == 1 && (st.st_mode & 022) == 0;
}

// Readable by the service's user and root alone, written by nobody: root's
// file with mode 0400, and for another user an ACL entry of its own (the
// group and the others get nothing).
bool share_with_service(int fd, uid_t uid) {
    if (fchmod(fd, 0400) != 0) return false;
    return uid == geteuid() || acl_owner_and_user(fd, acl_r, uid, acl_r);
}

// Copies what the file `from` holds into `to`, data extents only (a hole
// stays a hole), at most `room` bytes of data; `size` is the file's size
// as checked. False after the failure is logged.
bool copy_data(int from, int to, off_t size, off_t room, const std::string &shown) {
    char buf[1 << 16];
    off_t copied = 0;
    for (off_t at = 0; at < size;) {
        off_t data = lseek(from, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break; // nothing but a hole up to the end
        if (data < 0) {
            log_error("Cannot read the trained class-data archive (%m)");
            return false;
        }
        off_t hole = lseek(from, data, SEEK_HOLE);
        if (hole < 0) {
            log_error("Cannot read the trained class-data archive (%m)");
            return false;
        }
        hole = std::min(hole, size);
        for (at = data; at < hole;) {
            if (copied >= room) {
                log_error("Cannot create the class-data archive %s: what the VM left holds more "
                          "than the copy may take (%lld bytes)",
                          shown.c_str(), static_cast<long long>(room));
                return false;
            }
            const size_t want = static_cast<size_t>(std::min<off_t>(sizeof buf, hole - at));
            ssize_t n = pread(from, buf, want, at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                log_error("Cannot read the trained class-data archive (%m)");
                return false;
            }
            if (n == 0) {
                log_error("Cannot create the class-data archive %s: the file changed while it "
                          "was copied",
                          shown.c_str());
                return false;
            }
            for (ssize_t done = 0; done < n;) {
                ssize_t w = pwrite(to, buf + done, static_cast<size_t>(n - done), at + done);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    log_error("Cannot write the class-data archive %s (%m)", shown.c_str());
                    return false;
                }
                done += w;
            }
            at += n;
            copied += n;
        }
    }
    if (ftruncate(to, size) != 0) {
        log_error("Cannot write the class-data archive %s (%m)", shown.c_str());
        return false;
    }
    struct stat after;
    if (fstat(from, &after) != 0) {
        log_error("Cannot read the trained class-data archive (%m)");
        return false;
    }
    if (after.st_size != size) {
        log_error("Cannot create the class-data archive %s: the file changed while it was copied",
                  shown.c_str());
        return false;
    }
    return true;
}

// Copies the verified archive into a new file of the controller's own in
// DIR, readable by the service's user `uid` alone, and renames it into
// place, unless an archive of the same key is there already (another
// instance's, which a VM may be mapping right now). False after the
// failure is logged. The file may still change while it is copied (the
// service's user owns it): a copy that finds it of another size is refused.
bool install(int dirfd, int from, off_t size, off_t room, uid_t uid, const std::string &final_name,
             const std::string &dir) {
    std::string tmp = "." + final_name + ".new." + std::to_string(getpid());
    const std::string shown = dir + "/" + final_name;
    // Under DIR's lock no other installer is at work: a file of this name
    // is what one of this pid left when it was killed.
    if (unlinkat(dirfd, tmp.c_str(), 0) != 0 && errno != ENOENT)
        log_failure("unlinkat", "Cannot remove %s/%s", dir.c_str(), tmp.c_str());
    unique_fd to(
        openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
    if (!to) {
        log_error("Cannot write the class-data archive %s/%s (%m)", dir.c_str(), tmp.c_str());
        return false;
    }
    bool ok = share_with_service(to.get(), uid);
    if (!ok)
        log_error("Cannot give the class-data archive %s to the service's user alone (%m)",
                  shown.c_str());
    ok = ok && copy_data(from, to.get(), size, room, shown);
    if (ok && fsync(to.get()) != 0) {
        log_error("Cannot write the class-data archive %s (%m)", shown.c_str());
        ok = false;
    }
    if (ok && close(to.release()) != 0) {
        log_error("Cannot write the class-data archive %s (%m)", shown.c_str());
        ok = false;
    }
    bool placed = false;
    if (ok) {
        int r = renameat2(dirfd, tmp.c_str(), dirfd, final_name.c_str(), RENAME_NOREPLACE);
        // A file system without the flag: a plain rename, over an archive of
        // the same key if one came meanwhile.
        if (r != 0 && errno == EINVAL) r = renameat(dirfd, tmp.c_str(), dirfd, final_name.c_str());
        if (r == 0) {
            placed = true;
        } else if (errno == EEXIST) {
            log_debug("The class-data archive %s is in place already", shown.c_str());
        } else {
            log_error("Cannot write the class-data archive %s (%m)", shown.c_str());
            ok = false;
        }
    }
    if (!placed && unlinkat(dirfd, tmp.c_str(), 0) != 0 && errno != ENOENT)
        log_failure("unlinkat", "Cannot remove %s/%s", dir.c_str(), tmp.c_str());
    return ok;
}

// Removes entry `name` of DIR, logging a failure other than its absence.
void remove_entry(int dirfd, const std::string &dir, const std::string &name) {
    if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
        log_failure("unlinkat", "Cannot remove %s/%s", dir.c_str(), name.c_str());
}

// DIR/.lock, root's alone: opened, after the reason and `what` is skipped
// are logged, only as a file of the controller's own that nobody else may
// open.
unique_fd open_lock_file(int dirfd, const std::string &dir, const char *what) {
    unique_fd lock(openat(dirfd, ".lock",
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    struct stat st;
    if (!lock) {
        log_error("Cannot lock the class-data cache directory %s (%m): %s skipped", dir.c_str(),
                  what);
        return {};
    }
    if (fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_nlink != 1 || (st.st_mode & 077) != 0) {
        log_error("Cannot lock the class-data cache directory %s: %s/.lock is not the "
                  "controller's own file: %s skipped",
                  dir.c_str(), dir.c_str(), what);
        return {};
    }
    return lock;
}

// The use of an archive is a lock of one byte of DIR/.lock (open file
// description locks, apart from the whole file's flock of an install):
// shared while a child may map the archive, exclusive while a cleaning
// removes it. The byte is the archive's key's first 28 bits; two keys that
// share one only keep each other's archive a while longer. Without
// waiting; false when the other kind is held.
bool lock_use(int lock, const std::string &archive, short type) {
    const size_t dash = archive.find('-');
    const std::string bits = archive.substr(dash == std::string::npos ? 0 : dash + 1, 7);
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(strtoul(bits.c_str(), nullptr, 16)) + 1;
    fl.l_len = 1;
    return fcntl(lock, F_OFD_SETLK, &fl) == 0;
}

// Once a new archive is in place: removes the other archives of this
// service (those of older keys) and any that a previous release left
// readable by all, the marks of its keys that failed to
// train, the copies that killed installers left (DIR's lock, which every
// installer holds, is held here) and the training directories that no
// controller holds any more. An archive is removed only under an
// exclusive use lock, taken without waiting: a controller that starts a VM
// from it holds a shared one until that child has ended, and its archive
// is left for the next install. Those locks are in root's own DIR/.lock:
// nobody else can open it, so nobody else can keep an archive from being
// removed. A VM that has mapped an archive keeps it whatever happens to
// its name.
void clean_old(int dirfd, int lock, const std::string &dir) {
    int dup_fd = dup(dirfd);
    DIR *d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
    if (d == nullptr) {
        if (dup_fd >= 0) close(dup_fd); // never owned by a stream
        log_error("Cannot read the class-data cache directory %s (%m)", dir.c_str());
        return;
    }
    const std::string archive_start = state.service + "-";
    const std::string run_start = ".train-" + state.service + "-";
    const std::string hidden_start = "." + archive_start;
    std::vector<std::string> archives, runs, copies, marks;
    while (struct dirent *e = readdir(d)) {
        std::string_view n = e->d_name;
        if (n == state.final_name || n == state.train_name) continue;
        const bool archive = n.ends_with(".jsa") || n.ends_with(".aot");
        // An archive that every local user may read is a previous release's
        // (named by another hash, so never named to a VM again): it goes.
        struct stat st;
        const bool earlier = archive && n[0] != '.' &&
                             fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISREG(st.st_mode) && (st.st_mode & S_IROTH) != 0;
        if ((archive && n.starts_with(archive_start)) || earlier)
            archives.emplace_back(n);
        else if (n.starts_with(run_start))
            runs.emplace_back(n);
        else if (n.starts_with(hidden_start) && n.find(".new.") != std::string_view::npos)
            copies.emplace_back(n);
        else if (n.starts_with(hidden_start) && n.ends_with(".failed"))
            marks.emplace_back(n);
    }
    closedir(d); // read-only
    for (const std::string &n : copies) {
        remove_entry(dirfd, dir, n);
        log_debug("Unfinished copy %s/%s removed", dir.c_str(), n.c_str());
    }
    for (const std::string &n : runs) {
        unique_fd fd(openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!fd || fstat(fd.get(), &st) != 0) continue;        // gone meanwhile
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue; // its controller still trains
        if (still(dirfd, n.c_str(), st)) remove_run_dir(dirfd, n);
    }
    for (const std::string &n : archives) {
        if (!lock_use(lock, n, F_WRLCK)) continue; // in use: a later cleaning
        if (unlinkat(dirfd, n.c_str(), 0) != 0 && errno != ENOENT)
            log_failure("unlinkat", "Cannot remove the old class-data archive %s/%s", dir.c_str(),
                        n.c_str());
        else
            log_debug("Old class-data archive %s/%s removed", dir.c_str(), n.c_str());
        (void)lock_use(lock, n, F_UNLCK); // a lock of our own: cannot fail
    }
    // The marks of keys that failed to train, now old.
    for (const std::string &n : marks)
        if (n != failed_name(state.final_name)) remove_entry(dirfd, dir, n);
}

// DIR, locked for one install or removal at a time among the instances
// sharing it.
struct locked_dir {
    unique_fd dir;
    unique_fd lock; // DIR/.lock, locked exclusively
};

// How long a controller waits for another's install or removal: a copy of
// the largest archive takes about a second.
constexpr auto lock_wait = std::chrono::seconds(2);

// DIR locked through its file .lock, root's alone (no one else can open
// it, so no one else can hold its lock), never waiting more than
// lock_wait: a stop or restart goes on without what it would have done
// under the lock. No descriptors after the failure is logged with `what`
// (what is skipped).
locked_dir lock_cache_dir(const std::string &dir, const char *what) {
    locked_dir l;
    l.dir = open_cache_dir(dir);
    if (!l.dir) return {};
    l.lock = open_lock_file(l.dir.get(), dir, what);
    if (!l.lock) return {};
    const auto until = std::chrono::steady_clock::now() + lock_wait;
    while (flock(l.lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            log_failure("flock", "Cannot lock the class-data cache directory %s: %s skipped",
                        dir.c_str(), what);
            return {};
        }
        if (std::chrono::steady_clock::now() >= until) {
            log_error("Cannot lock the class-data cache directory %s: another controller held "
                      "its lock for 2 s; %s skipped",
                      dir.c_str(), what);
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return l;
}

// The archive DIR/NAME, if it is one the controller may name to a VM: its
// own regular file with one link, written by nobody. Held through a
// shared lock in DIR/.lock, which only root can open; true when it is
// to be used, false when it is absent or being removed, or after the
// reason is logged for anything else (the entry is then removed).
bool hold_archive(int dirfd, const std::string &dir, const std::string &name) {
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            // Judged at the next start; this one trains, and keeps what is there.
            log_error("Cannot look at the class-data archive %s/%s (%m)", dir.c_str(),
                      name.c_str());
        return false;
    }
    if (!own_file(dirfd, name.c_str(), st) || st.st_size == 0) {
        log_error("Removing the class-data archive %s/%s: not the controller's own file",
                  dir.c_str(), name.c_str());
        remove_entry(dirfd, dir, name);
        return false;
    }
    unique_fd lock = open_lock_file(dirfd, dir, "the use of the archive");
    if (!lock) return false;
    // Only another controller's cleaning holds the byte exclusively, and
    // only while it removes the name: then the name is gone, and this start
    // trains instead.
    bool shared = false;
    for (int tries = 0; tries < 10 && !shared; ++tries) {
        shared = lock_use(lock.get(), name, F_RDLCK);
        if (!shared && errno != EAGAIN && errno != EACCES) break;
        if (!shared) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!shared || !still(dirfd, name.c_str(), st)) return false;
    state.use_lock = std::move(lock);
    state.dev = st.st_dev;
    state.ino = st.st_ino;
    return true;
}

// Removes the archive that the last child was named, if the name still
// holds that file.
void remove_named(int dirfd, const std::string &dir) {
    struct stat st;
    st.st_dev = state.dev;
    st.st_ino = state.ino;
    if (still(dirfd, state.final_name.c_str(), st)) remove_entry(dirfd, dir, state.final_name);
}

// What the service's user left as the archive, verified on the descriptor
// that is then read: a regular file of that user with one link, of a size
// the copy may take. Reached without following a link, looked at through
// O_PATH (opening a FIFO or a device could wait or act), then opened
// through that very descriptor. None after the reason is logged; `size`
// its size, and `room` the data the copy may write.
unique_fd trained_archive(int run, uid_t uid, const std::string &dir, int dirfd, off_t &size,
                          off_t &room) {
    const std::string &name = state.final_name;
    unique_fd path(openat(run, archive_in_run, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!path) {
        log_error("Cannot create the class-data archive %s/%s: the VM wrote none (%m)", dir.c_str(),
                  name.c_str());
        return {};
    }
    if (fstat(path.get(), &st) != 0) {
        log_error("Cannot create the class-data archive %s/%s: cannot look at what the VM left "
                  "(%m)",
                  dir.c_str(), name.c_str());
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        log_error("Cannot create the class-data archive %s/%s: the service's user left a link "
                  "in its place",
                  dir.c_str(), name.c_str());
        return {};
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != uid || st.st_nlink != 1 || st.st_size == 0) {
        log_error("Cannot create the class-data archive %s/%s: what the VM left is not a "
                  "plain file of the service's user",
                  dir.c_str(), name.c_str());
        return {};
    }
    // Never more than half of what the file system has free for anyone
    // but root, so that the copy cannot fill it; what counts is the data
    // the file holds, not its size (a hole is copied as a hole).
    struct statvfs fs;
    room = archive_cap;
    if (fstatvfs(dirfd, &fs) == 0)
        room = std::min<off_t>(room, static_cast<off_t>(fs.f_bavail / 2 * fs.f_frsize));
    const off_t held = static_cast<off_t>(st.st_blocks) * 512;
    if (st.st_size > archive_cap || held > room) {
        log_error("Cannot create the class-data archive %s/%s: what the VM left (%lld bytes) is "
                  "larger than the copy may take (%lld bytes)",
                  dir.c_str(), name.c_str(), static_cast<long long>(std::max(st.st_size, held)),
                  static_cast<long long>(room));
        return {};
    }
    const std::string self = "/proc/self/fd/" + std::to_string(path.get());
    unique_fd fd(open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat again;
    if (!fd || fstat(fd.get(), &again) != 0 || again.st_dev != st.st_dev ||
        again.st_ino != st.st_ino) {
        log_error("Cannot create the class-data archive %s/%s: cannot open what the VM left "
                  "(%m)",
                  dir.c_str(), name.c_str());
        return {};
    }
    size = st.st_size;
    return fd;
}

// Starts a training run: a directory for this run alone, root's, locked by
// the controller for the run. Its service's user may create files in it
// and search it, but not list it (so it cannot open it to take its lock),
// and whatever it creates there root may read, through a default ACL entry
// of its own: no capability beyond root's ownership is needed for any of
// it (under a unit's bounding set, neither CAP_CHOWN nor
// CAP_DAC_OVERRIDE). The VM's options, or none after the reason is logged.
std::vector<std::string> start_training(int dirfd, const service_setup &setup,
                                        const std::string &key, bool aot, uid_t uid) {
    const std::string &dir = *setup.args.cache;
    // The pid alone does not tell one controller's run from another's:
    // controllers in other PID namespaces (containers sharing DIR, each
    // controller their process 1) have the same. A run's directory is only
    // ever removed by the controller that made it, or by a cleaning that
    // finds it unlocked.
    uint64_t salt = 0;
    if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt))
        salt = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    char unique[17];
    snprintf(unique, sizeof unique, "%016llx", static_cast<unsigned long long>(salt));
    state.train_name =
        ".train-" + state.service + "-" + key + "-" + std::to_string(getpid()) + "-" + unique;
    if (mkdirat(dirfd, state.train_name.c_str(), 0700) != 0) {
        log_error("Cannot make the training directory %s/%s (%m)", dir.c_str(),
                  state.train_name.c_str());
        state.train_name.clear();
        return {};
    }
    state.run_lock.reset(
        openat(dirfd, state.train_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Just made in a directory nobody else writes to: only a lack of
    // descriptors fails.
    bool ok = state.run_lock && flock(state.run_lock.get(), LOCK_EX | LOCK_NB) == 0;
    if (ok && uid != geteuid())
        ok = acl_owner_and_user(state.run_lock.get(), acl_r | acl_w | acl_x, uid, acl_w | acl_x) &&
             acl_default_owner_and_user(state.run_lock.get(), acl_r | acl_w | acl_x, geteuid(),
                                        acl_r | acl_x);
    if (!ok) {
        log_error("Cannot open the training directory %s/%s to the service's user (%m): running "
                  "without a class-data archive",
                  dir.c_str(), state.train_name.c_str());
        remove_run_dir(dirfd, state.train_name);
        state.train_name.clear();
        state.run_lock.reset();
        return {};
    }
    const std::string out = dir + "/" + state.train_name + "/" + archive_in_run;
    std::vector<std::string> opts{(aot ? "-XX:AOTCacheOutput=" : "-XX:ArchiveClassesAtExit=") +
                                  out};
    // As it writes the archive the VM warns of every class it leaves out
    // (hundreds for a server: classes of old class file versions, of
    // signed jars, ...), which read as failures in the error file. What
    // fails is named by vesk itself, and the VM's own errors still show.
    // An -Xlog of the command line's own stays alone.
    if (!vm_log_options(vm_option_words(setup.args)).empty())
        opts.push_back(aot ? "-Xlog:aot*=error,cds*=error:stderr:uptime,level,tags"
                           : "-Xlog:cds*=error:stderr:uptime,level,tags");
    log_debug("Training the class-data archive %s", state.archive.c_str());
    return opts;
}

// Whether the child ended because its VM could not be created or aborted
// while it was; one that crashed later, before the service was up, died by
// a signal.
bool vm_did_not_start(int status) {
    return WIFEXITED(status) &&
           (WEXITSTATUS(status) == exit_vm_failed || WEXITSTATUS(status) == exit_vm_aborted);
}

// A training run has ended with its VM's exit: its archive verified and put
// into place, or the failure named in the error file.
void install_trained(int dirfd, int lock, const service_setup &setup, uid_t uid) {
    const std::string &dir = *setup.args.cache;
    unique_fd run(
        openat(dirfd, state.train_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat rs, held;
    if (!run || fstat(run.get(), &rs) != 0 || fstat(state.run_lock.get(), &held) != 0) {
        log_error("Cannot create the class-data archive %s: cannot open the training directory "
                  "(%m)",
                  state.archive.c_str());
        return;
    }
    // The directory is root's: nobody but root can have put another in its
    // place.
    if (rs.st_dev != held.st_dev || rs.st_ino != held.st_ino) {
        log_error("Cannot create the class-data archive %s: the training directory is gone",
                  state.archive.c_str());
        return;
    }
    off_t size = 0, room = 0;
    unique_fd from = trained_archive(run.get(), uid, dir, dirfd, size, room);
    if (!from || !install(dirfd, from.get(), size, room, uid, state.final_name, dir)) return;
    log_debug("Class-data archive %s in place", state.archive.c_str());
    clean_old(dirfd, lock, dir);
}

// Marks the key of a training run that failed before the service was up,
// so that it is not trained again until the key changes.
void mark_failed(int dirfd, const std::string &dir) {
    const std::string name = failed_name(state.final_name);
    unique_fd fd(openat(dirfd, name.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd)
        log_error("Cannot mark the class-data archive %s/%s as failed to train (%m)", dir.c_str(),
                  state.final_name.c_str());
}

} // namespace

archive_outcome archive_outcome_of(archive_mode mode, int status, const child_reports &reports) {
    if (mode == archive_mode::none) return archive_outcome::none;
    if (mode == archive_mode::use && reports.archive_refused) return archive_outcome::refused;
    // The service's own System.exit with the code of a VM that did not start
    // (1, say, for a configuration it could not read) is a VM that started.
    if (!reports.up && reports.exit_call < 0 && vm_did_not_start(status))
        return archive_outcome::never_started;
    // No VM dies of SIGKILL by itself: that is the kernel's OOM killer, an
    // operator, or a hung child ended; nothing tells the archive's fault.
    if (!reports.up && WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)
        return archive_outcome::failed_to_start;
    if (mode == archive_mode::use) return archive_outcome::none;
    // The VM aborted as it wrote the archive: the child has said why, in
    // the VM's own words too.
    if (reports.archive_unwritten) return archive_outcome::none;
    // A service that failed to load or start (its own fault, said already)
    // trained nothing worth keeping; one that ran to its end did.
    if (!reports.up && !(WIFEXITED(status) && WEXITSTATUS(status) == exit_ok))
        return archive_outcome::none;
    return archive_outcome::installed;
}

archive_plan cache_before_child(const service_setup &setup) {
    state = {};
    const arg_data &args = setup.args;
    archive_plan plan;
    if (!args.cache || args.vers || args.chck) return plan;
    const int feature = feature_version(setup.jdk.path);
    if (feature < 13) {
        log_debug("No class-data archive for a JDK of feature version %d", feature);
        return plan;
    }
    const std::vector<std::string> words = vm_option_words(args);
    std::string_view share;
    for (const std::string &w : words)
        if (w.starts_with("-Xshare:")) share = w; // the last one counts
    if (share == "-Xshare:off") {
        log_debug("No class-data archive with -Xshare:off");
        return plan;
    }
    // An archive is code the VM runs: one trained by a user is only ever
    // named to the VMs of that user.
    const uid_t uid = args.user ? setup.uid : geteuid();
    // The service, as what stays when a package upgrade changes its key:
    // its user, the JDK's place, the VM, the class or jar it runs and the
    // words of its options and class path. Two instances that differ in
    // those never remove each other's archives.
    std::string service = "vesk service 1\n" + std::to_string(uid) + "\n" + setup.jdk.path + "\n" +
                          args.name.value_or("") + "\n" + args.clas.value_or("") + "\n" +
                          args.jar.value_or("") + "\n";
    for (const std::string &w : words)
        service += w + "\n";
    cache_key key = cache_key_as_user(key_source_of(args, setup.jdk, uid), service,
                                      args.user.has_value(), setup.uid, setup.gid, key_budget_ms);
    if (key.key.empty()) return plan; // why is logged
    unique_fd dirfd = open_cache_dir(*args.cache);
    if (!dirfd) return plan;
    const bool aot = feature >= 24;
    state.service = key.service;
    state.uid = uid;
    state.gid = args.user ? setup.gid : getegid();
    state.final_name = state.service + "-" + key.key + (aot ? ".aot" : ".jsa");
    const std::string &dir = *args.cache;
    state.archive = dir + "/" + state.final_name;
    plan.path = state.archive;
    if (hold_archive(dirfd.get(), dir, state.final_name)) {
        state.mode = plan.mode = archive_mode::use;
        plan.options.push_back((aot ? "-XX:AOTCache=" : "-XX:SharedArchiveFile=") + state.archive);
        plan.ino = state.ino;
        log_debug("Starting from the class-data archive %s", state.archive.c_str());
        return plan;
    }
    struct stat st;
    if (training_failed || own_file(dirfd.get(), failed_name(state.final_name).c_str(), st)) {
        log_debug("No class-data archive trained: a training run of this key ended before the "
                  "service was up");
        return {};
    }
    plan.options = start_training(dirfd.get(), setup, key.key, aot, uid);
    if (plan.options.empty()) return {};
    state.mode = plan.mode = archive_mode::train;
    return plan;
}

bool cache_after_child(const service_setup &setup, int status, const child_reports &reports) {
    const archive_outcome outcome = archive_outcome_of(state.mode, status, reports);
    const archive_mode mode = state.mode;
    const std::string &dir = setup.args.cache.value_or("");
    const uid_t uid = state.uid;
    // A stop on its way is carried out: the next start, whenever it comes,
    // does what this one would have.
    const bool again = !reports.requested && !stop_forwarded.load();
    bool start_again = false;
    state.use_lock.reset(); // the VM that mapped it has gone
    if (outcome != archive_outcome::none || mode == archive_mode::train) {
        locked_dir locked = lock_cache_dir(dir, "the archive's install or removal");
        const int dirfd = locked.dir.get();
        switch (dirfd < 0 ? archive_outcome::dir_unusable : outcome) {
        case archive_outcome::none:
            break;
        case archive_outcome::installed:
            install_trained(dirfd, locked.lock.get(), setup, uid);
            break;
        case archive_outcome::refused:
            log_error("Removing the class-data archive %s: the Java VM refused it; the next "
                      "start trains a new one",
                      state.archive.c_str());
            remove_named(dirfd, dir);
            break;
        case archive_outcome::failed_to_start:
        case archive_outcome::never_started:
            start_again = again;
            if (mode == archive_mode::use) {
                log_error("Removing the class-data archive %s: the Java VM that started from it "
                          "ended before the service was up%s",
                          state.archive.c_str(), start_again ? "; starting again without it" : "");
                remove_named(dirfd, dir);
                break;
            }
            // -cache never keeps a service from starting. Whether the
            // training is what the VM could not start or live with is not
            // known here (its own error says why): the start without it
            // tells, and this key is not trained again.
            if (outcome == archive_outcome::never_started)
                log_error("%s without a class-data archive: the Java VM did not start while it "
                          "trained one",
                          start_again ? "Starting again" : "Going on");
            else
                log_error("%s without a class-data archive: the Java VM was killed by signal %d "
                          "before the service was up while it trained one",
                          start_again ? "Starting again" : "Going on", WTERMSIG(status));
            mark_failed(dirfd, dir);
            training_failed = true;
            break;
        case archive_outcome::dir_unusable:
            // Nothing could be installed or removed; a training run that
            // failed is still not tried again by this controller.
            if (mode == archive_mode::train && (outcome == archive_outcome::failed_to_start ||
                                                outcome == archive_outcome::never_started)) {
                training_failed = true;
                start_again = again;
            }
            break;
        }
        if (mode == archive_mode::train && dirfd >= 0) remove_run_dir(dirfd, state.train_name);
    }
    state = {};
    return start_again;
}

void cache_in_child() {
    state.use_lock.reset();
    state.run_lock.reset();
    other_state.use_lock.reset();
    other_state.run_lock.reset();
}

void cache_swap_children() {
    std::swap(state, other_state);
}

void cache_check_mapped(const archive_plan &archive) {
    if (archive.mode != archive_mode::use) return;
    // The VM maps the archive's regions from the file: the kernel's list of
    // this process's mappings shows whether it took it. A VM that refused
    // it warned on standard output, or nowhere.
    unique_fd maps(open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
    if (!maps) return; // no /proc: nothing is known, nothing is claimed
    std::string text;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(maps.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return; // as without /proc
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    // The device a mapping shows is its file system's, which is not always
    // the one stat gives for the file (btrfs gives each subvolume a device
    // of its own, overlayfs its own for the files it merges): the inode and
    // the file's name, which holds its key, tell the archive.
    const std::string_view name =
        std::string_view(archive.path).substr(archive.path.rfind('/') + 1);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        unsigned long long inode = 0;
        int path_at = 0;
        const std::string line = text.substr(at, end - at);
        if (sscanf(line.c_str(), "%*s %*s %*s %*s %llu %n", &inode, &path_at) == 1 && path_at > 0 &&
            inode == archive.ino) {
            std::string_view path = std::string_view(line).substr(static_cast<size_t>(path_at));
            // A name removed since the VM mapped it (a cleaning) shows so.
            if (path.ends_with(" (deleted)")) path.remove_suffix(10);
            if (path.substr(path.rfind('/') + 1) == name) return;
        }
        at = end + 1;
    }
    log_error("The Java VM refused the class-data archive %s", archive.path.c_str());
    report_archive_refused();
}
