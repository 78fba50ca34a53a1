// The process model: one executable plays every role. The front end
// re-executes itself under the process name; the executor detaches and may
// wait for the start-up; the controller supervises and restarts; the child
// hosts the VM and runs the service. Here too: the pid file, the privilege
// change and the signal handling they share.
#include "arguments.h"
#include "debug.h"
#include "help.h"
#include "home.h"
#include "java.h"
#include "notify.h"
#include "vesk.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// Process-wide state

// The file-creation mask the launcher was started with; the controller sets
// 077 and the child restores this one before the service starts.
mode_t envmask = 022;

// In the controller: the running child (0 while none runs or once it has
// been waited for). In the child: its own pid once the service has started.
std::atomic<pid_t> controlled{0};

// The child's one request, set once by the first SIGTERM, SIGINT or SIGHUP
// (or a request of the service): the first decides.
enum request_kind : int { no_request, stop_request, reload_request };
std::atomic<int> request{no_request};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the signal handlers need lock-free atomics");

bool stopping() {
    return request.load() != no_request;
}
bool doreload() {
    return request.load() == reload_request;
}

// The child's wake-up pipe: the handler writes a byte after recording a
// request, so that the main thread, waiting on it, sees a request at once
// whichever thread the signal was delivered to.
int wake_pipe[2] = {-1, -1};

// In the controller: a request that arrived while no child was running
// (0 none, else the signal), and whether a stop was forwarded to the current
// child.
std::atomic<int> controller_request{0};
std::atomic<bool> stop_forwarded{false};

using sig_handler = void (*)(int);
void *handler_hup = nullptr, *handler_trm = nullptr, *handler_int = nullptr;

const int shutdown_signals[] = {SIGHUP, SIGTERM, SIGINT};

void block_shutdown_signals(bool block) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : shutdown_signals)
        sigaddset(&set, sig);
    // Cannot fail with a valid `how` and set.
    sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// ---------------------------------------------------------------------------
// Shutdown signalling

void handler(int sig);
void controller(int sig);

// Installs `newHandler`; returns the previous disposition, or null when the
// installation failed or the previous one was one of the launcher's own.
void *signal_set(int sig, sig_handler newHandler) {
    sig_handler old = signal(sig, newHandler);
    if (old == SIG_ERR || old == handler || old == controller) return nullptr;
    return reinterpret_cast<void *>(old);
}

// Records a request; the first one decides. Safe in a signal handler.
void schedule(bool reload) {
    int none = no_request;
    if (!request.compare_exchange_strong(none, reload ? reload_request : stop_request)) {
        log_error("Shutdown or reload already scheduled");
        return;
    }
    if (wake_pipe[1] >= 0) {
        char byte = 1;
        // Non-blocking: a full pipe already holds a wake-up.
        (void)!write(wake_pipe[1], &byte, 1);
    }
}

// The child's handler of SIGHUP, SIGTERM and SIGINT.
void handler(int sig) {
    log_handler_scope scope;
    if (sig == SIGTERM)
        log_debug("Caught SIGTERM: Scheduling a shutdown");
    else if (sig == SIGINT)
        log_debug("Caught SIGINT: Scheduling a shutdown");
    else if (sig == SIGHUP)
        log_debug("Caught SIGHUP: Scheduling a reload");
    else
        return;
    schedule(sig == SIGHUP);
}

void install_child_handlers() {
    handler_hup = signal_set(SIGHUP, handler);
    handler_trm = signal_set(SIGTERM, handler);
    handler_int = signal_set(SIGINT, handler);
}

// The controller's forwarder: hands the three signals to the running child.
// With no child running the request is kept for the controller's loop, so
// that nothing is ever sent to a child that has already been waited for.
void controller(int sig) {
    log_handler_scope scope;
    if (sig != SIGHUP && sig != SIGINT && sig != SIGTERM) {
        log_debug("Caught unknown signal %d", sig);
        return;
    }
    pid_t child = controlled.load();
    if (child <= 0) {
        // A stop outweighs a reload that has not been acted on yet.
        if (sig != SIGHUP || controller_request.load() == 0) controller_request.store(sig);
        return;
    }
    log_debug("Forwarding signal %d to process %d", sig, static_cast<int>(child));
    if (sig != SIGHUP) stop_forwarded.store(true);
    kill(child, sig); // a child that has just died is waited for next
}

// A request of the service before the child's handler is in charge of its
// own pid is recorded directly: nothing is sent to any other process.
void request_from_service(int sig, bool reload) {
    if (controlled.load() == getpid())
        kill(getpid(), sig); // to this process only; cannot fail
    else
        schedule(reload);
}

// ---------------------------------------------------------------------------
// Pid file

constexpr size_t pid_text_size = 80;

// The pid at the start of a pid file's text; -1 unless the text begins with
// a positive decimal number (such text names no process).
int pid_in(const char *text) {
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    if (*p == '+') ++p;
    if (*p < '0' || *p > '9') return -1;
    int pid = leading_int(text);
    return pid > 0 ? pid : -1;
}

bool alive(int pid) {
    return pid > 0 && kill(pid, 0) == 0;
}

// Reads at most 80 bytes from the start of the file into `text`.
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

// Opens the pid file for reading without following a link at its end, and
// reads it: -2 when it cannot be opened, else the pid it names (not probed),
// or -1 when it names none.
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

// The pid named in the pid file when that process is alive, else -1.
int get_pidf(const arg_data &args) {
    int pid = read_pidf(args, true);
    return alive(pid) ? pid : -1;
}

// The child's claim of the pid file: 0 claimed (or nothing to claim in
// -version and -check modes), 122 another live process holds it, -1 the file
// cannot be opened or written.
int check_pid(const arg_data &args) {
    int own = getpid();
    const char *path = args.pidf.c_str();
    // Not following a link: the claim runs as root and writes into the file.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_error("Cannot open PID file %s, PID is %d", path, own);
        return -1;
    }
    while (lockf(fd, F_LOCK, 0) < 0 && errno == EINTR) {
    }
    char text[pid_text_size + 1];
    int result = 0;
    if (read_pid_text(fd, text) > 0 && alive(pid_in(text))) {
        log_error("Still running according to PID file %s, PID is %d", path, pid_in(text));
        result = 122;
    } else if (!args.vers && !args.chck) {
        // Written at offset 0 and never truncated: a reader stops at the
        // newline, so the tail of a longer old text is never read.
        char own_text[24];
        int len = snprintf(own_text, sizeof own_text, "%d\n", own);
        if (pwrite(fd, own_text, static_cast<size_t>(len), 0) != len) {
            log_error("Cannot write PID file %s, PID is %d", path, own);
            result = -1;
        }
    }
    lockf(fd, F_ULOCK, 0); // closing drops the lock anyway
    close(fd);
    return result;
}

// -stop: SIGTERM to the running service, then up to ten polls six seconds
// apart until it is gone. 0 once gone, -1 otherwise.
int stop_child(const arg_data &args) {
    int pid = get_pidf(args);
    if (pid <= 0) return -1;
    kill(pid, SIGTERM); // a process that has just ended is seen by the polls
    for (int i = 0; i < 10; ++i) {
        sleep(6);
        if (get_pidf(args) <= 0) return 0;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Privilege change

constexpr int CAPS = (1 << CAP_NET_BIND_SERVICE) | (1 << CAP_SETUID) | (1 << CAP_SETGID);
constexpr int CAPSMIN = 1 << CAP_NET_BIND_SERVICE;

// Sets the calling thread's effective, permitted and inheritable sets.
int set_caps(int caps) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_1, 0};
    struct __user_cap_data_struct data = {};
    data.effective = data.permitted = data.inheritable = static_cast<__u32>(caps);
    if (syscall(SYS_capset, &header, &data) < 0) {
        log_error("syscall failed in set_caps");
        return -1;
    }
    return 0;
}

int set_user_group(const char *user, int uid, int gid) {
    if (user == nullptr) return 0;
    if (setgid(static_cast<gid_t>(gid)) < 0) {
        log_error("Cannot set group id for user '%s'", user);
        return -1;
    }
    if (initgroups(user, static_cast<gid_t>(gid)) < 0) {
        if (getuid() != static_cast<uid_t>(uid)) {
            log_error("Cannot set supplement group list for user '%s'", user);
            return -1;
        }
        log_debug("Cannot set supplement group list for user '%s'", user);
    }
    if (getuid() == static_cast<uid_t>(uid)) {
        log_debug("No need to change user to '%s'!", user);
        return 0;
    }
    if (setuid(static_cast<uid_t>(uid)) < 0) {
        log_error("Cannot set user id for user '%s'", user);
        return -1;
    }
    log_debug("user changed to '%s'", user);
    return 0;
}

// Switches to the user keeping only the right to bind privileged ports.
int linuxset_user_group(const char *user, int uid, int gid) {
    if (set_caps(CAPS) != 0) {
        if (getuid() != static_cast<uid_t>(uid)) {
            log_error("set_caps(CAPS) failed");
            return -1;
        }
        log_debug("set_caps(CAPS) failed");
    }
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) < 0) {
        log_error("prctl failed in linuxset_user_group");
        return -1;
    }
    if (set_user_group(user, uid, gid) != 0) {
        log_error("set_user_group failed in linuxset_user_group");
        return -1;
    }
    if (set_caps(CAPSMIN) != 0) {
        if (getuid() != static_cast<uid_t>(uid)) {
            log_error("set_caps(CAPSMIN) failed");
            return -1;
        }
        log_debug("set_caps(CAPSMIN) failed");
    }
    return 0;
}

// Waits for `pid`, repeating on interruption; false on any other failure.
bool wait_for(pid_t pid, int &status) {
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return true;
}

// Looks the user up and tries the switch in a throwaway process.
bool checkuser(const char *user, uid_t &uid, gid_t &gid) {
    if (user == nullptr) return true;
    struct passwd *pw = getpwnam(user);
    if (pw == nullptr) {
        log_error("Invalid user name '%s' specified", user);
        return false;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    pid_t pid = fork();
    if (pid < 0) {
        log_error("Cannot validate user name");
        return false;
    }
    if (pid == 0)
        _exit(set_user_group(user, static_cast<int>(uid), static_cast<int>(gid)) == 0 ? 0 : 1);
    int status = 0;
    if (wait_for(pid, status) && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        log_debug("User '%s' validated", user);
        return true;
    }
    log_error("Error validating user '%s'", user);
    return false;
}

// ---------------------------------------------------------------------------
// Standard stream redirection

// Reopens `stream` on `outfile` when the path can be opened; otherwise says
// so on standard error and leaves the stream where it was.
FILE *loc_freopen(const char *outfile, const char *mode, FILE *stream) {
    FILE *test = fopen(outfile, mode);
    if (test == nullptr) {
        dprintf(2, "Unable to redirect to %s\n", outfile);
        return stream;
    }
    fclose(test); // nothing was written through it
    return freopen(outfile, mode, stream);
}

void set_output(const std::string &outfile_arg, const std::string &errfile) {
    // Standard input leads nowhere; a failure leaves the inherited one.
    (void)!freopen("/dev/null", "r", stdin);
    log_debug("redirecting stdout to %s and stderr to %s", outfile_arg.c_str(), errfile.c_str());
    if (log_debug_flag && errfile == "/dev/null")
        return; // the debug output keeps going to the terminal
    std::string outfile = outfile_arg;
    if (outfile == "&2" && errfile == "&1") outfile = "/dev/null";
    if (outfile != "&2") loc_freopen(outfile.c_str(), "a", stdout);
    if (errfile != "&1") {
        loc_freopen(errfile.c_str(), "a", stderr);
    } else {
        fflush(stderr);
        dup2(1, 2); // standard error shares standard output's open file
    }
    if (outfile == "&2") {
        fflush(stdout);
        dup2(2, 1);
    }
}

// ---------------------------------------------------------------------------
// Service child

std::string tmp_file_path() {
    return "/tmp/" + std::to_string(getpid()) + ".vesk_up";
}

void create_tmp_file() {
    std::string path = tmp_file_path();
    log_debug("create_tmp_file: %s", path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd); // empty: only its existence matters
}

void remove_tmp_file() {
    std::string path = tmp_file_path();
    log_debug("remove_tmp_file: %s", path.c_str());
    unlink(path.c_str()); // a missing marker is already the goal
}

// Sleeps until a request has been recorded.
void wait_for_request() {
    while (!stopping()) {
        struct pollfd p = {wake_pipe[0], POLLIN, 0};
        // Wakes on a request's byte; the 60-second timeout only bounds the
        // wait should the pipe be unusable.
        poll(&p, wake_pipe[0] >= 0 ? 1 : 0, 60000);
    }
}

// Creates the VM with the three requests held back. While they are ignored
// the VM installs no handlers of its own for them, and while they are
// blocked a request that arrives stays pending instead of being discarded:
// the VM's threads inherit the block, so once the handler is back and the
// main thread lets them in, every request reaches the handler.
bool create_vm(const arg_data &args, const home_data &data) {
    block_shutdown_signals(true);
    for (int sig : shutdown_signals)
        signal(sig, SIG_IGN);
    bool created = java_init(args, data);
    install_child_handlers();
    block_shutdown_signals(false);
    return created;
}

// The service manager's view: the controller is the main process; the child
// says when the service is up and when it begins to stop or reload.
void notify_ready(const arg_data &args) {
    std::string message = "READY=1\nMAINPID=" + std::to_string(getppid()) +
                          "\nSTATUS=" + (args.clas ? *args.clas : std::string()) +
                          " running in process " + std::to_string(getpid());
    notify(message.c_str());
}

void notify_stop() {
    if (!doreload()) {
        notify("STOPPING=1");
        return;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    notify(("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec)).c_str());
}

int child(const arg_data &args, const home_data &data, uid_t uid, gid_t gid) {
    int claim = check_pid(args);
    if (!args.vers && !args.chck) {
        if (claim == 122) return 122;
        if (claim < 0) return -1;
    }
    setpgrp(); // cannot fail in a fresh child that leads no group
    const char *user = args.user ? args.user->c_str() : nullptr;
    if (linuxset_user_group(user, static_cast<int>(uid), static_cast<int>(gid)) != 0) return 4;
    if (!create_vm(args, data)) {
        log_debug("java_init failed");
        return 1;
    }
    log_debug("java_init done");

    if (args.vers) return java_version() ? 0 : -1;
    if (args.chck) {
        if (!java_check(args)) return 2;
        printf("Service \"%s\" checked successfully\n", args.clas ? args.clas->c_str() : "");
        return 0;
    }
    if (!java_load(args)) {
        log_debug("java_load failed");
        return 3;
    }
    if (set_caps(0) != 0) {
        log_debug("set_caps (0) failed");
        return 4;
    }
    umask(envmask);
    if (!java_start()) {
        log_debug("java_start failed");
        return 5;
    }
    install_child_handlers();
    controlled.store(getpid());
    log_debug("Waiting for a signal to be delivered");
    create_tmp_file();
    notify_ready(args);
    wait_for_request();
    remove_tmp_file();
    notify_stop();
    log_debug("Shutdown or reload requested: exiting");
    if (!java_stop()) return 6;
    int code = doreload() ? 123 : 0;
    java_destroy(); // the VM ends whatever destroy says
    return JVM_destroy(code) ? code : 7;
}

// The first moments of a forked child: its handler is in place before the
// signals the controller blocked around the fork can reach it.
[[noreturn]] void run_child(const arg_data &args, const home_data &data, uid_t uid, gid_t gid) {
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0)
        wake_pipe[0] = wake_pipe[1] = -1; // the wait then polls once a minute
    install_child_handlers();
    block_shutdown_signals(false);
    int code = child(args, data, uid, gid);
    fflush(nullptr); // the -check line; the VM's threads may still run, so no exit()
    _exit(code & 0xff);
}

// ---------------------------------------------------------------------------
// Controller loop

enum class next_step { end_ok, end_failed, restart };

// Waits until the service child has ended, reaping any other child on the
// way (the controller inherits orphans when it is a subreaper or process 1).
// The child is reaped only after `controlled` has been cleared with the
// signals held back, so the forwarder never sends to a reaped pid.
bool wait_for_service(pid_t pid, int &status) {
    for (;;) {
        siginfo_t info = {};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) < 0) {
            if (errno == EINTR) continue;
            log_error("Cannot wait for the service process %d (%s)", static_cast<int>(pid),
                      strerror(errno));
            return false;
        }
        if (info.si_pid == pid) break;
        int other;
        waitpid(info.si_pid, &other, WNOHANG); // an orphan: reaped and forgotten
    }
    block_shutdown_signals(true);
    controlled.store(0);
    bool ok = wait_for(pid, status);
    block_shutdown_signals(false);
    return ok;
}

void remove_pidf(const arg_data &args) {
    if (!args.vers && !args.chck) unlink(args.pidf.c_str()); // a missing file is already the goal
}

next_step interpret(const arg_data &args, int status) {
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        if (code != 122) remove_pidf(args);
        if (code == 0) {
            log_debug("Service shut down");
            return next_step::end_ok;
        }
        if (code == 123) {
            log_debug("Reloading service");
            return next_step::restart;
        }
        log_error("Service exit with a return value of %d", code);
        return next_step::end_failed;
    }
    if (WIFSIGNALED(status)) {
        log_error("Service killed by signal %d", WTERMSIG(status));
        return next_step::restart;
    }
    log_error("Service did not exit cleanly");
    return next_step::end_failed;
}

// Sleeps up to `seconds` unless a request reaches the controller; returns at
// once when one is already waiting.
void sleep_unless_requested(int seconds) {
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += seconds;
    sigset_t open_mask;
    block_shutdown_signals(true);
    sigprocmask(SIG_SETMASK, nullptr, &open_mask);
    for (int sig : shutdown_signals)
        sigdelset(&open_mask, sig);
    while (controller_request.load() == 0) {
        struct timespec now, left;
        clock_gettime(CLOCK_MONOTONIC, &now);
        left.tv_sec = end.tv_sec - now.tv_sec;
        left.tv_nsec = end.tv_nsec - now.tv_nsec;
        if (left.tv_nsec < 0) left.tv_sec -= 1, left.tv_nsec += 1000000000;
        if (left.tv_sec < 0) break;
        // Atomically lets the signals in and sleeps: none is missed between
        // the test above and the sleep.
        ppoll(nullptr, 0, &left, &open_mask);
    }
    block_shutdown_signals(false);
}

int controller_loop(const arg_data &args, const home_data &data, uid_t uid, gid_t gid) {
    for (int sig : shutdown_signals)
        signal(sig, controller);
    for (;;) {
        // Held back from here to the fork: a request that comes meanwhile
        // is forwarded to the new child once `controlled` names it.
        block_shutdown_signals(true);
        int pending = controller_request.exchange(0);
        if (pending == SIGTERM || pending == SIGINT) {
            // A stop that arrived while no child ran ends the controller.
            notify("STOPPING=1");
            remove_pidf(args);
            return 0;
        }
        if (pending == SIGHUP) log_debug("Reload requested: starting the service at once");
        pid_t pid = fork();
        if (pid < 0) {
            block_shutdown_signals(false);
            log_error("Cannot decouple controller/child processes");
            return 1;
        }
        if (pid == 0) run_child(args, data, uid, gid);
        time_t laststart = time(nullptr);
        stop_forwarded.store(false);
        controlled.store(pid);
        block_shutdown_signals(false);

        int status = 0;
        if (!wait_for_service(pid, status)) return 1;
        next_step next = interpret(args, status);
        if (next == next_step::end_ok) return 0;
        if (next == next_step::end_failed) return 1;
        // A child killed while a stop was on its way is not started again.
        if (WIFSIGNALED(status) && stop_forwarded.load()) {
            remove_pidf(args);
            return 0;
        }
        if (time(nullptr) < laststart + 60) {
            log_debug("Waiting 60 s to prevent looping");
            sleep_unless_requested(60);
        }
    }
}

// ---------------------------------------------------------------------------
// Detach and start-up wait

// 0 when the start marker of the process named by the pid file exists.
int check_tmp_file(const arg_data &args) {
    int pid = get_pidf(args);
    if (pid < 0) return -1;
    std::string path = "/tmp/" + std::to_string(pid) + ".vesk_up";
    log_debug("check_tmp_file: %s", path.c_str());
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

// The exit status of the detached process if it has ended, else -1.
int ended(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int wait_child(const arg_data &args, pid_t pid) {
    log_debug("wait_child %d", static_cast<int>(pid));
    int waittime = args.wait / 10, count = 10;
    if (waittime > 10) {
        count = waittime;
        waittime = 10;
    }
    bool havejvm = false;
    for (;;) {
        sleep(1);
        if (int r = ended(pid); r >= 0) return r;
        int named = read_pidf(args, false);
        if (named == -2 && havejvm) return 1;
        if (alive(named)) {
            if (check_tmp_file(args) == 0) {
                int r = ended(pid);
                return r >= 0 ? r : 0;
            }
            havejvm = true;
        }
        sleep(static_cast<unsigned>(waittime));
        if (--count <= 0) return 1;
    }
}

// The executor: detach (unless told not to), then supervise.
int executor(const arg_data &args, const home_data &data, uid_t uid, gid_t gid) {
    const char *ld = getenv("LD_LIBRARY_PATH");
    log_debug("Running w/ LD_LIBRARY_PATH=%s", ld != nullptr ? ld : "(null)");
    if (args.dtch) {
        pid_t pid = fork();
        if (pid < 0) {
            log_error("Cannot detach from parent process");
            return 1;
        }
        if (pid > 0) return args.wait <= 9 ? 0 : wait_child(args, pid);
        setsid(); // cannot fail: the forked process leads no group
    }
    envmask = umask(077);
    set_output(args.outfile, args.errfile);
    return controller_loop(args, data, uid, gid);
}

// ---------------------------------------------------------------------------
// Launch front end

// The text before the last "/" of `path`, or all of it when it has none.
std::string up_to_last_slash(const std::string &path) {
    size_t at = path.rfind('/');
    return at == std::string::npos ? path : path.substr(0, at);
}

// Puts the VM library's directory and its parent on LD_LIBRARY_PATH and
// re-executes this program under the process name.
int front_end(const arg_data &args, const home_data &data, char **argv) {
    constexpr size_t buffer_size = 2048;
    if (const char *libr = java_library(args, data)) {
        std::string dir = up_to_last_slash(libr);
        std::string parent = up_to_last_slash(dir);
        const char *old = getenv("LD_LIBRARY_PATH");
        std::string value =
            old != nullptr ? std::string(old) + ":" + dir + ":" + parent : dir + ":" + parent;
        if (value.size() > buffer_size - 1) value.resize(buffer_size - 1);
        setenv("LD_LIBRARY_PATH", value.c_str(), 1);
        log_debug("Invoking w/ LD_LIBRARY_PATH=%s", getenv("LD_LIBRARY_PATH"));
    }
    char exe[buffer_size];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0)
        exe[n] = '\0';
    else
        snprintf(exe, sizeof exe, "%s", argv[0]);
    argv[0] = const_cast<char *>(args.procname.c_str());
    execv(exe, argv);
    log_error("Cannot execute VESK executor process (%s)", exe);
    return 1;
}

// A clean signal state for a launcher started from anywhere: SIGCHLD at its
// default so children can be waited for, and the three requests unblocked.
void reset_signals() {
    signal(SIGCHLD, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    for (int sig : shutdown_signals)
        sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

} // namespace

void main_shutdown() {
    log_debug("Killing self with TERM signal");
    request_from_service(SIGTERM, false);
}

void main_reload() {
    log_debug("Killing self with HUP signal");
    request_from_service(SIGHUP, true);
}

int main(int argc, char **argv) {
    log_refresh_offset(); // before any handler may log
    reset_signals();
    std::optional<arg_data> args = arguments(argc, argv);
    if (!args) return 1;
    if (args->stop) return stop_child(*args);
    uid_t uid = 0;
    gid_t gid = 0;
    if (!checkuser(args->user ? args->user->c_str() : nullptr, uid, gid)) return 1;
    std::optional<home_data> data = home(args->home ? args->home->c_str() : nullptr);
    if (!data) return 1;
    if (args->help) {
        help(*data);
        return 0;
    }
    if (args->procname == argv[0]) return executor(*args, *data, uid, gid);
    return front_end(*args, *data, argv);
}
