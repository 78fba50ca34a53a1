#include "debug.h"
#include "status.h"
#include "vesk.h"

#include "capture.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// The exit code sits in the second byte of a wait status, so exited(3) is 0x300, which WIFEXITED
// accepts and WEXITSTATUS reads back as 3.
int exited(int code) {
    return W_EXITCODE(code, 0);
}
// The low bits carry the signal and the exit code stays 0, so WIFSIGNALED holds.
int killed(int sig) {
    return W_EXITCODE(0, sig);
}
// A stopped child has not ended: the low byte is 0x7f and the signal takes the place of the exit
// code.
int stopped(int sig) {
    return W_STOPCODE(sig);
}

TEST(status, the_controllers_reading_of_each_end) {
    struct status_case {
        int status;
        bool stop_forwarded;
        next_step next;
        bool keep_pidf;
        std::string line; // the log line, debug lines included
        child_reports reports = {};
        bool exits_on_oom = false;
        std::string cause = {}; // a second line naming the cause
    };
    const child_reports up = {true, false, -1};
    const child_reports up_asked = {true, true, -1};
    auto crash = [](int code) {
        return "Service ended unexpectedly with status " + std::to_string(code) +
               " after it had started";
    };
    child_reports crashed;
    crashed.crashed = true;
    child_reports up_crashed = up;
    up_crashed.crashed = true;
    const std::string vm_crash = "Java VM crashed; its error report is /some/hs_err_pid42.log";
    const std::string oom = "An OutOfMemoryError ended the Java VM (ExitOnOutOfMemoryError)";
    auto value = [](int code) {
        return "Service exit with a return value of " + std::to_string(code);
    };
    const status_case cases[] = {
        {exited(exit_ok), false, next_step::end_ok, false, "Service shut down"},
        {exited(exit_reload), false, next_step::restart, false, "Reloading service"},
        // A stop forwarded while the child stopped for a reload: the stop wins.
        {exited(exit_reload), true, next_step::end_ok, false, "Service shut down"},
        {exited(exit_running), false, next_step::end_failed, true, value(exit_running)},
        {exited(exit_vm_failed), false, next_step::end_failed, false, value(exit_vm_failed)},
        {exited(exit_check_failed), false, next_step::end_failed, false, value(exit_check_failed)},
        {exited(exit_load_failed), false, next_step::end_failed, false, value(exit_load_failed)},
        {exited(exit_privilege), false, next_step::end_failed, false, value(exit_privilege)},
        {exited(exit_start_failed), false, next_step::end_failed, false, value(exit_start_failed)},
        {exited(exit_stop_failed), false, next_step::end_failed, false, value(exit_stop_failed)},
        {exited(exit_destroy_failed), false, next_step::end_failed, false,
         value(exit_destroy_failed)},
        {exited(exit_vm_aborted), false, next_step::end_failed, false, value(exit_vm_aborted)},
        {exited(exit_vm_aborted), true, next_step::end_failed, false, value(exit_vm_aborted)},
        // A VM that crashed, before the service was up or after, whatever
        // its status (SIGABRT, or the VM's own exit when it ran out of
        // native memory): restarted; with a stop on its way, done.
        {killed(SIGABRT), false, next_step::restart, true, vm_crash, crashed},
        {killed(SIGABRT), false, next_step::restart, true, vm_crash, up_crashed},
        {exited(exit_vm_failed), false, next_step::restart, true, vm_crash, crashed},
        {killed(SIGABRT), true, next_step::end_ok, false, vm_crash, up_crashed},
        {exited(exit_pidfile), false, next_step::end_failed, false, value(exit_pidfile)},
        {exited(42), false, next_step::end_failed, false, value(42)},
        {killed(SIGKILL), false, next_step::restart, true, "Service killed by signal 9"},
        {killed(SIGSEGV), false, next_step::restart, true, "Service killed by signal 11"},
        {killed(SIGKILL), true, next_step::end_ok, false, "Service killed by signal 9"},
        {stopped(SIGSTOP), false, next_step::end_failed, true, "Service did not exit cleanly"},
        // Ended unasked after the service was up: a crash, whatever the code
        // meant before.
        {exited(exit_load_failed), false, next_step::restart, true, crash(3), up, true, oom},
        {exited(exit_load_failed), false, next_step::restart, true, crash(3), up},
        {exited(exit_load_failed),
         false,
         next_step::restart,
         true,
         crash(3),
         {true, false, 3},
         true},
        {exited(exit_vm_failed), false, next_step::restart, true, crash(1), up, true},
        {exited(exit_start_failed), false, next_step::restart, true, crash(5), up},
        {exited(42), false, next_step::restart, true, crash(42), {true, false, 42}},
        {killed(SIGKILL), false, next_step::restart, true, "Service killed by signal 9", up},
        // Up, and asked to end: the codes keep their meaning.
        {exited(exit_ok), false, next_step::end_ok, false, "Service shut down", up},
        {exited(exit_reload), false, next_step::restart, false, "Reloading service", up},
        {exited(exit_stop_failed), false, next_step::end_failed, false, value(exit_stop_failed),
         up_asked},
        {exited(exit_stop_failed), true, next_step::end_failed, false, value(exit_stop_failed), up},
        {exited(exit_destroy_failed), false, next_step::end_failed, false,
         value(exit_destroy_failed), up_asked},
    };
    log_debug_flag = true;
    for (const status_case &c : cases) {
        child_outcome outcome{};
        std::vector<std::string> log = messages(stderr_of([&] {
            outcome = interpret(c.status, c.stop_forwarded, c.reports, c.exits_on_oom,
                                "/some/hs_err_pid42.log");
        }));
        EXPECT_EQ(outcome.next, c.next) << c.line;
        EXPECT_EQ(outcome.keep_pidf, c.keep_pidf) << c.line;
        std::vector<std::string> lines = {c.line};
        if (!c.cause.empty()) lines.push_back(c.cause);
        EXPECT_EQ(log, lines);
    }
    log_debug_flag = false;
}

// The crash report's name: the last -XX:ErrorFile= with its %p and %%, or
// the VM's default; of that and /tmp's, the one that exists.
TEST(status, the_vm_error_file) {
    const pid_t pid = 2147483000; // no process, so no file of it in /tmp
    const std::string id = std::to_string(pid);
    struct file_case {
        std::vector<std::string> words;
        std::string file;
    };
    const file_case cases[] = {
        {{}, "hs_err_pid" + id + ".log"},
        {{"-Xmx64m", "-XX:ErrorFile=/var/x/e_%p.log"}, "/var/x/e_" + id + ".log"},
        {{"-XX:ErrorFile=/a", "-XX:ErrorFile=/b/%%p-%p%"}, "/b/%p-" + id + "%"},
        {{"-XX:ErrorFile=rel/%p"}, "rel/" + id},
    };
    for (const file_case &c : cases)
        EXPECT_EQ(vm_error_file(c.words, pid), c.file);
    // The VM could not write where it was told: its second choice is /tmp.
    const std::string tmp = "/tmp/hs_err_pid" + id + ".log";
    FILE *f = fopen(tmp.c_str(), "wx");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(vm_error_file({"-XX:ErrorFile=/nonexistent/e_%p.log"}, pid), tmp);
    EXPECT_EQ(vm_error_file({"-XX:ErrorFile=/dev/null"}, pid), "/dev/null");
    unlink(tmp.c_str());
}

// The cause the restart policy names: the watchdog's end and the VM's crash
// before the wait status, which then says a signal or a code.
TEST(status, the_cause_of_an_end_that_is_restarted) {
    child_reports plain, hung, crashed, both;
    hung.hung = true;
    crashed.crashed = true;
    both.hung = both.crashed = true;
    struct cause_case {
        int status;
        const child_reports &reports;
        end_cause cause;
        int number;
    };
    const cause_case cases[] = {
        {killed(SIGKILL), plain, end_cause::killed, SIGKILL},
        {killed(SIGSEGV), plain, end_cause::killed, SIGSEGV},
        {killed(SIGKILL), hung, end_cause::hung, 0},
        {killed(SIGABRT), crashed, end_cause::crashed, 0},
        {exited(134), crashed, end_cause::crashed, 0},
        {killed(SIGKILL), both, end_cause::hung, 0},
        {exited(exit_reload), plain, end_cause::own_reload, 0},
        {exited(1), plain, end_cause::failed, 1},
        {exited(3), plain, end_cause::failed, 3},
    };
    for (const cause_case &c : cases) {
        const child_end end = end_of(c.status, c.reports, 1234, 5000);
        EXPECT_EQ(end.cause, c.cause) << c.status;
        EXPECT_EQ(end.number, c.number) << c.status;
        EXPECT_EQ(end.lived_ms, 1234) << c.status;
        EXPECT_EQ(end.up_ms, 0) << c.status << ": never up";
    }
    child_reports up;
    take_report({ready_news::up}, up);
    const long long at = up.up_at_ms;
    EXPECT_GT(at, 0);
    take_report({ready_news::up}, up); // up again: the first time counts
    EXPECT_EQ(up.up_at_ms, at);
    EXPECT_EQ(end_of(killed(SIGKILL), up, 9000, at + 700).up_ms, 700);
}

} // namespace
