#include "child.h"

#include "cache.h"
#include "capdrop.h"
#include "debug.h"
#include "java.h"
#include "listen.h"
#include "monotonic.h"
#include "pidfile.h"
#include "privilege.h"
#include "readiness.h"
#include "reports.h"
#include "signals.h"
#include "streams.h"
#include "vesk.h"
#include "vm_plan.h"
#include "watchdog.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// Creates the VM with the three requests held back. While they are ignored
// the VM installs no handlers of its own for them, and while they are
// blocked a request that arrives stays pending instead of being discarded:
// the VM's threads inherit the block, so once the handler is back and the
// main thread lets them in, every request reaches the handler.
bool create_vm(const arg_data &args, const home_data &jdk, const vm_plan &plan) {
    shutdown_signals_held held;
    if (!ignore_shutdown_signals()) return false;
    bool created = java_init(args, jdk, plan);
    if (created) ready_ignore_vm_sockets(vm_option_words(args));
    install_child_handlers();
    return created;
}

// The service is up: the controller marks it in the pid file for -status
// first, then tells the service manager (READY=1; it is its main process)
// and the command waiting with -wait, once the service is also ready by
// its own word (service_state.h).
void service_up() {
    report_up();
}

// Whether the service, now up, has taken the socket handed to it within its
// grace. If not, it is never up: an error line, and the command waiting with
// -wait hears it.
bool took_socket(const arg_data &args) {
    const long long end =
        now_ms() + (java_main_form() ? listen_take_grace_ms : listen_take_settle_ms);
    for (;;) {
        if (java_inherited_taken()) {
            log_debug("The service has taken its listening socket");
            return true;
        }
        if (now_ms() >= end) break;
        if (request_within(20)) return false;
    }
    const std::string where = args.listen ? args.listen->text : "the service manager's socket";
    log_error("The service has not taken the socket it was handed (%s) through "
              "System.inheritedChannel(): connections to it go unanswered",
              where.c_str());
    report_untaken();
    return false;
}

// The child says when the service begins to stop or reload.
void notify_stop() {
    report_stopping(doreload());
}

// The one-shot modes: -version and -check end right after the VM exists.
int one_shot(const arg_data &args) {
    if (args.vers) return java_version() ? exit_ok : exit_pidfile;
    std::optional<std::string> clas = java_service_class(args);
    if (!clas || !java_check(*clas)) return exit_check_failed;
    printf("Service \"%s\" checked successfully\n", clas->c_str());
    return exit_ok;
}

int child(const service_setup &setup, const vm_plan &plan) {
    const arg_data &args = setup.args;
    (void)check_pid(args); // the controller holds the claim; this only looks
    setpgrp();             // cannot fail in a fresh child that leads no group
    const char *user = args.user ? args.user->c_str() : nullptr;
    // A service handed its socket binds nothing that needs a capability:
    // it keeps none from the switch on.
    const cap_set keep = setup.listener ? no_capabilities : CAPSMIN;
    if (linuxset_user_group(user, static_cast<int>(setup.uid), static_cast<int>(setup.gid), keep) !=
        0)
        return exit_privilege;
    // Set after the switch, which clears it: the service never outlives
    // the controller that holds its claim.
    if (!end_with_controller()) return exit_pidfile;
    // Decided while this is the only thread: one that holds no capability
    // now has none to hand to the threads created later.
    const bool privileged = holds_capabilities();
    // What the service's user cannot see, the VM skips without a word.
    if (!args.vers) (void)log_missing_class_path(vm_option_words(args));
    if (!create_vm(args, setup.jdk, plan)) {
        log_debug("java_init failed");
        return exit_vm_failed;
    }
    log_debug("java_init done");
    if (args.vers || args.chck) return one_shot(args);
    cache_check_mapped(plan.archive);
    // From the VM's first moments: a load or a start that hangs is a hang.
    // The first beat says that the VM exists; the heartbeat thread's follow.
    if (beat_period_ms() > 0) {
        if (!java_heartbeat(beat_period_ms())) return exit_vm_failed;
        say_beat();
    }

    std::optional<std::string> clas = java_service_class(args);
    if (!clas || !java_load(args, *clas)) {
        log_debug("java_load failed");
        return exit_load_failed;
    }
    log_debug("java_load done");
    // Every thread, not only this one: the VM's and those that init started.
    if (privileged && !drop_capabilities_everywhere()) {
        log_debug("set_caps (0) failed");
        return exit_privilege;
    }
    restore_umask();
    // From the service's start on, output files reopened by the controller
    // take the place of its standard streams; without the listener it keeps
    // the files it has until the next child.
    (void)child_channel_listen();
    if (!java_start()) {
        log_debug("java_start failed");
        return exit_start_failed;
    }
    log_debug("java_start done");
    install_child_handlers();
    controlled.store(getpid());
    // A request before the service is up (a main that threw, a stop) means
    // it never was; nor is a service that has not taken the socket it was
    // handed, whose clients would wait on it unanswered.
    if (wait_until_up(effective_rule(args.ready, java_main_form())) &&
        (!setup.listener || took_socket(args)))
        service_up();
    log_debug("Waiting for a signal to be delivered");
    wait_for_request();
    // A main that threw ended the service unasked.
    if (!service_failed()) report_request();
    notify_stop();
    log_debug("Shutdown or reload requested: exiting");
    if (!java_stop()) return exit_stop_failed;
    int code = doreload() ? exit_reload : service_failed() ? exit_start_failed : exit_ok;
    java_destroy(); // the VM ends whatever destroy says
    return JVM_destroy(code) ? code : exit_destroy_failed;
}

} // namespace

// Its handler is in place before the signals the controller held back
// around the fork can reach it.
int service_child(const service_setup &setup, const vm_plan &plan) {
    // SIGPIPE stays ignored until the VM installs its own handler over it
    // (as it does under java): the child's first log lines may meet a
    // reader that has gone.
    open_wake_pipe();
    reset_operator_signals();
    install_child_handlers();
    unblock_shutdown_signals();
    // The socket becomes standard input before anything else can run. The
    // setup's owner is never destroyed here: the child ends by _exit.
    if (setup.listener && !take_service_socket(setup.listener.get())) return exit_vm_failed;
    if (setup.listener) ready_held_socket(STDIN_FILENO);
    return child(setup, plan);
}
