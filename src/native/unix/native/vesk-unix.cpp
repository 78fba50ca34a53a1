// The process model: one executable plays every role. The front end
// re-executes itself under the process name; the executor detaches and may
// wait for the start-up; the controller supervises and restarts; the child,
// whose life is in child, hosts the VM and runs the service. The services
// they share are in pidfile, privilege, streams and signals; the reading of
// the child's exit status is in status.
#include "arguments.h"
#include "cache.h"
#include "child.h"
#include "debug.h"
#include "handover.h"
#include "help.h"
#include "home.h"
#include "java.h"
#include "leftovers.h"
#include "listen.h"
#include "monotonic.h"
#include "notify.h"
#include "pidfile.h"
#include "privilege.h"
#include "readiness.h"
#include "reopen.h"
#include "reports.h"
#include "restart_policy.h"
#include "service_setup.h"
#include "signals.h"
#include "status.h"
#include "streams.h"
#include "vesk.h"
#include "wait_for.h"
#include "watch.h"
#include "watchdog.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Service child

// The forked child: the service's life, then its exit code to the
// controller.
[[noreturn]] void run_child(const service_setup &setup, const vm_plan &plan) {
    int code = service_child(setup, plan);
    fflush(nullptr); // the -check line; the VM's threads may still run, so no exit()
    _exit(code & 0xff);
}

// ---------------------------------------------------------------------------
// Controller loop

// Whether an operator's reload hands over (handover.h), decided once.
bool handover_wanted_now = false;

// Whether the controller's wait for its child gives way to a hand-over.
bool handover_asked() {
    return handover_requested.load() && !stop_forwarded.load();
}

enum class service_end { ended, failed, handover };

// Waits until the service child has ended, reaping any other child on the
// way (the controller inherits orphans when it is a subreaper or process 1),
// or until an operator's reload asks for a hand-over. The child is reaped
// only after `controlled` has been cleared with the signals held back, so
// the forwarder never sends to a reaped pid. What the child reported on its
// channel is in its `reports` afterwards.
service_end wait_for_service(watched_child &child, int &status) {
    const pid_t pid = child.pid;
    watched_child *one[] = {&child};
    if (watch_children(one, 1, handover_wanted_now ? handover_asked : nullptr) < 0)
        return service_end::handover;
    for (;;) {
        siginfo_t info = {};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) < 0) {
            if (errno == EINTR) continue;
            log_error("Cannot wait for the service process %d (%m)", static_cast<int>(pid));
            return service_end::failed;
        }
        if (info.si_pid == pid) break;
        int other;
        // An orphan, reported ended just now: this cannot fail.
        (void)waitpid(info.si_pid, &other, WNOHANG);
    }
    shutdown_signals_held held;
    controlled.store(0);
    hear_reports(child.channel, child.reports); // the child has ended: all it said is there
    child_channel_close();
    child.channel = -1;
    if (wait_for(pid, status)) return service_end::ended;
    log_error("Cannot wait for the service process %d (%m)", static_cast<int>(pid));
    return service_end::failed;
}

// Sleeps up to `ms` unless a request reaches the controller; returns at
// once when one is already waiting. A service manager's watchdog hears
// meanwhile that the controller lives.
void sleep_unless_requested(long long ms_asked) {
    const long long end = now_ms() + ms_asked;
    shutdown_signals_held held;
    sigset_t open_mask = held.open_mask();
    const reopen_held reopening; // let in by the sleep alone, as the three
    while (controller_request.load() == 0) {
        // A rotation meanwhile: the controller's own files now, the
        // next child inherits them.
        reopen_if_asked(false);
        long long ms = end - now_ms();
        if (ms <= 0) break;
        manager_watchdog_alive();
        if (int period = manager_watchdog_period_ms(); period > 0 && ms > period) ms = period;
        struct timespec left = {static_cast<time_t>(ms / 1000),
                                static_cast<long>(ms % 1000) * 1000000};
        // Atomically lets the signals in and sleeps: none is missed between
        // the test above and the sleep. An interruption is the point of it.
        (void)ppoll(nullptr, 0, &left, &open_mask);
    }
}

// Pauses before the next child after `end` as the policy says, and says so:
// the log line, STATUS=, and the mark that -status reads. A request (an
// operator's reload or stop) cuts the pause short. False when the policy
// gives up instead.
bool pause_before_restart(const restart_policy &policy, restart_history &history,
                          const child_end &end) {
    const restart_step step = next_restart(policy, history, end, now_ms());
    const std::string text = restart_text(policy, step, end);
    log_error("%s", text.c_str());
    notify(("STATUS=" + text).c_str());
    if (step.give_up || step.pause_ms == 0) return !step.give_up;
    log_debug("Waiting %s s to prevent looping", seconds_text(step.pause_ms).c_str());
    mark_restart(realtime_ms() + step.pause_ms);
    sleep_unless_requested(step.pause_ms);
    mark_restart(0);
    return true;
}

// Forks a child with a channel of its own (a hand-over's `next` one, or
// the one that follows no other); -1 after an error line. The child lets
// go of what is the controller's, then lives the service's life.
pid_t fork_child(const service_setup &setup, const vm_plan &plan, bool next) {
    // Without the channel the child runs all the same; one that should send
    // heartbeats is then seen as hung.
    (void)child_channel_open();
    pid_t pid = fork();
    if (pid < 0) {
        log_failure("fork", "Cannot decouple controller/child processes");
        child_channel_close();
        return -1;
    }
    if (pid == 0) {
        pidf_in_child();
        cache_in_child();
        child_channel_in_child();
        ready_channel_close(); // the controller tells the waiting command
        if (next) handover_in_child();
        run_child(setup, plan);
    }
    child_channel_in_controller();
    return pid;
}

// Forks the next child. A request that comes from the test of pending
// requests to the fork is held back, and then forwarded to the new child
// once `controlled` names it. 0 when a stop that arrived while no child ran
// ends the controller instead; -1 when the fork failed.
pid_t spawn_child(const service_setup &setup, const vm_plan &plan) {
    shutdown_signals_held held;
    int pending = controller_request.exchange(0);
    if (pending == SIGTERM || pending == SIGINT) return 0;
    if (pending == SIGHUP) log_debug("Reload requested: starting the service at once");
    // The controller holds the child's claim, beyond the service's reach.
    if (int refused = claim_pidf(setup.args)) {
        say_ended(refused);
        return -1;
    }
    pid_t pid = fork_child(setup, plan, false);
    if (pid < 0) {
        release_claim();
        return -1;
    }
    name_child(setup.args, pid);
    stop_forwarded.store(false);
    reload_forwarded.store(false);
    handover_requested.store(false); // this child is what a reload asked for
    controlled.store(pid);
    return pid;
}

// A hand-over's next child, forked while the running one serves: its own
// claim, its own channel; no request pending is taken here (they go to the
// running child), and the running child's flags stay.
pid_t spawn_next(const service_setup &setup, const vm_plan &plan) {
    shutdown_signals_held held;
    if (claim_next_pidf(setup.args) != 0) return -1;
    pid_t pid = fork_child(setup, plan, true);
    if (pid < 0) {
        release_next_claim(false);
        return -1;
    }
    controlled_other.store(pid);
    return pid;
}

// The user the service runs as, whose own files its output may go to.
uid_t service_user(const service_setup &setup) {
    return setup.args.user ? setup.uid : geteuid();
}

int controller_loop(service_setup &setup) {
    const arg_data &args = setup.args;
    // Supervising comes first: a reader of standard error that stalls
    // costs it lines, never a wait.
    log_never_wait();
    if (!install_forwarder()) return 1;
    // A rotation's request, carried out in the watch of a child and in the
    // pause before a restart (reopen).
    if (!reopen_plan(args.outfile, args.errfile, service_user(setup))) return 1;
    // Without it the service's orphans are not ours to end; it runs all the same.
    (void)become_subreaper();
    watchdog_plan(args.vers || args.chck ? 0 : args.watchdog);
    handover_wanted_now = handover_wanted(setup);
    handover_reloads.store(handover_wanted_now);
    // Held from before the first child to the controller's end, so that a
    // second instance is refused and -stop finds the controller even while
    // no child runs. Without it no child is started, and a command still
    // waiting learns why as it would from a child.
    if (int refused = hold_pidf(args)) {
        say_ended(refused);
        return 1;
    }
    // Whether a VM that runs out of memory ends with exit code 3.
    const bool exits_on_oom = vm_flag_on(vm_option_words(args), "ExitOnOutOfMemoryError");
    pid_t last = 0;
    restart_history history;
    for (;;) {
        ready_channel_drop_unheard();
        const vm_plan plan = plan_vm(args, cache_before_child(setup));
        pid_t pid = spawn_child(setup, plan);
        if (pid < 0) return 1;
        if (pid == 0) {
            // A stop that arrived while no child ran ends the controller.
            log_debug("Service shut down");
            notify("STOPPING=1");
            remove_pidf(args, last);
            return 0;
        }
        last = pid;
        long long started_ms = now_ms();
        int status = 0;
        watched_child child = watching(pid, child_channel_fd(), watch_role::instance);
        service_end end;
        while ((end = wait_for_service(child, status)) == service_end::handover)
            if (hand_over(setup, child, spawn_next, exits_on_oom) == handover_result::moved)
                started_ms = now_ms(); // the restart policy counts the next child's life
        if (end == service_end::failed) return 1;
        pid = child.pid; // the last hand-over's child
        last = pid;
        const child_reports &reports = child.reports;
        end_leftovers(); // before the next child, and before the controller's end
        release_claim(); // the child has gone, whatever it left behind
        if (cache_after_child(setup, status, reports)) {
            // Its start failed from the archive, now removed: at once, without it.
            name_controller(); // until the next child claims the file
            continue;
        }
        child_outcome outcome =
            interpret(status, stop_forwarded.load(), reports, exits_on_oom,
                      reports.crashed ? vm_error_file(vm_option_words(args), pid) : "");
        if (outcome.next != next_step::restart) {
            // A command still waiting learns why no service came up.
            if (WIFEXITED(status)) say_ended(WEXITSTATUS(status));
            if (!outcome.keep_pidf) remove_pidf(args, pid);
            return outcome.next == next_step::end_ok ? 0 : 1;
        }
        name_controller(); // until the next child claims the file
        // An operator's reload is carried out at once, also when its child
        // died instead of ending for it (killed in a stop that hung, say):
        // the next child is what was asked for, and each child needs a
        // request of its own. The pause keeps a child that crashes, or a
        // service that asks for its own reload (from its init, say), from
        // looping.
        const bool asked_from_outside = reload_forwarded.load();
        if (asked_from_outside) {
            log_debug("Reload requested from outside: starting the service at once");
        } else if (const long long now = now_ms(); !pause_before_restart(
                       args.policy, history, end_of(status, reports, now - started_ms, now))) {
            say_ended(exit_gave_up); // a command still waiting learns it too
            remove_pidf(args, pid);
            return exit_gave_up;
        }
        // The output files may have been renamed (rotated): the new child
        // writes to files of those names.
        if (!set_output(args.outfile, args.errfile, service_user(setup))) {
            remove_pidf(args, pid);
            return 1;
        }
    }
}

// ---------------------------------------------------------------------------
// Detach and start-up wait

// The exit status of the detached process if it has ended, else -1.
int ended(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Why the detached process ended before the service was up, on the
// waiting parent's standard error; the status the waiting parent ends with.
int not_up(const arg_data &args, int status, const ready_news &last) {
    if (last.what == ready_news::ended && last.code == exit_running) {
        log_refused_start(args); // as the refusal itself names it
    } else if (last.what == ready_news::ended && last.code != exit_ok) {
        log_error("Service exit with a return value of %d", last.code);
    } else if (status == 0) {
        log_error("Service ended before it was up");
    }
    return status == 0 ? 1 : status;
}

// -wait: 0 as soon as the detached controller's child says the service is
// up (on `channel`), the detached process's status once it has ended (1
// for a 0 before the service was up), 1 when the time is up (wait_limit_ms).
int wait_child(const arg_data &args, pid_t pid, const unique_fd &channel) {
    log_debug("wait_child %d", static_cast<int>(pid));
    const long long deadline = now_ms() + wait_limit_ms(args.wait);
    // The detached process's end, and news on the channel.
    watch watch;
    watch.follow(pid);
    watch.readable = channel.get();
    ready_news last;
    for (;;) {
        ready_news news = watch.readable >= 0 ? hear(watch.readable) : ready_news{};
        if (news.what == ready_news::up) {
            int r = ended(pid);
            return r >= 0 ? r : 0;
        }
        if (news.what == ready_news::untaken) {
            log_error("The service runs but has not taken its listening socket: it is not up");
            return 1;
        }
        if (news.what == ready_news::ended) last = news;
        if (news.what == ready_news::closed) watch.readable = -1; // no writer is left
        if (news.what != ready_news::nothing) continue;
        if (int r = ended(pid); r >= 0) return not_up(args, r, last);
        if (!watch.pause_until(deadline)) return 1;
    }
}

// A daemon keeps nothing of its starter's but the standard streams (an
// init script's lock file, say) and the descriptors in `keep` (the
// readiness channel, the listening socket; -1 for none). In the foreground
// the caller owns that environment, and it stays.
void close_inherited(std::initializer_list<int> keep) {
    auto close_from_to = [](unsigned first, unsigned last) {
        if (first > last || close_range(first, last, 0) == 0) return;
        for (unsigned fd = first; fd <= last && fd < 1024; ++fd)
            (void)close(static_cast<int>(fd)); // an old kernel: most are not open, which is fine
    };
    std::vector<int> kept(keep);
    std::sort(kept.begin(), kept.end());
    unsigned from = 3;
    for (int fd : kept) {
        if (fd < static_cast<int>(from)) continue;
        close_from_to(from, static_cast<unsigned>(fd) - 1);
        from = static_cast<unsigned>(fd) + 1;
    }
    close_from_to(from, ~0U);
}

// The executor: detach (unless told not to), then supervise.
int executor(service_setup &setup) {
    const arg_data &args = setup.args;
    // Before anything is forked: no process below the controller can speak
    // to the service manager as the unit. A jar's main class is known only
    // to the VM; the jar names the service then.
    notify_take_socket(args.clas ? *args.clas : args.jar ? *args.jar : std::string());
    const char *ld = getenv("LD_LIBRARY_PATH");
    log_debug("Running w/ LD_LIBRARY_PATH=%s", ld != nullptr ? ld : "(null)");
    // Before detaching: a port in use is said to the command that starts.
    if (!args.vers && !args.chck) {
        std::optional<unique_fd> socket = service_socket(args.listen, !args.nohandover);
        if (!socket) return 1;
        setup.listener = std::move(*socket);
    }
    if (args.dtch) {
        // Opened before the fork: the waiting parent keeps one end, the
        // detached side the other. Without it -wait cannot wait.
        unique_fd heard;
        if (args.wait > 9 && !(heard = ready_channel_open())) return 1;
        pid_t pid = fork();
        if (pid < 0) {
            log_failure("fork", "Cannot detach from parent process");
            return 1;
        }
        if (pid > 0) {
            ready_channel_close();  // the detached side's end
            setup.listener.reset(); // the controller's alone
            return heard ? wait_child(args, pid, heard) : 0;
        }
        setsid();      // cannot fail: the forked process leads no group
        heard.reset(); // the waiting parent's end
        close_inherited({ready_channel_fd(), setup.listener.get()});
    }
    tighten_umask();
    if (!set_output(args.outfile, args.errfile, service_user(setup)))
        return 1; // before any child starts
    return controller_loop(setup);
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
int front_end(const arg_data &args, const home_data &jdk, char **argv) {
    constexpr size_t buffer_size = 2048;
    if (const char *libr = java_library(args, jdk)) {
        std::string dir = up_to_last_slash(libr);
        std::string parent = up_to_last_slash(dir);
        const char *old = getenv("LD_LIBRARY_PATH");
        // An empty entry means the working directory to the dynamic
        // loader: the old value keeps only its entries that name one.
        std::string value;
        for (std::string_view rest = old != nullptr ? old : ""; !rest.empty();) {
            size_t colon = rest.find(':');
            std::string_view entry = rest.substr(0, colon);
            if (!entry.empty()) value.append(entry).append(":");
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
        value += dir + ":" + parent;
        if (value.size() > buffer_size - 1) value.resize(buffer_size - 1);
        if (setenv("LD_LIBRARY_PATH", value.c_str(), 1) < 0)
            log_error("Cannot set LD_LIBRARY_PATH (%m)");
        const char *now = getenv("LD_LIBRARY_PATH");
        log_debug("Invoking w/ LD_LIBRARY_PATH=%s", now != nullptr ? now : "(null)");
    }
    char exe[buffer_size];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
    } else {
        log_debug("Cannot read /proc/self/exe (%m): executing %s", argv[0]);
        snprintf(exe, sizeof exe, "%s", argv[0]);
    }
    // The executor gets the words as they are now, every argument file read
    // and the variable's options in place: a file is read only once (it
    // may be a pipe), and the executor reads none again.
    std::vector<std::string> words = args.words;
    std::vector<char *> vector = {const_cast<char *>(args.procname.c_str())};
    for (std::string &w : words)
        vector.push_back(w.data());
    vector.push_back(nullptr);
    if (setenv(expanded_marker, "1", 1) < 0) {
        log_error("Cannot set %s (%m)", expanded_marker);
        return 1;
    }
    execv(exe, vector.data());
    if (errno == E2BIG) {
        // More than one exec carries (a word of an argument file longer
        // than the kernel takes, say): the executor gets the words as given
        // and reads the files and the variable again itself.
        log_debug("execv: %m: executing with the words as given");
        (void)unsetenv(expanded_marker); // fails only for an invalid name
        argv[0] = const_cast<char *>(args.procname.c_str());
        execv(exe, argv);
    }
    log_failure("execv", "Cannot execute VESK executor process (%s)", exe);
    return 1;
}

} // namespace

// Descriptors 0 to 2 open before anything else opens one: otherwise the
// first files and pipes opened would become standard output and error, and
// log lines would land in them.
void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int null = open("/dev/null", O_RDWR);
        // Taking the lowest free number, it is `fd` itself; should it not
        // open, nothing better is left to do than to go on.
        if (null >= 0 && null != fd) {
            (void)dup2(null, fd);
            close(null);
        }
    }
}

int main(int argc, char **argv) {
    open_standard_descriptors();
    log_refresh_offset(); // before any handler may log
    log_check_stream();
    reset_signals();
    std::optional<arg_data> args = arguments(argc, argv);
    if (!args) return 1;
    // The commands on a running instance: its pid file is all they need.
    if (args->stop) return stop_child(*args);
    if (args->status) return status_pidf(*args);
    if (args->reload) return reload_pidf(*args);
    if (args->reopen) return reopen_pidf(*args);
    service_setup setup;
    if (!checkuser(args->user ? args->user->c_str() : nullptr, setup.uid, setup.gid)) return 1;
    std::optional<home_data> jdk = home(args->home ? args->home->c_str() : nullptr);
    if (!jdk) return 1;
    if (args->help) {
        help(*jdk);
        return 0;
    }
    if (args->procname != argv[0]) return front_end(*args, *jdk, argv);
    setup.args = std::move(*args);
    setup.jdk = std::move(*jdk);
    return executor(setup);
}
