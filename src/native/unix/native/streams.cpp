#include "streams.h"

#include "debug.h"
#include "unique_fd.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

mode_t envmask = 022;

void tighten_umask() {
    envmask = umask(077);
}

void restore_umask() {
    umask(envmask); // cannot fail
}

namespace {

// The launcher's own user (root, when root runs it) and root: the users
// whose changes to a path are the launcher's own doing.
bool trusted(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

// A directory whose entries only trusted users can change: theirs, with no
// write permission for its group (which also covers access control lists:
// with them, the group bits are the mask of every other entry) or for
// others, unless it is sticky like /tmp. In a sticky directory nobody can
// rename or remove another user's entries, so an entry of a trusted user
// stays what it is; each entry is checked in turn.
bool fixed(const struct stat &dir) {
    return trusted(dir.st_uid) &&
           ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (dir.st_mode & S_ISVTX) != 0);
}

// Others may create entries in the directory, so an entry there may be
// anyone's (of the fixed directories, only a sticky one is shared).
bool shared(const struct stat &dir) {
    return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The kernel gives up after as many.
constexpr int max_links = 40;

// The components of `path`, empty ones and "." left out; a path that ends
// in "/" names a directory, so it ends in ".".
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") out.emplace_back(part);
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
    out.emplace_back("."); // ended in "/" (or was empty)
    return out;
}

// A walk along an output path, one component at a time and never through
// a symbolic link by the kernel's hand: each directory is opened (O_PATH,
// O_NOFOLLOW) from the one before and checked before the next step, and a
// link is followed by the walk itself, only when a trusted user made it,
// its target walked the same way. What is opened is what was checked.
struct walk {
    const char *path; // as given: the messages name it
    uid_t service;    // the service's user, whose files may be written to
    unique_fd dir;    // the directory reached
    struct stat dir_st = {};
    std::string where; // its path, for the messages
    std::vector<std::string> rest;
    int links = 0;

    bool quiet = false; // a path that cannot be walked is the caller's to report
    const char *refusal = "Refusing to write to"; // the start of a refusal's line

    walk(const char *outfile, uid_t service_user)
        : path(outfile), service(service_user), rest(components(outfile)) {}

    redirect_result refuse(const std::string &reason) const {
        log_error("%s %s: %s", refusal, path, reason.c_str());
        return redirect_result::refused;
    }
    // The path cannot be opened: the bare line, then the failed call.
    redirect_result unable(const char *call) const {
        if (quiet) return redirect_result::unable;
        log_plain("Unable to redirect to %s\n", path);
        log_debug("%s: %m", call);
        return redirect_result::unable;
    }
    // The path of the entry `name` of the directory reached. Since the walk
    // takes no link for a directory, ".." is the parent of the path's last
    // directory.
    std::string at(const std::string &name) const {
        if (where.empty() || where == ".") return name;
        if (where == "/") return name == ".." ? "/" : "/" + name;
        size_t slash = where.rfind('/');
        std::string_view last = std::string_view(where).substr(slash + 1); // all without a slash
        if (name == ".." && last != "..")
            return slash == std::string::npos ? "." : slash == 0 ? "/" : where.substr(0, slash);
        return where + "/" + name;
    }

    redirect_result run(unique_fd &out);
    redirect_result run_directories();
    redirect_result enter(unique_fd next, const std::string &name);
    redirect_result follow(unique_fd link, const std::string &name);
    redirect_result step(const std::string &name);
    redirect_result open_last(const std::string &name, unique_fd &out);
    redirect_result check(const unique_fd &file);
    redirect_result why_not(const std::string &name);
};

// Makes `next` (the directory `name` of the one reached) the one reached,
// once it is fixed.
redirect_result walk::enter(unique_fd next, const std::string &name) {
    if (!next) return unable("open");
    struct stat st;
    if (fstat(next.get(), &st) != 0) return unable("fstat");
    where = name == "/" ? "/" : at(name);
    if (!fixed(st)) return refuse("users other than root may write to the directory " + where);
    dir = std::move(next);
    dir_st = st;
    return redirect_result::done;
}

// The link `link` (the entry `name`), when a trusted user made it: the
// components still to walk begin with its target.
redirect_result walk::follow(unique_fd link, const std::string &name) {
    struct stat st;
    if (fstat(link.get(), &st) != 0) return unable("fstat");
    if (!trusted(st.st_uid))
        return refuse(at(name) + " is a symbolic link of uid " + std::to_string(st.st_uid));
    if (++links > max_links) return refuse("too many symbolic links");
    char target[PATH_MAX];
    ssize_t n = readlinkat(link.get(), "", target, sizeof target);
    if (n < 0) return unable("readlinkat");
    if (n == 0 || static_cast<size_t>(n) == sizeof target) {
        errno = ENAMETOOLONG; // a target that does not fit, or none (never made by symlink(2))
        return unable("readlinkat");
    }
    std::string_view text(target, static_cast<size_t>(n));
    std::vector<std::string> next = components(text);
    next.insert(next.end(), rest.begin(), rest.end());
    rest = std::move(next);
    if (text[0] != '/') return redirect_result::done;
    where.clear();
    return enter(unique_fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/");
}

// One component on the way: a directory to enter or a link to follow.
redirect_result walk::step(const std::string &name) {
    unique_fd next(openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return unable("openat");
    struct stat st;
    if (fstat(next.get(), &st) != 0) return unable("fstat");
    if (S_ISLNK(st.st_mode)) return follow(std::move(next), name);
    if (S_ISDIR(st.st_mode)) return enter(std::move(next), name);
    errno = ENOTDIR;
    return unable("openat");
}

// What the last component is, when opening it failed in a way that
// refuses it.
redirect_result walk::why_not(const std::string &name) {
    struct stat st;
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISSOCK(st.st_mode)) return refuse("a UNIX socket");
        if (S_ISFIFO(st.st_mode)) return refuse("a FIFO that nobody reads");
        if (S_ISDIR(st.st_mode)) return refuse("a directory");
    }
    // A device without its driver, or an entry that changed: errno is the
    // open's (a successful fstatat leaves it), or what fstatat met instead.
    return unable("open");
}

// Opens the last component for appending: by name without O_CREAT, so that
// what is there is checked by fstat, and else created with O_EXCL, so that
// what is created is new. Neither follows a link, and neither waits for a
// FIFO's reader. A link found there is followed as on the way (the walk
// goes on with its target).
redirect_result walk::open_last(const std::string &name, unique_fd &out) {
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int tries = 0; tries < 8; ++tries) {
        out.reset(openat(dir.get(), name.c_str(), flags));
        if (!out && errno == ENOENT) {
            out.reset(openat(dir.get(), name.c_str(), flags | O_CREAT | O_EXCL, 0666));
            if (!out && errno == EEXIST) continue; // made meanwhile: look at it
        }
        if (out) return check(out);
        if (errno == ENXIO || errno == EISDIR) return why_not(name);
        if (errno != ELOOP) return unable("open");
        unique_fd link(openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!link) return unable("openat");
        return follow(std::move(link), name);
    }
    errno = EEXIST; // an entry that comes and goes at every look
    return unable("open");
}

// What was opened: a regular file of root, of the launcher's user or of
// the service's, with no other name; a FIFO of one of them; a character
// device (in a directory where others may create entries, one of theirs).
redirect_result walk::check(const unique_fd &file) {
    struct stat st;
    if (fstat(file.get(), &st) != 0) return unable("fstat");
    bool ours = trusted(st.st_uid) || st.st_uid == service;
    std::string owner = std::to_string(st.st_uid);
    if (S_ISREG(st.st_mode)) {
        if (!ours) return refuse("a file of uid " + owner);
        if (st.st_nlink != 1)
            return refuse("a file with " + std::to_string(st.st_nlink) + " links");
    } else if (S_ISFIFO(st.st_mode)) {
        if (!ours) return refuse("a FIFO of uid " + owner);
    } else if (S_ISCHR(st.st_mode)) {
        if (!ours && shared(dir_st)) return refuse("a character device of uid " + owner);
    } else {
        return refuse(S_ISBLK(st.st_mode) ? "a block device"
                                          : "not a regular file, a character device or a FIFO");
    }
    // Writes by the service may wait for a FIFO's reader: that is its business.
    int status = fcntl(file.get(), F_GETFL);
    if (status < 0 || fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) < 0) return unable("fcntl");
    return redirect_result::done;
}

redirect_result walk::run_directories() {
    bool absolute = path[0] == '/';
    redirect_result result =
        enter(unique_fd(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC)),
              absolute ? "/" : ".");
    while (result == redirect_result::done && rest.size() > 1) {
        std::string name = std::move(rest.front());
        rest.erase(rest.begin());
        result = step(name);
    }
    return result;
}

redirect_result walk::run(unique_fd &out) {
    bool absolute = path[0] == '/';
    redirect_result result =
        enter(unique_fd(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC)),
              absolute ? "/" : ".");
    while (result == redirect_result::done && !rest.empty()) {
        std::string name = std::move(rest.front());
        rest.erase(rest.begin());
        if (!rest.empty()) {
            result = step(name);
            continue;
        }
        result = open_last(name, out);
        if (result == redirect_result::done && !out) continue; // a link: its target next
        if (result != redirect_result::done) out.reset();
        return result;
    }
    return result;
}

// The inherited stream (1 or 2) that `path` names, or 0.
int inherited_stream(const std::string &path) {
    for (int fd = 1; fd <= 2; ++fd) {
        const std::string n = std::to_string(fd);
        if (path == (fd == 1 ? "/dev/stdout" : "/dev/stderr") || path == "/dev/fd/" + n ||
            path == "/proc/self/fd/" + n)
            return fd;
    }
    return 0;
}

// The streams have been placed once: what names an inherited stream is in
// place, and only files are opened again.
bool placed = false;

} // namespace

redirect_result open_output(const char *outfile, uid_t service, unique_fd &fd) {
    walk w{outfile, service};
    return w.run(fd);
}

bool fixed_way(const char *path, const char *refusal) {
    walk w{path, geteuid()};
    w.quiet = true;
    w.refusal = refusal;
    return w.run_directories() != redirect_result::refused;
}

bool set_output(const std::string &outfile_arg, const std::string &errfile, uid_t service,
                bool *opened) {
    // Standard input leads nowhere; a failure leaves the inherited one,
    // which the service never reads either.
    (void)!freopen("/dev/null", "r", stdin);
    log_debug("redirecting stdout to %s and stderr to %s", outfile_arg.c_str(), errfile.c_str());
    if (log_debug_flag && errfile == "/dev/null")
        return true; // the debug output keeps going to the terminal
    std::string outfile = outfile_arg;
    if (outfile == "&2" && errfile == "&1") outfile = "/dev/null";
    const bool out_follows = outfile == "&2", err_follows = errfile == "&1";
    const int out_from = out_follows ? 0 : inherited_stream(outfile);
    const int err_from = err_follows ? 0 : inherited_stream(errfile);

    // The files first, so that a refusal changes nothing; while one cannot
    // be opened, its stream stays where it was.
    unique_fd out, err;
    redirect_result out_result = redirect_result::done, err_result = redirect_result::done;
    if (!out_follows && out_from == 0) out_result = open_output(outfile.c_str(), service, out);
    if (out_result == redirect_result::refused) return false;
    if (!err_follows && err_from == 0) err_result = open_output(errfile.c_str(), service, err);
    if (err_result == redirect_result::refused) return false;
    if (opened != nullptr)
        *opened = out_result == redirect_result::done && err_result == redirect_result::done;
    // The inherited streams, taken once, before either moves: the other's
    // name copies it (/dev/stderr as the output file, say), one's own keeps
    // it. At later calls they are in place already.
    if (!placed) {
        placed = true;
        if (out_from == 2) out.reset(fcntl(2, F_DUPFD_CLOEXEC, 3));
        if (err_from == 1) err.reset(fcntl(1, F_DUPFD_CLOEXEC, 3));
        if ((out_from == 2 && !out) || (err_from == 1 && !err))
            log_error("Cannot keep the inherited streams apart (%m)");
    }
    fflush(stdout); // what was written before goes to the old destination
    // Fails only when the descriptor is gone (it was just opened) or the
    // target is invalid (it is 1 or 2): the stream then keeps its place.
    if (out) (void)dup2(out.get(), 1);
    if (err) (void)dup2(err.get(), 2);
    // Standard error shares standard output's open file, or the other way
    // round; as above, these cannot fail.
    if (err_follows) (void)dup2(1, 2);
    if (out_follows) (void)dup2(2, 1);
    log_check_stream();
    return true;
}

void put_outputs(int out, int err) {
    // Fails only for a descriptor that is not open, and both were just
    // received: the stream then keeps its place.
    (void)dup2(out, 1);
    (void)dup2(err, 2);
    log_check_stream();
    log_debug("Standard output and error reopened");
}
