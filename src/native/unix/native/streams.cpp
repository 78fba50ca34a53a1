#include "streams.h"

#include "debug.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

mode_t envmask = 022;

void tighten_umask() {
    envmask = umask(077);
}

void restore_umask() {
    umask(envmask); // cannot fail
}

namespace {

// Whether `path` names the process's own descriptor `fd`: reopening such a
// path would give the stream an offset of its own in a file it shares, and
// fails outright on a socket (the journal's).
bool names_own(const std::string &path, int fd) {
    const std::string n = std::to_string(fd);
    return path == (fd == 1 ? "/dev/stdout" : "/dev/stderr") || path == "/dev/fd/" + n ||
           path == "/proc/self/fd/" + n;
}

// Whether a user other than root may change the entries of the directory
// that holds `path`: a link planted there must not lead root's writes into
// another file. Only a root launcher needs to ask.
bool others_may_plant(const char *path) {
    if (geteuid() != 0) return false;
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return true; // unknown: the careful way
    return st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

} // namespace

redirect_result loc_freopen(const char *outfile, FILE *stream) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    bool careful = others_may_plant(outfile);
    if (careful) flags |= O_NOFOLLOW;
    // Non-blocking: a FIFO that nobody reads fails at once instead of
    // hanging the controller; the flag is cleared once it is open.
    int fd = open(outfile, flags, 0666);
    if (fd < 0) {
        int error = errno;
        if (error == ELOOP && careful) {
            log_error("Refusing to write to %s: a symbolic link in a directory others can write",
                      outfile);
            return redirect_result::refused;
        }
        if (error == ENXIO) {
            log_error("Refusing to write to %s: a FIFO that nobody reads", outfile);
            return redirect_result::refused;
        }
        dprintf(2, "Unable to redirect to %s\n", outfile);
        log_debug("open: %s", strerror(error));
        return redirect_result::unable;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
        close(fd); // nothing was written through it
        log_error("Refusing to write to %s: not a regular file, a character device or a FIFO",
                  outfile);
        return redirect_result::refused;
    }
    int status = fcntl(fd, F_GETFL);
    if (status >= 0) (void)fcntl(fd, F_SETFL, status & ~O_NONBLOCK); // cannot fail on an open fd
    int target = fileno(stream);
    fflush(stream); // what was written before goes to the old destination
    if (dup2(fd, target) < 0) {
        int error = errno;
        close(fd);
        dprintf(2, "Unable to redirect to %s\n", outfile);
        log_debug("dup2: %s", strerror(error));
        return redirect_result::unable;
    }
    close(fd); // the stream's descriptor holds the file now
    return redirect_result::done;
}

bool set_output(const std::string &outfile_arg, const std::string &errfile) {
    // Standard input leads nowhere; a failure leaves the inherited one,
    // which the service never reads either.
    (void)!freopen("/dev/null", "r", stdin);
    log_debug("redirecting stdout to %s and stderr to %s", outfile_arg.c_str(), errfile.c_str());
    if (log_debug_flag && errfile == "/dev/null")
        return true; // the debug output keeps going to the terminal
    std::string outfile = outfile_arg;
    if (outfile == "&2" && errfile == "&1") outfile = "/dev/null";
    if (outfile != "&2" && !names_own(outfile, 1) &&
        loc_freopen(outfile.c_str(), stdout) == redirect_result::refused)
        return false;
    if (errfile != "&1") {
        if (!names_own(errfile, 2) &&
            loc_freopen(errfile.c_str(), stderr) == redirect_result::refused)
            return false;
    } else {
        fflush(stderr); // unbuffered: nothing to lose
        // Standard error shares standard output's open file. Fails only
        // when descriptor 1 is closed, and then 2 keeps its destination.
        (void)dup2(1, 2);
    }
    if (outfile == "&2") {
        fflush(stdout);   // a failed flush loses only text written to the old output
        (void)dup2(2, 1); // as above, the other way round
    }
    log_check_journal();
    return true;
}
