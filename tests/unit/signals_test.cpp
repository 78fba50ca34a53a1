#include "debug.h"
#include "signals.h"

#include "capture.h"

#include <algorithm>
#include <pwd.h>

namespace {

// Each case runs in a process of its own: dispositions, masks and the
// request are process-wide and set once.

TEST(signals, the_first_request_decides) {
    struct request_case {
        std::vector<int> sent;
        bool reload;
        size_t refused; // "Shutdown or reload already scheduled" lines, at debug priority
    };
    const request_case cases[] = {
        {{SIGTERM}, false, 0},         {{SIGINT}, false, 0},
        {{SIGHUP}, true, 0},           {{SIGHUP, SIGTERM}, true, 1},
        {{SIGTERM, SIGHUP}, false, 1}, {{SIGINT, SIGINT, SIGHUP}, false, 2},
    };
    for (const request_case &c : cases) {
        forked_result r = run_forked([&] {
            log_debug_flag = true;
            install_child_handlers();
            if (stopping()) return 10;
            for (int sig : c.sent)
                raise(sig); // unblocked: handled before raise returns
            return stopping() ? (doreload() ? 1 : 0) : 11;
        });
        EXPECT_EQ(r.status, c.reload ? 1 : 0) << c.sent.size() << " signals";
        // An ordinary event: never an error line.
        EXPECT_EQ(r.err.find(" error: "), std::string::npos) << r.err;
        std::vector<std::string> log = messages(r.err);
        EXPECT_EQ(std::count(log.begin(), log.end(), "Shutdown or reload already scheduled"),
                  static_cast<std::ptrdiff_t>(c.refused));
    }
}

TEST(signals, signal_set_hides_the_programs_own_handlers) {
    forked_result r = run_forked([] {
        int failed = 0;
        signal(SIGUSR1, SIG_DFL);
        if (signal_set(SIGUSR1, handler) != reinterpret_cast<void *>(SIG_DFL)) failed |= 1;
        if (signal_set(SIGUSR1, controller) != nullptr) failed |= 2; // previous: handler
        if (signal_set(SIGUSR1, SIG_IGN) != nullptr) failed |= 4;    // previous: controller
        if (signal_set(SIGUSR1, handler) != reinterpret_cast<void *>(SIG_IGN)) failed |= 8;
        if (signal_set(SIGKILL, handler) != nullptr) failed |= 16; // cannot be caught
        install_child_handlers();
        // Installed over handler itself: nothing to hand back.
        if (handler_hup || handler_trm || handler_int) failed |= 32;
        return failed;
    });
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> log = messages(r.err);
    ASSERT_EQ(log.size(), 1u) << r.err;
    EXPECT_EQ(log[0].rfind("Cannot install the handler of signal 9 (", 0), 0u) << log[0];
}

TEST(signals, requests_wait_while_held_back) {
    forked_result r = run_forked([] {
        install_child_handlers();
        sigset_t before, inside, after;
        sigprocmask(SIG_SETMASK, nullptr, &before);
        {
            shutdown_signals_held held;
            sigprocmask(SIG_SETMASK, nullptr, &inside);
            raise(SIGTERM);
            if (stopping()) return 1;
            sigset_t open = held.open_mask();
            if (sigismember(&open, SIGTERM) || !sigismember(&inside, SIGHUP)) return 2;
        }
        sigprocmask(SIG_SETMASK, nullptr, &after);
        if (!stopping() || doreload()) return 3;
        return sigismember(&after, SIGTERM) == sigismember(&before, SIGTERM) ? 0 : 4;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(signals, forwarder_keeps_requests_while_no_child_runs) {
    forked_result r = run_forked([] {
        controlled.store(0);
        controller(SIGHUP);
        if (controller_request.load() != SIGHUP) return 1;
        controller(SIGTERM);
        controller(SIGHUP); // a stop outweighs a reload
        if (controller_request.load() != SIGTERM) return 2;
        return stop_forwarded.load() ? 3 : 0;
    });
    EXPECT_EQ(r.status, 0);
}

TEST(signals, forwarder_answers_every_kill) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    forked_result r = run_forked([&] {
        log_debug_flag = true;
        controlled.store(gone);
        controller(SIGTERM);
        return stop_forwarded.load() ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> log = messages(r.err);
    std::string pid = std::to_string(gone);
    EXPECT_EQ(log, (std::vector<std::string>{"Forwarding signal 15 to process " + pid,
                                             "Process " + pid + " has already ended"}));

    if (geteuid() != 0) GTEST_SKIP() << "a refused kill needs root to become another user";
    struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    r = run_forked([&] {
        if (setuid(nobody->pw_uid) != 0) return 2;
        controlled.store(1); // init: not ours to signal
        controller(SIGHUP);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    log = messages(r.err);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "Cannot forward signal 1 to process 1 (Operation not permitted)"}));
}

TEST(signals, request_of_the_service_reaches_only_this_process) {
    // What the service asks for, and whether the child ends as a failed
    // start; before the handler owns this pid the request is only recorded,
    // after it the handler takes it as one from outside.
    struct service_case {
        std::function<void()> request;
        bool own_pid, reload, failed;
    };
    const service_case cases[] = {
        {main_reload, false, true, false},
        {main_reload, true, true, false},
        {main_shutdown, false, false, false},
        {main_shutdown, true, false, false},
        {[] { main_ended(false); }, true, false, false},
        {[] { main_ended(true); }, true, false, true},
        {[] { main_ended(true); }, false, false, true},
    };
    for (const service_case &c : cases) {
        forked_result r = run_forked([&] {
            install_child_handlers();
            // Not yet our own pid: a signal sent to it would end the test.
            controlled.store(c.own_pid ? getpid() : getppid());
            c.request();
            if (!stopping()) return 1;
            return (doreload() ? 2 : 0) | (service_failed() ? 4 : 0);
        });
        EXPECT_EQ(r.status, (c.reload ? 2 : 0) | (c.failed ? 4 : 0)) << r.err;
    }
}

} // namespace
