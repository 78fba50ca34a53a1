#include "streams.h"

#include "debug.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

mode_t envmask = 022;

void tighten_umask() {
    envmask = umask(077);
}

void restore_umask() {
    umask(envmask); // cannot fail
}

FILE *loc_freopen(const char *outfile, const char *mode, FILE *stream) {
    FILE *test = fopen(outfile, mode);
    if (test == nullptr) {
        int error = errno;
        dprintf(2, "Unable to redirect to %s\n", outfile);
        log_debug("fopen: %s", strerror(error));
        return stream;
    }
    fclose(test); // nothing was written through it
    FILE *reopened = freopen(outfile, mode, stream);
    if (reopened == nullptr) {
        // The stream is closed now; say so where the old error output went,
        // if it is not the stream itself.
        int error = errno;
        if (stream != stderr) log_error("Cannot reopen %s (%s)", outfile, strerror(error));
    }
    return reopened;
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

} // namespace

void set_output(const std::string &outfile_arg, const std::string &errfile) {
    // Standard input leads nowhere; a failure leaves the inherited one,
    // which the service never reads either.
    (void)!freopen("/dev/null", "r", stdin);
    log_debug("redirecting stdout to %s and stderr to %s", outfile_arg.c_str(), errfile.c_str());
    if (log_debug_flag && errfile == "/dev/null")
        return; // the debug output keeps going to the terminal
    std::string outfile = outfile_arg;
    if (outfile == "&2" && errfile == "&1") outfile = "/dev/null";
    if (outfile != "&2" && !names_own(outfile, 1)) loc_freopen(outfile.c_str(), "a", stdout);
    if (errfile != "&1") {
        if (!names_own(errfile, 2)) loc_freopen(errfile.c_str(), "a", stderr);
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
}
