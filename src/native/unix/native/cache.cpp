#include "cache.h"

#include "cache_key.h"
#include "debug.h"
#include "java.h"
#include "readiness.h"
#include "signals.h"
#include "streams.h"
#include "unique_fd.h"
#include "vesk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

namespace {

enum class cache_mode { none, use, train };

struct cache_state {
    cache_mode mode = cache_mode::none;
    std::string service;    // the start of the names of this service's archives in DIR
    std::string final_name; // the archive's name in DIR
    std::string train_name; // the run's private directory in DIR
    std::string archive;    // DIR/final_name, for the child's messages
    std::vector<std::string> opts;
    // With use: the archive named to the VM, held with a shared lock for
    // the child's life so that no cleaning removes it before the VM has
    // mapped it, and its identity, which the child finds mapped or not.
    unique_fd held;
    dev_t dev = 0;
    ino_t ino = 0;
    // With train: the run's directory, locked for the run, so that a
    // cleaning tells a directory whose controller is gone.
    unique_fd run_lock;
    // With train: the VM never started, so no archive is to be expected of
    // it; its own error says why.
    bool vm_never_started = false;
};

cache_state state;

// What root copies from a training run at most: the largest archive of a
// big server is a few hundred MiB.
constexpr off_t archive_cap = off_t{1} << 30;

constexpr const char *archive_in_run = "archive";

int jdk_feature(const home_data &jdk) {
    return feature_version(jdk.path);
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
    if (fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        log_error("Cannot use the class-data cache directory %s: not its owner's alone",
                  dir.c_str());
        return {};
    }
    return fd;
}

// Removes an entry of `dirfd` and, for a directory, all it holds, deepest
// first, without following a link (unlinkat never follows one, and each
// directory is opened with O_NOFOLLOW). What the service's user left in its
// training directory can be a tree of its own making; beyond 128 levels
// (a descriptor each) it stays, and the failure is logged.
void remove_tree(int dirfd, const char *name, int depth) {
    if (unlinkat(dirfd, name, 0) == 0) return;
    if (errno == ENOENT) return; // already the goal
    if (errno != EISDIR && errno != EPERM) {
        log_failure("unlinkat", "Cannot remove %s", name);
        return;
    }
    if (depth < 128) {
        unique_fd sub(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        int dup_fd = sub ? dup(sub.get()) : -1;
        DIR *d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
        if (d == nullptr && dup_fd >= 0) close(dup_fd); // never owned by a stream
        if (d != nullptr) {
            std::vector<std::string> names;
            while (struct dirent *e = readdir(d))
                if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
                    names.emplace_back(e->d_name);
            closedir(d); // read-only
            for (const std::string &n : names)
                remove_tree(sub.get(), n.c_str(), depth + 1);
        }
    }
    if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        log_failure("unlinkat", "Cannot remove %s", name);
}

// Removes a run's private directory and what the service's user left in it.
void remove_run_dir(int dirfd, const std::string &name) {
    remove_tree(dirfd, name.c_str(), 0);
}

// Copies `size` bytes of the verified archive into a new file of the
// controller's own in DIR and renames it into place, unless an archive of
// the same key is there already (another instance's, which a VM may be
// mapping right now). False after the failure is logged. The file may still
// change while it is copied (the service's user owns it): a copy that finds
// more or fewer bytes than were checked is refused.
bool install(int dirfd, int from, off_t size, const std::string &final_name,
             const std::string &dir) {
    std::string tmp = "." + final_name + ".new." + std::to_string(getpid());
    // Under DIR's lock no other installer is at work: a file of this name
    // is what one of this pid left when it was killed.
    if (unlinkat(dirfd, tmp.c_str(), 0) != 0 && errno != ENOENT)
        log_failure("unlinkat", "Cannot remove %s/%s", dir.c_str(), tmp.c_str());
    unique_fd to(
        openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
    if (!to) {
        log_error("Cannot write the class-data archive %s/%s (%m)", dir.c_str(), tmp.c_str());
        return false;
    }
    // Readable by the service's user whatever the umask; written by nobody.
    bool ok = fchmod(to.get(), 0444) == 0;
    if (!ok)
        log_failure("fchmod", "Cannot write the class-data archive %s/%s", dir.c_str(),
                    tmp.c_str());
    char buf[1 << 16];
    off_t left = size;
    while (ok) {
        // One byte past the checked size tells a file that grew.
        ssize_t n = read(from, buf, static_cast<size_t>(std::min<off_t>(sizeof buf, left + 1)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            log_error("Cannot read the trained class-data archive (%m)");
            ok = false;
            break;
        }
        if (n == 0 && left == 0) break;
        if (n == 0 || n > left) {
            log_error("Cannot create the class-data archive %s/%s: the file changed while it "
                      "was copied",
                      dir.c_str(), final_name.c_str());
            ok = false;
            break;
        }
        left -= n;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to.get(), buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                log_error("Cannot write the class-data archive %s/%s (%m)", dir.c_str(),
                          final_name.c_str());
                ok = false;
                break;
            }
            done += w;
        }
    }
    if (ok && fsync(to.get()) != 0) {
        log_error("Cannot write the class-data archive %s/%s (%m)", dir.c_str(),
                  final_name.c_str());
        ok = false;
    }
    if (ok && close(to.release()) != 0) {
        log_error("Cannot write the class-data archive %s/%s (%m)", dir.c_str(),
                  final_name.c_str());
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
            log_debug("The class-data archive %s/%s is in place already", dir.c_str(),
                      final_name.c_str());
        } else {
            log_error("Cannot write the class-data archive %s/%s (%m)", dir.c_str(),
                      final_name.c_str());
            ok = false;
        }
    }
    if (!placed && unlinkat(dirfd, tmp.c_str(), 0) != 0 && errno != ENOENT)
        log_failure("unlinkat", "Cannot remove %s/%s", dir.c_str(), tmp.c_str());
    return ok;
}

// Whether entry `name` of `dirfd` is still the file `st` describes.
bool still(int dirfd, const char *name, const struct stat &st) {
    struct stat now;
    return fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino;
}

// Once a new archive is in place: removes the other archives of this
// service (those of older keys), the copies that killed installers left
// (DIR's lock, which every installer holds, is held here) and the training
// directories that no controller holds any more. An archive is removed only under an exclusive
// lock taken without waiting: a controller that starts a VM from it holds a
// shared one until that child has ended, and its archive is left for the
// next install. A VM that has mapped an archive keeps it whatever happens
// to its name.
void clean_old(int dirfd, const std::string &dir) {
    int dup_fd = dup(dirfd);
    DIR *d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
    if (d == nullptr) {
        if (dup_fd >= 0) close(dup_fd); // never owned by a stream
        log_error("Cannot read the class-data cache directory %s (%m)", dir.c_str());
        return;
    }
    std::vector<std::string> names;
    const std::string archive_start = state.service + "-";
    const std::string run_start = ".train-" + state.service + "-";
    const std::string copy_start = "." + archive_start;
    std::vector<std::string> copies;
    while (struct dirent *e = readdir(d)) {
        std::string_view n = e->d_name;
        if (n == state.final_name) continue;
        if ((n.starts_with(archive_start) && (n.ends_with(".jsa") || n.ends_with(".aot"))) ||
            n.starts_with(run_start))
            names.emplace_back(n);
        else if (n.starts_with(copy_start) && n.find(".new.") != std::string_view::npos)
            copies.emplace_back(n);
    }
    closedir(d); // read-only
    for (const std::string &n : copies) {
        if (unlinkat(dirfd, n.c_str(), 0) != 0 && errno != ENOENT)
            log_failure("unlinkat", "Cannot remove %s/%s", dir.c_str(), n.c_str());
        else
            log_debug("Unfinished copy %s/%s removed", dir.c_str(), n.c_str());
    }
    for (const std::string &n : names) {
        if (n == state.train_name) continue;
        const bool run = n[0] == '.';
        unique_fd fd(openat(dirfd, n.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                (run ? O_DIRECTORY : 0)));
        struct stat st;
        if (!fd || fstat(fd.get(), &st) != 0) continue; // gone meanwhile, or not ours to judge
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue; // in use: a later cleaning
        if (!still(dirfd, n.c_str(), st)) continue;
        if (run) {
            remove_run_dir(dirfd, n);
        } else if (unlinkat(dirfd, n.c_str(), 0) != 0) {
            log_failure("unlinkat", "Cannot remove the old class-data archive %s/%s", dir.c_str(),
                        n.c_str());
        } else {
            log_debug("Old class-data archive %s/%s removed", dir.c_str(), n.c_str());
        }
    }
}

} // namespace

const std::vector<std::string> &cache_vm_options() {
    return state.opts;
}

namespace {

// The archive DIR/name, if it is one the controller may name to a VM: its
// own regular file with one link, written by nobody else. Opened and held
// with a shared lock; none when it is absent, after the reason is logged
// for anything else (the entry is then removed).
unique_fd hold_archive(int dirfd, const std::string &dir, const std::string &name) {
    unique_fd fd(
        openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd && errno == ENOENT) return {};
    if (!fd && errno != ELOOP) {
        // Judged at the next start; this one trains, and keeps what is there.
        log_error("Cannot open the class-data archive %s/%s (%m)", dir.c_str(), name.c_str());
        return {};
    }
    struct stat st;
    if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        st.st_nlink == 1 && (st.st_mode & 022) == 0 && st.st_size > 0) {
        // A cleaning of another instance's holds the exclusive lock only
        // while it removes the name: then the name is gone, and this start
        // trains instead. Anyone who can read the file can lock it, though:
        // a lock that stays is someone else's, and the archive is used
        // without the shared one (a cleaning that finds it unlocked may
        // then remove the name before the VM maps it; that VM starts
        // without it, says so, and the next start trains).
        bool shared = false;
        for (int tries = 0; tries < 10 && !shared; ++tries) {
            shared = flock(fd.get(), LOCK_SH | LOCK_NB) == 0;
            if (!shared && errno != EWOULDBLOCK) break;
            if (!shared) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!still(dirfd, name.c_str(), st)) return {};
        if (!shared)
            log_error("The class-data archive %s/%s is locked by another process: starting "
                      "from it without holding it",
                      dir.c_str(), name.c_str());
        state.dev = st.st_dev;
        state.ino = st.st_ino;
        return fd;
    }
    log_error("Removing the class-data archive %s/%s: not the controller's own file", dir.c_str(),
              name.c_str());
    if (unlinkat(dirfd, name.c_str(), 0) != 0)
        log_failure("unlinkat", "Cannot remove %s/%s", dir.c_str(), name.c_str());
    return {};
}

// Removes the archive that the last child was named, if the name still
// holds that file.
void remove_named(int dirfd, const std::string &dir) {
    struct stat st;
    st.st_dev = state.dev;
    st.st_ino = state.ino;
    if (still(dirfd, state.final_name.c_str(), st) &&
        unlinkat(dirfd, state.final_name.c_str(), 0) != 0 && errno != ENOENT)
        log_failure("unlinkat", "Cannot remove %s/%s", dir.c_str(), state.final_name.c_str());
}

// What the service's user left as the archive, verified on the descriptor
// that is then read: a regular file of that user with one link, of a size
// the copy may take. Reached without following a link, looked at through
// O_PATH (opening a FIFO or a device could wait or act), then opened
// through that very descriptor. None after the reason is logged.
unique_fd trained_archive(int run, uid_t uid, const std::string &dir, int dirfd, off_t &size) {
    const std::string &name = state.final_name;
    unique_fd path(openat(run, archive_in_run, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!path && state.vm_never_started) {
        log_debug("No class-data archive %s/%s: the VM did not start", dir.c_str(), name.c_str());
        return {};
    }
    if (!path) {
        log_error("Cannot create the class-data archive %s/%s: the VM wrote none (%m)", dir.c_str(),
                  name.c_str());
        return {};
    }
    if (fstat(path.get(), &st) != 0 || S_ISLNK(st.st_mode)) {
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
    // but root, so that the copy cannot fill it.
    struct statvfs fs;
    off_t room = archive_cap;
    if (fstatvfs(dirfd, &fs) == 0)
        room = std::min<off_t>(room, static_cast<off_t>(fs.f_bavail / 2 * fs.f_frsize));
    if (st.st_size > room) {
        log_error("Cannot create the class-data archive %s/%s: what the VM left (%lld bytes) is "
                  "larger than the copy may take (%lld bytes)",
                  dir.c_str(), name.c_str(), static_cast<long long>(st.st_size),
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

// Starts a training run: a directory for this run alone, the service's
// user's, locked by the controller for the run.
void start_training(int dirfd, const service_setup &setup, const std::string &key, bool aot) {
    const std::string &dir = *setup.args.cache;
    state.train_name = ".train-" + state.service + "-" + key + "-" + std::to_string(getpid());
    remove_run_dir(dirfd, state.train_name); // a previous controller of this pid's
    if (mkdirat(dirfd, state.train_name.c_str(), 0700) != 0) {
        log_error("Cannot make the training directory %s/%s (%m)", dir.c_str(),
                  state.train_name.c_str());
        state.train_name.clear();
        return;
    }
    state.run_lock.reset(
        openat(dirfd, state.train_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Just made in a directory nobody else writes to: only a lack of
    // descriptors fails, and then the run trains with nothing to clean it
    // but this controller.
    if (state.run_lock && flock(state.run_lock.get(), LOCK_EX | LOCK_NB) != 0)
        log_failure("flock", "Cannot lock the training directory %s/%s", dir.c_str(),
                    state.train_name.c_str());
    const uid_t uid = setup.args.user ? setup.uid : geteuid();
    const gid_t gid = setup.args.user ? setup.gid : getegid();
    if (fchownat(dirfd, state.train_name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
        log_error("Cannot give the training directory %s/%s to the service (%m)", dir.c_str(),
                  state.train_name.c_str());
        remove_run_dir(dirfd, state.train_name);
        state.train_name.clear();
        state.run_lock.reset();
        return;
    }
    const std::string out = dir + "/" + state.train_name + "/" + archive_in_run;
    state.mode = cache_mode::train;
    state.opts.push_back((aot ? "-XX:AOTCacheOutput=" : "-XX:ArchiveClassesAtExit=") + out);
    // As it writes the archive the VM warns of every class it leaves out
    // (hundreds for a server: classes of old class file versions, of
    // signed jars, ...), which read as failures in the error file. What
    // fails is named by vesk itself, and the VM's own errors still show.
    // An -Xlog of the command line's own stays alone.
    if (!vm_log_options(vm_option_words(setup.args)).empty())
        state.opts.push_back(aot ? "-Xlog:aot*=error,cds*=error:stderr:uptime,level,tags"
                                 : "-Xlog:cds*=error:stderr:uptime,level,tags");
    log_debug("Training the class-data archive %s", state.archive.c_str());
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
    l.lock.reset(openat(l.dir.get(), ".lock",
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    struct stat st;
    if (!l.lock) {
        log_error("Cannot lock the class-data cache directory %s (%m): %s skipped", dir.c_str(),
                  what);
        return {};
    }
    if (fstat(l.lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_nlink != 1 || (st.st_mode & 077) != 0) {
        log_error("Cannot lock the class-data cache directory %s: %s/.lock is not the "
                  "controller's own file: %s skipped",
                  dir.c_str(), dir.c_str(), what);
        return {};
    }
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

// Whether the child ended because its VM could not be created or aborted
// before the service had started.
bool vm_did_not_start(int status) {
    return WIFEXITED(status) &&
           (WEXITSTATUS(status) == exit_vm_failed || WEXITSTATUS(status) == exit_vm_aborted);
}

// Set once a VM did not start with the option that trains an archive (an
// option of the command line's that rules out the archive, -Xshare:off or
// another): this controller trains no more.
bool training_refused = false;

// A training run has ended: its archive verified and put into place, or
// the failure named in the error file.
void finish_training(const service_setup &setup, const child_reports &reports) {
    const std::string &dir = *setup.args.cache;
    locked_dir locked = lock_cache_dir(dir, "the install of the archive trained");
    if (!locked.dir) {
        state.run_lock.reset(); // the directory is left for a later cleaning
        return;
    }
    const unique_fd &dirfd = locked.dir;
    const uid_t uid = setup.args.user ? setup.uid : geteuid();
    bool installed = false;
    unique_fd run(openat(dirfd.get(), state.train_name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat rs;
    if (reports.archive_unwritten) {
        // The child has said why, in the VM's own words too.
        log_debug("No class-data archive installed: the VM aborted as it wrote it");
    } else if (run && fstat(run.get(), &rs) == 0 && rs.st_uid == uid && (rs.st_mode & 077) == 0) {
        off_t size = 0;
        if (unique_fd from = trained_archive(run.get(), uid, dir, dirfd.get(), size))
            installed = install(dirfd.get(), from.get(), size, state.final_name, dir);
    } else {
        log_error("Cannot create the class-data archive %s: the training directory was "
                  "changed",
                  state.archive.c_str());
    }
    remove_run_dir(dirfd.get(), state.train_name);
    state.run_lock.reset();
    if (!installed) return;
    log_debug("Class-data archive %s in place", state.archive.c_str());
    clean_old(dirfd.get(), dir);
}

// A child that started from the archive has ended. True when its start
// failed in a way the archive can cause, now that the archive is removed.
bool finish_use(const service_setup &setup, int status, const child_reports &reports) {
    const std::string &dir = *setup.args.cache;
    const bool failed_start = !reports.up && !reports.archive_refused &&
                              (WIFSIGNALED(status) || vm_did_not_start(status));
    // A stop on its way is carried out: the next start, whenever it comes,
    // trains.
    const bool again = failed_start && !reports.requested && !stop_forwarded.load();
    state.held.reset(); // the VM that mapped it has gone
    if (reports.archive_refused || failed_start) {
        locked_dir locked = lock_cache_dir(dir, "the removal of the archive");
        if (!locked.dir) return false;
        const unique_fd &dirfd = locked.dir;
        if (reports.archive_refused)
            log_error("Removing the class-data archive %s: the Java VM refused it; the next "
                      "start trains a new one",
                      state.archive.c_str());
        else
            log_error("Removing the class-data archive %s: the Java VM that started from it "
                      "ended before the service was up%s",
                      state.archive.c_str(), again ? "; starting again without it" : "");
        remove_named(dirfd.get(), dir);
        return again;
    }
    return false;
}

} // namespace

void cache_before_child(const service_setup &setup) {
    state = {};
    const arg_data &args = setup.args;
    if (!args.cache || args.vers || args.chck) return;
    const int feature = jdk_feature(setup.jdk);
    if (feature < 13) {
        log_debug("No class-data archive for a JDK of feature version %d", feature);
        return;
    }
    const std::vector<std::string> words = vm_option_words(args);
    std::string_view share;
    for (const std::string &w : words)
        if (w.starts_with("-Xshare:")) share = w; // the last one counts
    if (share == "-Xshare:off") {
        log_debug("No class-data archive with -Xshare:off");
        return;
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
    const cache_key keyed =
        cache_key_as_user(key_source_of(args, setup.jdk, uid), service, args.user.has_value(),
                          setup.uid, setup.gid, key_budget_ms);
    if (keyed.key.empty()) return; // the reason logged
    unique_fd dirfd = open_cache_dir(*args.cache);
    if (!dirfd) return;
    const bool aot = feature >= 24;
    const std::string &key = keyed.key;
    state.service = keyed.service;
    state.final_name = state.service + "-" + key + (aot ? ".aot" : ".jsa");
    const std::string &dir = *args.cache;
    state.archive = dir + "/" + state.final_name;
    if ((state.held = hold_archive(dirfd.get(), dir, state.final_name))) {
        state.mode = cache_mode::use;
        state.opts.push_back((aot ? "-XX:AOTCache=" : "-XX:SharedArchiveFile=") + state.archive);
        log_debug("Starting from the class-data archive %s", state.archive.c_str());
        return;
    }
    if (training_refused) {
        log_debug("No class-data archive trained: the Java VM did not start with the option");
        return;
    }
    start_training(dirfd.get(), setup, key, aot);
}

bool cache_after_child(const service_setup &setup, int status, const child_reports &reports) {
    bool again = false;
    if (state.mode == cache_mode::train) {
        state.vm_never_started = !reports.up && vm_did_not_start(status);
        finish_training(setup, reports);
        // -cache never keeps a service from starting. Whether the training
        // option is what the VM could not start with is not known here (its
        // own error says why it did not): the start without it tells.
        if (state.vm_never_started && !reports.requested && !stop_forwarded.load()) {
            log_error("Starting again without a class-data archive: the Java VM did not start "
                      "while it trained one");
            training_refused = true;
            again = true;
        }
    }
    if (state.mode == cache_mode::use) again = finish_use(setup, status, reports);
    state = {};
    return again;
}

void cache_in_child() {
    state.held.reset();
    state.run_lock.reset();
}

bool cache_trains() {
    return state.mode == cache_mode::train;
}

const char *cache_archive_name() {
    return state.archive.c_str();
}

void cache_check_mapped() {
    if (state.mode != cache_mode::use) return;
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
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        unsigned major_no = 0, minor_no = 0;
        unsigned long long inode = 0;
        const std::string line = text.substr(at, end - at);
        if (sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &major_no, &minor_no, &inode) == 3 &&
            inode == state.ino && major_no == major(state.dev) && minor_no == minor(state.dev))
            return;
        at = end + 1;
    }
    log_error("The Java VM refused the class-data archive %s", state.archive.c_str());
    report_archive_refused();
}
