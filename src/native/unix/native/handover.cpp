#include "handover.h"

#include "cache.h"
#include "debug.h"
#include "leftovers.h"
#include "listen.h"
#include "notify.h"
#include "pidfile.h"
#include "readiness.h"
#include "reports.h"
#include "service_state.h"
#include "signals.h"
#include "status.h"
#include "unique_fd.h"
#include "wait_for.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

// The controller's descriptors of the old child while the next one is
// forked, for handover_in_child.
int old_channel_fd = -1;
int old_pidfd = -1;
int old_socket_fd = -1;

// How long the old child has to take the connections queued for it once new
// ones go to the next child, before its stop.
constexpr int drain_ms = 1000;

// Waits until the old child has taken every connection queued on its own
// socket `fd` (none come after the steering), at most drain_ms.
void drain(int fd) {
    // A handshake under way when new connections went elsewhere still ends
    // in this queue: a moment for it first.
    struct timespec moment = {0, 2 * 1000 * 1000};
    (void)nanosleep(&moment, nullptr); // an interruption only looks sooner
    for (int waited = 0; waited < drain_ms && queued_connections(fd) > 0; ++waited) {
        moment = {0, 1000 * 1000};
        (void)nanosleep(&moment, nullptr);
    }
}

// The next child while the hand-over waits for it to be up.
const watched_child *awaited = nullptr;

bool next_is_up() {
    return awaited != nullptr && awaited->reports.up;
}

// Reaps `c`, which has ended, once every request signal has stopped naming
// it (`controlled` becomes `successor`, 0 for none): what it said last is
// heard first, then its end of the channel (`channel`) is closed. Its wait
// status; 0 after an error line when it cannot be waited for.
int reap(watched_child &c, unique_fd &channel, pid_t successor) {
    {
        shutdown_signals_held held;
        if (controlled.load() == c.pid) controlled.store(successor);
        if (controlled_other.load() == c.pid || controlled_other.load() == successor)
            controlled_other.store(0);
    }
    hear_reports(c.channel, c.reports); // it has ended: all it said is there
    channel.reset();
    c.channel = -1;
    int status = 0;
    if (!wait_for(c.pid, status))
        log_error("Cannot wait for the service process %d (%m)", static_cast<int>(c.pid));
    return status;
}

// The cache's part of the end of the hand-over's other child `c`, whose
// record is the one set aside.
void cache_after_other(const service_setup &setup, int status, const watched_child &c) {
    cache_swap_children();
    // A failed start from the archive had it removed; the next start runs
    // without it as a start always does then.
    (void)cache_after_child(setup, status, c.reports);
    cache_swap_children();
}

// The line of the end of child `c` (status.h's reading), its outcome
// aside: the hand-over decides what follows.
void log_end(const service_setup &setup, int status, const watched_child &c, bool stopped,
             bool exits_on_oom) {
    (void)interpret(status, stopped, c.reports, exits_on_oom,
                    c.reports.crashed ? vm_error_file(vm_option_words(setup.args), c.pid) : "");
}

} // namespace

bool handover_wanted(const service_setup &setup) {
    const arg_data &args = setup.args;
    return setup.listener && !args.nohandover && !args.vers && !args.chck;
}

void handover_in_child() {
    // close() alone, which is async-signal-safe.
    if (old_channel_fd >= 0) (void)close(old_channel_fd);
    if (old_pidfd >= 0) (void)close(old_pidfd);
    if (old_socket_fd >= 0) (void)close(old_socket_fd);
}

handover_result hand_over(service_setup &setup, watched_child &current, spawn_next_fn spawn,
                          bool exits_on_oom) {
    const arg_data &args = setup.args;
    handover_requested.store(false);
    log_debug("Reload requested from outside: handing over to the next service process");
    // RELOADING=1 for the service manager, whose READY=1 follows.
    notify_news({ready_news::stopping, 1});
    unique_fd old_channel = child_channel_take();
    cache_swap_children();
    ready_channel_drop_unheard();
    const vm_plan plan = plan_vm(args, cache_before_child(setup));
    // The next child's socket, where it can have one: setup.listener while
    // the old one's is kept aside.
    unique_fd old_socket;
    if (unique_fd own = next_socket(setup.listener.get())) {
        old_socket = std::move(setup.listener);
        setup.listener = std::move(own);
    }
    old_channel_fd = old_channel.get();
    old_pidfd = current.ended.get();
    old_socket_fd = old_socket.get();
    const pid_t pid = spawn(setup, plan);
    old_channel_fd = old_pidfd = old_socket_fd = -1;
    if (pid < 0) {
        if (old_socket) setup.listener = std::move(old_socket);
        cache_swap_children();
        child_channel_restore(std::move(old_channel));
        release_next_claim(true);
        log_error("Reload failed: no next service process could be started; process %d serves on",
                  static_cast<int>(current.pid));
        tell_ready_again(current.reports);
        return handover_result::failed;
    }
    watched_child next = watching(pid, child_channel_fd(), watch_role::next);
    unique_fd next_channel; // reports.h's until the next child takes over
    watched_child *both[] = {&current, &next};
    awaited = &next;
    const int first = watch_children(both, 2, next_is_up);
    awaited = nullptr;

    if (first == 1) {
        // The next child ended before it was up: the old one serves on.
        next_channel = child_channel_take();
        const int status = reap(next, next_channel, current.pid);
        const bool stopping = stop_forwarded.load();
        (void)cache_after_child(setup, status, next.reports); // the record in force is its own
        cache_swap_children();
        end_leftovers(current.pid);
        child_channel_restore(std::move(old_channel));
        // What was queued on the next child's socket is lost with it; the
        // old one had every new connection meanwhile.
        if (old_socket) {
            leave_group(setup.listener.get());
            setup.listener = std::move(old_socket);
        }
        release_next_claim(!stopping);
        if (stopping) {
            // The stop went to both: the old child's end ends the controller.
            log_debug("Service process %d ended with the stop", static_cast<int>(pid));
            return handover_result::failed;
        }
        log_end(setup, status, next, false, exits_on_oom);
        log_error("Reload failed: the next service process %d ended before it was up; process "
                  "%d serves on",
                  static_cast<int>(pid), static_cast<int>(current.pid));
        tell_ready_again(current.reports);
        return handover_result::failed;
    }

    if (first == 0) {
        // The old child ended first (it crashed, or a stop went to both):
        // the next one is the instance from now on, not up yet.
        const int status = reap(current, old_channel, pid);
        if (old_socket) {
            (void)steer_connections(setup.listener.get(), true);
            leave_group(old_socket.get());
            old_socket.reset();
        }
        log_end(setup, status, current, stop_forwarded.load(), exits_on_oom);
        cache_after_other(setup, status, current);
        const bool up = next.reports.up; // heard in the same wake
        move_claim(args, pid, up);
        next.role = watch_role::instance;
        if (up) show_instance(next.reports);
        end_leftovers(pid);
        current = std::move(next);
        return handover_result::moved;
    }

    // The next child is up: the one step, then the old one's stop.
    move_claim(args, pid, true);
    next.role = watch_role::instance;
    show_instance(next.reports); // READY=1, naming the next child
    {
        shutdown_signals_held held;
        controlled.store(pid);
        controlled_other.store(current.pid);
    }
    current.role = watch_role::old;
    // Emptied, it gets nothing more; it listens on until the old child has
    // ended, so that a server blocked in accept on it stops as it would
    // (one that found its socket shut would log an accept failure).
    if (old_socket && steer_connections(setup.listener.get(), true)) drain(old_socket.get());
    log_debug("Service process %d is up: stopping process %d", static_cast<int>(pid),
              static_cast<int>(current.pid));
    // Ours and not yet reaped: its pid still names it.
    (void)kill(current.pid, SIGTERM);
    watched_child *pair[] = {&next, &current};
    for (;;) {
        const int ended = watch_children(pair, 2, nullptr);
        if (ended == 1) break;
        // The next child ended first: it is the loop's to reap and read once
        // the old one's stop is done.
        next.done = true;
    }
    const int status = reap(current, old_channel, pid);
    if (old_socket) leave_group(old_socket.get()); // whoever else still holds it
    old_socket.reset();
    // The stop was asked for: only another end says more than a debug line.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        log_debug("Service process %d stopped after the hand-over", static_cast<int>(current.pid));
    else
        log_end(setup, status, current, true, exits_on_oom);
    cache_after_other(setup, status, current);
    end_leftovers(pid);
    next.done = false;
    current = std::move(next);
    return handover_result::moved;
}
