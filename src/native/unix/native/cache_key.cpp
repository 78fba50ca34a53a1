#include "cache_key.h"

#include "debug.h"
#include "dso.h"
#include "manifest.h"
#include "monotonic.h"
#include "privilege.h"
#include "signals.h"
#include "unique_fd.h"
#include "vm_plan.h"
#include "wait_for.h"
#include "watchdog.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

namespace {

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return n < 0 ? std::string() : std::string(buf, std::min<size_t>(n, sizeof buf - 1));
}

// ---------------------------------------------------------------------------
// The files, looked at before anything is opened

// A path looked at without opening what it leads to: an O_PATH descriptor
// (links followed: /usr/share/java is made of them) and its fstat.
struct looked {
    unique_fd fd;
    struct stat st = {};
    int error = 0; // why there is no descriptor
};

looked look(const std::string &path) {
    looked l;
    l.fd.reset(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!l.fd) {
        l.error = errno;
    } else if (fstat(l.fd.get(), &l.st) != 0) {
        l.error = errno;
        l.fd.reset();
    }
    return l;
}

// What `l` looked at, opened for reading through its own descriptor, so
// that what is read is what was looked at, and checked to be that file
// still. Only ever called for a regular file or a directory: a FIFO, a
// socket or a device is never opened (that could wait, release a writer
// blocked on a FIFO, or act). None, with `error` set, when it cannot be.
unique_fd open_looked(const looked &l, int flags, int &error) {
    const std::string self = "/proc/self/fd/" + std::to_string(l.fd.get());
    unique_fd fd(open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
    struct stat again;
    if (!fd || fstat(fd.get(), &again) != 0) {
        error = errno;
        return {};
    }
    if (again.st_dev != l.st.st_dev || again.st_ino != l.st.st_ino) {
        error = ESTALE;
        return {};
    }
    return fd;
}

// Whether opening failed for a lack of rights only: then the VM, which runs
// as the same user, cannot read the file either.
bool denied(int error) {
    return error == EACCES || error == EPERM;
}

// A path as one word of the key's text: spaces, backslashes and control
// characters escaped, so that no path can read as another line or field.
std::string quoted(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        if (c > ' ' && c != '\\' && c != 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

const char *type_of(mode_t mode) {
    return S_ISREG(mode)    ? "file"
           : S_ISDIR(mode)  ? "directory"
           : S_ISLNK(mode)  ? "link"
           : S_ISFIFO(mode) ? "fifo"
           : S_ISSOCK(mode) ? "socket"
           : S_ISCHR(mode)  ? "character-device"
           : S_ISBLK(mode)  ? "block-device"
                            : "other";
}

// The identity line of `path`: what it is (type, device, inode, the
// device it stands for, size, mtime, ctime, mode), or that it is absent or
// out of reach.
std::string identity(const std::string &path, const looked &l) {
    std::string line = quoted(path);
    if (!l.fd) {
        if (l.error == ENOENT || l.error == ENOTDIR) return line + " absent\n";
        return line + " unreachable " + std::to_string(l.error) + "\n";
    }
    const struct stat &st = l.st;
    char buf[320];
    snprintf(buf, sizeof buf, " %s %llu %llu %llu %llu %lld.%09ld %lld.%09ld %o\n",
             type_of(st.st_mode), static_cast<unsigned long long>(st.st_dev),
             static_cast<unsigned long long>(st.st_ino),
             static_cast<unsigned long long>(st.st_rdev),
             static_cast<unsigned long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
             static_cast<long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
             static_cast<long>(st.st_ctim.tv_nsec), static_cast<unsigned>(st.st_mode));
    return line + buf;
}

// The line that says a file could not be read (so its manifest is not in
// the key): the VM, with the same rights, cannot read it either.
std::string unreadable(const std::string &path, int error) {
    return quoted(path) + " unreadable " + std::to_string(error) + "\n";
}

bool is_jar_name(std::string_view n) {
    return n.size() > 4 && (n.ends_with(".jar") || n.ends_with(".JAR"));
}

bool is_wildcard(const std::string &entry) {
    return entry == "*" || entry.ends_with("/*");
}

// The entries of a path list, an empty one the working directory.
std::vector<std::string> split_path(const std::string &list) {
    std::vector<std::string> entries;
    for (size_t at = 0;;) {
        size_t end = list.find(':', at);
        std::string entry = list.substr(at, end == std::string::npos ? end : end - at);
        entries.push_back(entry.empty() ? "." : entry);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return entries;
}

// The option's name when it makes the VM read classes or options that the
// key cannot follow, or use an archive of its own: the archive would hold
// classes whose source the key does not cover, or clash with the command
// line's.
std::optional<std::string_view> unkeyable_option(std::string_view word) {
    for (std::string_view start :
         {"--patch-module", "-Xbootclasspath:", "-Xbootclasspath/p:", "-XX:VMOptionsFile=",
          "-XX:Flags=", "-XX:SharedArchiveFile=", "-XX:ArchiveClassesAtExit=",
          "-XX:+AutoCreateSharedArchive", "-XX:AOTCache=", "-XX:AOTCacheOutput=", "-XX:AOTMode=",
          "-XX:AOTConfiguration=", "-XX:+RecordDynamicDumpInfo", "-Xshare:dump"})
        if (word.starts_with(start))
            return start.ends_with('=') ? start.substr(0, start.size() - 1) : start;
    return std::nullopt;
}

// The directory of an entry, against which its manifest's relative paths
// are read.
std::string directory_of(const std::string &entry) {
    const size_t slash = entry.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : entry.substr(0, slash);
}

// ---------------------------------------------------------------------------
// The walk over what the key covers

struct key_walk {
    long long deadline = 0;
    long long budget = 0; // what there was at the start, for the refusal
    key_text out;
    // The class path as the application class loader follows it, each path
    // once; and the files whose manifests have been read, each once however
    // it is reached (a Class-Path cycle ends there).
    std::vector<std::string> entries;
    std::unordered_set<std::string> listed;
    std::set<std::pair<dev_t, ino_t>> read;
    size_t again = 0; // names that reached a file read before

    bool refuse(std::string why) {
        if (out.refusal.empty()) out.refusal = std::move(why);
        return false;
    }
    bool in_time() {
        if (now_ms() < deadline) return true;
        out.late = true;
        return refuse(key_late_refusal(budget));
    }
    // False after the refusal for a class path too long.
    bool add(std::string path) {
        if (listed.contains(path)) return true;
        if (entries.size() == key_max_entries)
            return refuse(format("Cannot key a class-data archive for a class path of more than "
                                 "%zu jars: running without one",
                                 key_max_entries));
        listed.insert(path);
        entries.push_back(std::move(path));
        return true;
    }
};

// The names in the directory `l` looked at (but "." and ".."), sorted;
// none, with `error` set, when it cannot be read or the time is up.
std::optional<std::vector<std::string>> names_in(key_walk &w, const looked &l, int &error) {
    unique_fd fd = open_looked(l, O_DIRECTORY, error);
    if (!fd) return std::nullopt;
    DIR *d = fdopendir(fd.get());
    if (d == nullptr) {
        error = errno;
        return std::nullopt;
    }
    (void)fd.release(); // the stream owns it now
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (e == nullptr) break;
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        if (names.size() % 1024 == 0 && !w.in_time()) break;
    }
    error = errno;
    closedir(d); // read-only: nothing is lost when closing fails
    if (error != 0 || !w.out.refusal.empty()) return std::nullopt;
    std::sort(names.begin(), names.end());
    return names;
}

// A class path entry "dir/*": the jars in dir, as the VM expands it. The
// directory's identity tells a jar added or removed.
bool walk_wildcard(key_walk &w, const std::string &entry) {
    const std::string dir = entry.size() == 1   ? "."
                            : entry.size() == 2 ? "/"
                                                : entry.substr(0, entry.size() - 2);
    looked l = look(dir);
    w.out.text += identity(dir, l);
    if (!l.fd || !S_ISDIR(l.st.st_mode)) return true;
    int error = 0;
    std::optional<std::vector<std::string>> names = names_in(w, l, error);
    if (!w.out.refusal.empty()) return false;
    if (!names) {
        w.out.text += unreadable(dir, error);
        return true;
    }
    const std::string start = dir == "/" ? "/" : dir + "/";
    for (const std::string &n : *names)
        if (is_jar_name(n) && !w.add(start + n)) return false;
    return true;
}

// A jar's paths of the manifest attribute `attribute`, into `paths`; false
// after the refusal. A jar that cannot be read for a lack of rights counts
// with no manifest (the VM as the same user cannot read it either), and
// says so in the key.
bool manifest_paths(key_walk &w, const std::string &entry, const looked &l,
                    std::string_view attribute, std::vector<std::string> &paths) {
    int error = 0;
    unique_fd jar = open_looked(l, 0, error);
    if (!jar && denied(error)) {
        w.out.text += unreadable(entry, error);
        return true;
    }
    if (!jar)
        return w.refuse(format("Cannot open %s for a class-data archive (%s): running without one",
                               entry.c_str(), strerror(error)));
    std::optional<std::vector<std::string>> more =
        manifest_class_path(jar.get(), directory_of(entry), attribute);
    if (!more)
        return w.refuse(format("Cannot read the manifest of %s for a class-data archive: running "
                               "without one",
                               entry.c_str()));
    paths = std::move(*more);
    return true;
}

// An entry of the boot class path (`modules` false) or of a module path: a
// jar, or for a module path a directory of jars. False after the refusal
// for what the key cannot follow: a directory of classes (an exploded
// module, a boot class path directory).
bool walk_path_entry(key_walk &w, const std::string &entry, bool modules) {
    looked l = look(entry);
    if (!l.fd || !S_ISDIR(l.st.st_mode)) {
        w.out.text += identity(entry, l);
        return true;
    }
    if (modules) {
        int error = 0;
        std::optional<std::vector<std::string>> names = names_in(w, l, error);
        if (!w.out.refusal.empty()) return false;
        if (names && std::all_of(names->begin(), names->end(), is_jar_name)) {
            w.out.text += identity(entry, l);
            for (const std::string &n : *names) {
                const std::string jar = entry + "/" + n;
                w.out.text += identity(jar, look(jar));
            }
            return true;
        }
    }
    return w.refuse(format("Cannot keep a class-data archive with the directory %s of classes: "
                           "running without one",
                           entry.c_str()));
}

// An agent's jar: its Boot-Class-Path (jars of the boot loader, keyed as
// those of -Xbootclasspath/a); the jar itself joins the class path.
bool walk_agent(key_walk &w, const std::string &agent) {
    looked l = look(agent);
    if (l.fd && S_ISREG(l.st.st_mode)) {
        std::vector<std::string> boot;
        if (!manifest_paths(w, agent, l, "boot-class-path", boot)) return false;
        for (const std::string &b : boot)
            if (!walk_path_entry(w, b, false)) return false;
    }
    return w.add(agent);
}

// The class path, and the jars that a jar's manifest's Class-Path names
// (that of -jar, or of any other jar), and theirs in turn, as the
// application class loader follows them: the archive would hold the
// classes of a jar replaced there.
bool walk_class_path(key_walk &w) {
    for (size_t i = 0; i < w.entries.size(); ++i) {
        if (!w.in_time()) return false;
        const std::string entry = w.entries[i]; // a copy: the list grows below
        if (is_wildcard(entry)) {
            if (!walk_wildcard(w, entry)) return false;
            continue;
        }
        looked l = look(entry);
        // The VM archives classes of jars only, and refuses to write an
        // archive at all (ending with an error) for a class path with a
        // directory that holds anything.
        if (l.fd && S_ISDIR(l.st.st_mode))
            return w.refuse(format("Cannot keep a class-data archive with the directory %s on the "
                                   "class path: running without one",
                                   entry.c_str()));
        w.out.text += identity(entry, l);
        // Absent, or no file: its identity says so. A file reached before
        // (by another name, or through a cycle) has had its manifest read.
        if (!l.fd || !S_ISREG(l.st.st_mode)) continue;
        if (!w.read.insert({l.st.st_dev, l.st.st_ino}).second) {
            // The key reads it once, but a training VM opens the jar again
            // for every name (JDK 25: about 90 ms each, before the VM
            // exists and while no stop reaches it).
            if (++w.again > key_max_repeats)
                return w.refuse(format("Cannot keep a class-data archive with a class path that "
                                       "reaches one file more than %zu times (%s): running "
                                       "without one",
                                       key_max_repeats, entry.c_str()));
            continue;
        }
        std::vector<std::string> more;
        if (!manifest_paths(w, entry, l, "class-path", more)) return false;
        for (std::string &m : more)
            if (!w.add(std::move(m))) return false;
    }
    return true;
}

// What the command line names: the options, and the jars that options
// other than the class path name (the VM loads classes from them, and the
// archive holds those classes). Where vesk cannot tell what an option makes
// the VM read, it keeps no archive.
bool walk_options(key_walk &w, const key_source &src) {
    std::string class_path = ".";
    for (const std::string &word : src.words) {
        w.out.text += "option " + quoted(word) + "\n";
        if (word.starts_with("-Djava.class.path=")) class_path = word.substr(18);
    }
    if (src.clas) w.out.text += "class " + quoted(*src.clas) + "\n";
    if (src.jar) w.out.text += "jar " + quoted(*src.jar) + "\n";
    std::vector<std::string> agents;
    for (const std::string &option : src.words) {
        std::string_view word = option;
        if (const std::optional<std::string_view> refused = unkeyable_option(word))
            return w.refuse(
                format("Cannot keep a class-data archive with %.*s: running without one",
                       static_cast<int>(refused->size()), refused->data()));
        for (std::string_view start :
             {"-Xbootclasspath/a:", "--module-path=", "--upgrade-module-path=", "-javaagent:"}) {
            if (!word.starts_with(start)) continue;
            std::string_view value = word.substr(start.size());
            if (start == "-javaagent:") {
                // Options of the agent's own follow '='.
                agents.emplace_back(value.substr(0, value.find('=')));
                continue;
            }
            const bool modules = start != "-Xbootclasspath/a:";
            for (const std::string &entry : split_path(std::string(value)))
                if (!w.in_time() || !walk_path_entry(w, entry, modules)) return false;
        }
    }
    for (const std::string &entry : split_path(class_path))
        if (!w.add(entry)) return false;
    for (const std::string &agent : agents)
        if (!w.in_time() || !walk_agent(w, agent)) return false;
    return true;
}

// ---------------------------------------------------------------------------
// SHA-256, from the system's cryptographic library

struct sha256_library {
    decltype(&nettle_sha256_init) init = nullptr;
    decltype(&nettle_sha256_update) update = nullptr;
    decltype(&nettle_sha256_digest) digest = nullptr;
    std::string failure; // why there is none
};

// Loaded at the first use and kept: only a process that keys an archive
// maps it.
const sha256_library &sha256_functions() {
    static const sha256_library lib = [] {
        sha256_library l;
        constexpr const char *name = "libnettle.so.8";
        dso_handle h = dso_link(name);
        if (h == nullptr) {
            const char *why = dso_error();
            l.failure = format("%s: %s", name, why != nullptr ? why : "cannot be loaded");
            return l;
        }
        l.init = reinterpret_cast<decltype(l.init)>(dso_symbol(h, "nettle_sha256_init"));
        l.update = reinterpret_cast<decltype(l.update)>(dso_symbol(h, "nettle_sha256_update"));
        l.digest = reinterpret_cast<decltype(l.digest)>(dso_symbol(h, "nettle_sha256_digest"));
        if (l.init == nullptr || l.update == nullptr || l.digest == nullptr)
            l.failure = format("%s has no nettle_sha256_init, _update and _digest", name);
        return l;
    }();
    return lib;
}

std::optional<std::string> sha256_or_why(std::string_view text, std::string &why) {
    const sha256_library &lib = sha256_functions();
    if (!lib.failure.empty()) {
        why = lib.failure;
        return std::nullopt;
    }
    struct sha256_ctx ctx;
    lib.init(&ctx);
    lib.update(&ctx, text.size(), reinterpret_cast<const uint8_t *>(text.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    lib.digest(&ctx, sizeof digest, digest);
    std::string hex;
    for (uint8_t b : digest) {
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// ---------------------------------------------------------------------------
// The helper: a process of its own, as the service's user

// Becomes the service's user: the groups the service child gets (those of
// the user's name), the group, the user id, each read back, and root's way
// back tried and found closed. Empty, or why not.
std::string become_service_user(uid_t uid, gid_t gid) {
    struct passwd *pw = getpwuid(uid);
    // A user id without a name has its group alone.
    if (pw != nullptr ? initgroups(pw->pw_name, gid) != 0 : setgroups(1, &gid) != 0)
        return format("setgroups: %s", strerror(errno));
    if (setgid(gid) != 0) return format("setgid: %s", strerror(errno));
    if (setuid(uid) != 0) return format("setuid: %s", strerror(errno));
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    (void)getresuid(&ru, &eu, &su); // neither can fail with valid pointers
    (void)getresgid(&rg, &eg, &sg);
    if (ru != uid || eu != uid || su != uid || rg != gid || eg != gid || sg != gid)
        return "the switch did not take";
    if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) return "root's user id can be regained";
    if (gid != 0 && setgid(0) == 0) return "root's group id can be regained";
    if (holds_capabilities()) return "capabilities are held after the switch";
    return {};
}

} // namespace

std::string fence_as_user(bool switch_user, uid_t uid, gid_t gid) {
    if (switch_user && uid != geteuid())
        if (std::string why = become_service_user(uid, gid); !why.empty()) return why;
    // A change of user clears the parent-death signal and can make the
    // process dumpable again (fs.suid_dumpable): both once more, and no
    // new privileges for good.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return format("prctl: %s", strerror(errno));
    return {};
}

namespace {

// Only the standard streams (the log) and the result's pipe stay open: the
// controller's other descriptors (the pid file's, the cache directory's, a
// listening socket) are none of the service user's business. The pipe's
// end, as it is then numbered.
int keep_only(int to) {
    if (to != 3) {
        if (dup2(to, 3) != 3) return to; // all stay open: the helper execs nothing
        to = 3;
    }
    // ENOSYS before Linux 5.9: the descriptors stay, in a process that
    // cannot be traced and execs nothing.
    (void)close_range(4, ~0U, 0);
    return to;
}

// What the helper sends: "K <key> <service>", "R <refusal>" or "L" (the
// deadline passed).
std::string helper_result(const key_source &src, const std::string &service_text, bool switch_user,
                          uid_t uid, gid_t gid, long long deadline, pid_t controller) {
    if (const std::string why = fence_as_user(switch_user, uid, gid); !why.empty())
        return format("R Cannot keep a class-data archive: its key cannot be read as user %u "
                      "(%s): running without one",
                      static_cast<unsigned>(uid), why.c_str());
    if (getppid() != controller) _exit(1); // it went before the signal was set again
    const key_text keyed = cache_key_text(src, deadline);
    if (keyed.late) return "L";
    if (!keyed.refusal.empty()) return "R " + keyed.refusal;
    std::string why;
    std::optional<std::string> key =
        sha256_or_why(keyed.text + "user " + std::to_string(src.uid) + "\n", why);
    std::optional<std::string> service = sha256_or_why(service_text, why);
    if (!key || !service)
        return "R Cannot keep a class-data archive without SHA-256 (" + why +
               "): running without one";
    return "K " + *key + " " + service->substr(0, 16);
}

// The helper's life, after the fork: it ends here.
[[noreturn]] void key_helper(const key_source &src, const std::string &service_text,
                             bool switch_user, uid_t uid, gid_t gid, long long deadline, int to,
                             pid_t controller) {
    // The requests are the controller's to handle: here their default ends
    // the helper (a terminal's ^C reaches both). A write to a controller
    // gone fails, as it does there.
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2})
        (void)signal(sig, SIG_DFL); // cannot fail for these
    (void)signal(SIGPIPE, SIG_IGN);
    unblock_shutdown_signals();
    // Never outliving the controller, nor traced or read through /proc by
    // the service's user.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        _exit(1);
    if (getppid() != controller) _exit(1); // it has gone already
    to = keep_only(to);
    std::string line =
        helper_result(src, service_text, switch_user, uid, gid, deadline, controller);
    // One line: control characters of a path named in a refusal stay out.
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, '?');
    line += '\n';
    for (size_t done = 0; done < line.size();) {
        ssize_t n = write(to, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) _exit(1); // the controller is gone or gave up
        done += static_cast<size_t>(n);
    }
    _exit(0);
}

// How the wait for the helper ended.
enum class helper_end { line, ended, late, request, failed };

// Reads the helper's line from `from` until it is whole, the helper ended,
// the deadline passed or a request came (let in only during ppoll, by
// `open`). The service manager's watchdog hears meanwhile that the
// controller lives.
helper_end read_result(int from, long long deadline, const sigset_t &open, std::string &line,
                       int &error) {
    constexpr size_t line_max = 16384;
    for (;;) {
        if (line.find('\n') != std::string::npos) return helper_end::line;
        if (controller_request.load() != 0) return helper_end::request;
        long long left = deadline - now_ms();
        if (left <= 0) return helper_end::late;
        manager_watchdog_alive();
        if (int period = manager_watchdog_period_ms(); period > 0 && left > period) left = period;
        struct timespec wait = {static_cast<time_t>(left / 1000),
                                static_cast<long>(left % 1000) * 1000000};
        struct pollfd p = {from, POLLIN, 0};
        // Atomically lets the requests in and sleeps: none is missed
        // between the test above and the sleep.
        int r = ppoll(&p, 1, &wait, &open);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            error = errno;
            return helper_end::failed;
        }
        if (r == 0) continue;
        char buf[4096];
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            return helper_end::failed;
        }
        if (n == 0) return helper_end::ended;
        line.append(buf, static_cast<size_t>(n));
        if (line.size() > line_max) {
            error = EMSGSIZE;
            return helper_end::failed;
        }
    }
}

bool lower_hex(std::string_view s, size_t len) {
    return s.size() == len && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string status_text(int status) {
    if (WIFEXITED(status)) return format("exit code %d", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return format("signal %d", WTERMSIG(status));
    return "an unknown end";
}

// The helper's whole line (without its newline) read into `result`.
void take_line(cache_key &result, std::string_view line, int budget_ms) {
    if (line == "L") {
        result.refusal = key_late_refusal(budget_ms);
    } else if (line.starts_with("R ") && line.size() > 2) {
        result.refusal = line.substr(2);
    } else if (line.starts_with("K ") && line.size() == 2 + 64 + 1 + 16 &&
               lower_hex(line.substr(2, 64), 64) && line[66] == ' ' &&
               lower_hex(line.substr(67), 16)) {
        result.key = line.substr(2, 64);
        result.service = line.substr(67);
    } else {
        result.refusal = "Cannot keep a class-data archive: its key's process gave no key: "
                         "running without one";
    }
}

} // namespace

key_source key_source_of(const arg_data &args, const home_data &jdk, uid_t uid) {
    key_source src;
    src.words = vm_option_words(args);
    src.clas = args.clas;
    src.jar = args.jar;
    src.jvm = args.name;
    src.jdk = jdk.path;
    for (const home_jvm &jvm : jdk.jvms)
        src.libraries.push_back(jvm.libr);
    src.loader = loader_origin();
    src.uid = uid;
    return src;
}

std::string key_late_refusal(long long budget_ms) {
    return format("Cannot key a class-data archive within %lld ms: running without one", budget_ms);
}

key_text cache_key_text(const key_source &src, long long deadline_ms) {
    key_walk w;
    w.deadline = deadline_ms;
    w.budget = std::max(0LL, deadline_ms - now_ms());
    std::string &text = w.out.text;
    text = "vesk class-data key 2\n";
    bool ok = w.in_time();
    if (ok) {
        // The JDK build: its release file and its VM libraries.
        const std::string release = src.jdk + "/release";
        text += "jdk " + identity(release, look(release));
        for (const std::string &lib : src.libraries)
            text += "library " + identity(lib, look(lib));
        if (src.jvm) text += "jvm " + quoted(*src.jvm) + "\n";
        text += "loader " + identity(src.loader, look(src.loader));
        ok = walk_options(w, src) && walk_class_path(w);
    }
    if (!ok) text.clear();
    return std::move(w.out);
}

std::optional<std::string> sha256_hex(std::string_view text) {
    std::string why;
    std::optional<std::string> hex = sha256_or_why(text, why);
    if (!hex) log_error("Cannot compute a SHA-256 hash (%s)", why.c_str());
    return hex;
}

cache_key cache_key_as_user(const key_source &src, const std::string &service_text,
                            bool switch_user, uid_t uid, gid_t gid, int budget_ms) {
    cache_key result;
    const long long deadline = now_ms() + budget_ms;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        result.refusal = format("Cannot keep a class-data archive: no pipe for its key (%s): "
                                "running without one",
                                strerror(errno));
        log_error("%s", result.refusal.c_str());
        return result;
    }
    unique_fd from(ends[0]), to(ends[1]);
    // Held from the look at the requests to the wait, which lets them in:
    // one that comes meanwhile ends the wait at once.
    shutdown_signals_held held;
    if (controller_request.load() != 0) {
        result.interrupted = true;
        log_debug("No key of a class-data archive read: a request came first");
        return result;
    }
    const pid_t controller = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        result.refusal = format("Cannot keep a class-data archive: no process for its key (%s): "
                                "running without one",
                                strerror(errno));
        log_error("%s", result.refusal.c_str());
        return result;
    }
    if (pid == 0) {
        // The controller is single-threaded and nothing is executed: the
        // helper may allocate, look users up and load a library.
        from.reset();
        key_helper(src, service_text, switch_user, uid, gid, deadline, to.release(), controller);
    }
    to.reset();
    std::string line;
    int error = 0;
    const helper_end end = read_result(from.get(), deadline, held.open_mask(), line, error);
    // Whatever it did, it is never left running: killed (an end it has
    // already reached stays as it was) and reaped. It is ours and not yet
    // reaped, so the kill cannot fail.
    (void)kill(pid, SIGKILL);
    int status = 0;
    const bool reaped = wait_for(pid, status);
    if (!reaped) log_error("Cannot wait for the process %d of the class-data key (%m)", pid);
    switch (end) {
    case helper_end::line:
        take_line(result, std::string_view(line).substr(0, line.find('\n')), budget_ms);
        break;
    case helper_end::late:
        result.refusal = key_late_refusal(budget_ms);
        break;
    case helper_end::request:
        result.interrupted = true;
        break;
    case helper_end::ended:
        result.refusal = format("Cannot keep a class-data archive: its key's process ended "
                                "without one (%s): running without one",
                                reaped ? status_text(status).c_str() : "not waited for");
        break;
    case helper_end::failed:
        result.refusal = format("Cannot keep a class-data archive: its key cannot be read from "
                                "its process (%s): running without one",
                                strerror(error));
        break;
    }
    if (result.interrupted)
        log_debug("The key of the class-data archive given up: a request came");
    else if (!result.refusal.empty())
        log_error("%s", result.refusal.c_str());
    else
        log_debug("Class-data key %s, service %s", result.key.c_str(), result.service.c_str());
    return result;
}
