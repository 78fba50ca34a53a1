#include "cache.h"

#include "debug.h"
#include "java.h"
#include "unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

namespace {

enum class cache_mode { none, use, train };

struct cache_state {
    cache_mode mode = cache_mode::none;
    std::string final_name; // the archive's name in DIR
    std::string train_name; // the run's private directory in DIR
    std::vector<std::string> opts;
};

cache_state state;

constexpr const char *archive_in_run = "archive";

std::string identity(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return path + " absent\n";
    char buf[256];
    snprintf(buf, sizeof buf, " %llu %llu %llu %lld.%09ld %lld.%09ld %o\n",
             static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
             static_cast<unsigned long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
             st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec,
             static_cast<unsigned>(st.st_mode));
    return path + buf;
}

// A class path entry "dir/*" stands for the jars in dir, as the VM expands it.
std::string entry_identity(const std::string &entry) {
    if (entry != "*" && !(entry.size() >= 2 && entry.compare(entry.size() - 2, 2, "/*") == 0))
        return identity(entry);
    std::string dir = entry.size() == 1 ? "." : entry.substr(0, entry.size() - 2);
    std::string text = identity(dir);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return text;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        std::string_view n = e->d_name;
        if (n.size() > 4 && (n.ends_with(".jar") || n.ends_with(".JAR"))) names.emplace_back(n);
    }
    closedir(d); // read-only: nothing is lost when closing fails
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        text += identity(dir + "/" + n);
    return text;
}

std::string hex_hash(const std::string &text) {
    uint64_t h = 14695981039346656037ULL, g = 0x9e3779b97f4a7c15ULL;
    for (unsigned char c : text) {
        h = (h ^ c) * 1099511628211ULL;
        g = (g ^ c) * 0x100000001b3ULL + 0x51ed27;
        g ^= g >> 29;
    }
    char buf[40];
    snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(h),
             static_cast<unsigned long long>(g));
    return buf;
}

int jdk_feature(const home_data &jdk) {
    return feature_version(jdk.path);
}

// DIR as the controller may trust it: a directory of its own user, that
// nobody else may write to, reached by its path without a link at its end.
unique_fd open_cache_dir(const std::string &dir) {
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

// Removes a run's private directory and what the service's user left in
// it (entries only, no links followed: unlinkat never follows one).
void remove_run_dir(int dirfd, const std::string &name) {
    unique_fd run(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (run) {
        int dup_fd = dup(run.get());
        DIR *d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
        if (d == nullptr && dup_fd >= 0) close(dup_fd); // never owned by a stream
        if (d != nullptr) {
            std::vector<std::string> names;
            while (struct dirent *e = readdir(d))
                if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
                    names.emplace_back(e->d_name);
            closedir(d); // read-only
            for (const std::string &n : names)
                if (unlinkat(run.get(), n.c_str(), 0) != 0)
                    log_failure("unlinkat", "Cannot remove %s/%s", name.c_str(), n.c_str());
        }
    }
    if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        log_failure("unlinkat", "Cannot remove the training directory %s", name.c_str());
}

// Copies the verified archive into a new file of the controller's own in
// DIR and renames it into place. False after the failure is logged.
bool install(int dirfd, int from, const std::string &final_name, const std::string &dir) {
    std::string tmp = "." + final_name + ".new." + std::to_string(getpid());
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
    while (ok) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            log_error("Cannot read the trained class-data archive (%m)");
            ok = false;
            break;
        }
        if (n == 0) break;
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
        if (!ok) break;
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
    if (ok && renameat(dirfd, tmp.c_str(), dirfd, final_name.c_str()) != 0) {
        log_error("Cannot write the class-data archive %s/%s (%m)", dir.c_str(),
                  final_name.c_str());
        ok = false;
    }
    if (!ok && unlinkat(dirfd, tmp.c_str(), 0) != 0 && errno != ENOENT)
        log_failure("unlinkat", "Cannot remove %s/%s", dir.c_str(), tmp.c_str());
    return ok;
}

} // namespace

std::string cache_key_text(const arg_data &args, const home_data &jdk) {
    if (args.jar) {
        log_error("Cannot key a class-data archive for -jar %s: running without one",
                  args.jar->c_str());
        return {};
    }
    std::string text = "vesk class-data key 1\n";
    text += "feature " + std::to_string(jdk_feature(jdk)) + "\n";
    text += identity(jdk.path + "/release");
    for (const home_jvm &jvm : jdk.jvms)
        text += identity(jvm.libr);
    if (args.name) text += "jvm " + *args.name + "\n";
    text += identity(loader_origin());
    std::string class_path = ".";
    for (const std::string &w : vm_option_words(args)) {
        text += "option " + w + "\n";
        if (w.rfind("-Djava.class.path=", 0) == 0) class_path = w.substr(18);
    }
    if (args.clas) text += "class " + *args.clas + "\n";
    for (size_t at = 0;;) {
        size_t end = class_path.find(':', at);
        std::string entry = class_path.substr(at, end == std::string::npos ? end : end - at);
        if (entry.empty()) entry = ".";
        // The VM archives classes of jars only, and refuses to write an
        // archive at all (ending with an error) for a class path with a
        // directory that holds anything.
        struct stat st;
        if (!entry.ends_with("*") && stat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            log_error("Cannot keep a class-data archive with the directory %s on the class "
                      "path: running without one",
                      entry.c_str());
            return {};
        }
        text += entry_identity(entry);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return text;
}

const std::vector<std::string> &cache_vm_options() {
    return state.opts;
}

void cache_before_child(const service_setup &setup) {
    state = {};
    const arg_data &args = setup.args;
    if (!args.cache || args.vers || args.chck) return;
    const int feature = jdk_feature(setup.jdk);
    if (feature < 13) {
        log_debug("No class-data archive for a JDK of feature version %d", feature);
        return;
    }
    std::string text = cache_key_text(args, setup.jdk);
    if (text.empty()) return;
    unique_fd dirfd = open_cache_dir(*args.cache);
    if (!dirfd) return;
    const bool aot = feature >= 24;
    const std::string key = hex_hash(text);
    state.final_name = key + (aot ? ".aot" : ".jsa");
    const std::string dir = *args.cache;
    struct stat st;
    if (fstatat(dirfd.get(), state.final_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
            (st.st_mode & 022) == 0 && st.st_size > 0) {
            const std::string path = dir + "/" + state.final_name;
            state.mode = cache_mode::use;
            state.opts.push_back((aot ? "-XX:AOTCache=" : "-XX:SharedArchiveFile=") + path);
            log_debug("Starting from the class-data archive %s", path.c_str());
            return;
        }
        log_error("Removing the class-data archive %s/%s: not the controller's own file",
                  dir.c_str(), state.final_name.c_str());
        if (unlinkat(dirfd.get(), state.final_name.c_str(), 0) != 0)
            log_failure("unlinkat", "Cannot remove %s/%s", dir.c_str(), state.final_name.c_str());
    }
    // Training: a directory for this run alone, the service's user's.
    state.train_name = ".train-" + key + "-" + std::to_string(getpid());
    remove_run_dir(dirfd.get(), state.train_name); // a previous controller of this pid's
    if (mkdirat(dirfd.get(), state.train_name.c_str(), 0700) != 0) {
        log_error("Cannot make the training directory %s/%s (%m)", dir.c_str(),
                  state.train_name.c_str());
        state.train_name.clear();
        return;
    }
    const uid_t uid = args.user ? setup.uid : geteuid();
    const gid_t gid = args.user ? setup.gid : getegid();
    if (fchownat(dirfd.get(), state.train_name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
        log_error("Cannot give the training directory %s/%s to the service (%m)", dir.c_str(),
                  state.train_name.c_str());
        remove_run_dir(dirfd.get(), state.train_name);
        state.train_name.clear();
        return;
    }
    const std::string out = dir + "/" + state.train_name + "/" + archive_in_run;
    state.mode = cache_mode::train;
    state.opts.push_back((aot ? "-XX:AOTCacheOutput=" : "-XX:ArchiveClassesAtExit=") + out);
    log_debug("Training the class-data archive %s/%s", dir.c_str(), state.final_name.c_str());
}

void cache_after_child(const service_setup &setup) {
    if (state.mode != cache_mode::train) return;
    const arg_data &args = setup.args;
    const std::string dir = *args.cache;
    unique_fd dirfd = open_cache_dir(dir);
    if (!dirfd) return;
    // One install at a time among the instances sharing DIR.
    while (flock(dirfd.get(), LOCK_EX) != 0)
        if (errno != EINTR) {
            log_failure("flock", "Cannot lock the class-data cache directory %s", dir.c_str());
            break;
        }
    const uid_t uid = args.user ? setup.uid : geteuid();
    bool installed = false;
    unique_fd run(openat(dirfd.get(), state.train_name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat rs;
    if (run && fstat(run.get(), &rs) == 0 && rs.st_uid == uid && (rs.st_mode & 077) == 0) {
        unique_fd from(openat(run.get(), archive_in_run,
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st;
        if (!from && errno == ELOOP) {
            log_error("Cannot create the class-data archive %s/%s: the service's user left a "
                      "link in its place",
                      dir.c_str(), state.final_name.c_str());
        } else if (!from) {
            log_error("Cannot create the class-data archive %s/%s: the VM wrote none (%m)",
                      dir.c_str(), state.final_name.c_str());
        } else if (fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid ||
                   st.st_nlink != 1 || st.st_size == 0) {
            log_error("Cannot create the class-data archive %s/%s: what the VM left is not a "
                      "plain file of the service's user",
                      dir.c_str(), state.final_name.c_str());
        } else {
            installed = install(dirfd.get(), from.get(), state.final_name, dir);
        }
    } else {
        log_error("Cannot create the class-data archive %s/%s: the training directory was "
                  "changed",
                  dir.c_str(), state.final_name.c_str());
    }
    if (installed)
        log_debug("Class-data archive %s/%s in place", dir.c_str(), state.final_name.c_str());
    remove_run_dir(dirfd.get(), state.train_name);
    state = {};
}
