#include "watchdog.h"

#include "capture.h"
#include "monotonic.h"
#include "reports.h"

#include <algorithm>
#include <csignal>
#include <string>

namespace {

TEST(watchdog, the_heartbeats_period_follows_both_watchdogs) {
    struct plan_case {
        int seconds;
        const char *usec; // WATCHDOG_USEC, or none
        const char *pid;  // WATCHDOG_PID: "self", another's, or none
        int period;
        bool manager;
    };
    const plan_case cases[] = {
        {0, nullptr, nullptr, 0, false},
        {3, nullptr, nullptr, 750, false},
        {1, nullptr, nullptr, 250, false},
        {60, nullptr, nullptr, 1000, false},  // at most a second
        {0, "2000000", nullptr, 500, true},   // systemd's alone
        {0, "2000000", "self", 500, true},    // named for this process
        {0, "2000000", "1", 0, false},        // another process's
        {0, "100000", nullptr, 50, true},     // at least 50 ms
        {20, "30000000", "self", 1000, true}, // the shorter one, capped
        {2, "60000000", nullptr, 500, true},  // -watchdog the shorter
        {0, "soon", nullptr, 0, false},       // no time
        {0, "-5", nullptr, 0, false},
        {4, "", nullptr, 1000, false},
    };
    for (const plan_case &c : cases) {
        forked_result r = run_forked([&] {
            if (c.usec) setenv("WATCHDOG_USEC", c.usec, 1);
            std::string self = std::to_string(getpid());
            if (c.pid)
                setenv("WATCHDOG_PID", std::string(c.pid) == "self" ? self.c_str() : c.pid, 1);
            watchdog_plan(c.seconds);
            bool ok =
                beat_period_ms() == c.period && (manager_watchdog_period_ms() > 0) == c.manager;
            return ok ? 0 : 1;
        });
        EXPECT_EQ(r.status, 0) << c.seconds << " " << (c.usec ? c.usec : "-") << " "
                               << (c.pid ? c.pid : "-");
    }
}

// A child of the test that beats `beats` times, 100 ms apart, then goes
// silent; its SIGQUIT is a byte on `quit`.
int quit_pipe[2];
void on_quit(int) {
    char byte = 'Q';
    (void)!write(quit_pipe[1], &byte, 1);
}

pid_t beating_child(int beats, bool then_exit) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    child_channel_in_child();
    signal(SIGQUIT, on_quit);
    for (int i = 0; i < beats; ++i) {
        say_beat();
        usleep(100000);
    }
    if (then_exit) _exit(0);
    for (;;)
        pause();
}

TEST(watchdog, a_silent_child_gets_a_dump_request_then_its_end) {
    forked_result r = run_forked([] {
        if (pipe(quit_pipe) < 0) return 10;
        watchdog_plan(1);
        if (!child_channel_open()) return 11;
        const long long began = now_ms();
        pid_t pid = beating_child(15, false); // beats for 1.5 s, then hangs
        child_channel_in_controller();
        child_reports reports;
        watch_heartbeats(pid, child_channel_fd(), reports);
        const long long took = now_ms() - began;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return 12;
        char byte = 0;
        if (read(quit_pipe[0], &byte, 1) != 1 || byte != 'Q') return 13; // asked for a dump
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return 14;
        // Silent for the watchdog's second after its last beat, then the
        // dump's wait: not before.
        return took >= 1500 + 1000 + dump_wait_ms - 100 ? 0 : 15;
    });
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> log = messages(r.err);
    EXPECT_NE(std::find(log.begin(), log.end(), "Service hung: no heartbeat for 1 s"), log.end())
        << r.err;
}

TEST(watchdog, a_beating_child_that_ends_is_left_alone) {
    forked_result r = run_forked([] {
        if (pipe(quit_pipe) < 0) return 10;
        watchdog_plan(1);
        if (!child_channel_open()) return 11;
        pid_t pid = beating_child(25, true); // beats for 2.5 s, more than the watchdog
        child_channel_in_controller();
        child_reports reports;
        watch_heartbeats(pid, child_channel_fd(), reports);
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return 12;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 13;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("Service hung"), std::string::npos) << r.err;
}

} // namespace
