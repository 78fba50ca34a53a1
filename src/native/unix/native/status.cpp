#include "status.h"

#include "debug.h"
#include "vesk.h"

#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// Exit codes that the controller does not treat as failures (with no stop
// forwarded to the child). Every other
// code is a failure that ends the controller with 1.
struct exit_rule {
    int code;
    child_outcome outcome;
    const char *debug_line;
};
// The code with which the VM ends when it runs out of memory under
// -XX:+ExitOnOutOfMemoryError, at once and without its exit hook.
constexpr int oom_exit = 3;

const exit_rule exit_rules[] = {
    {exit_ok, {next_step::end_ok, false}, "Service shut down"},
    {exit_reload, {next_step::restart, false}, "Reloading service"},
};

} // namespace

child_outcome interpret(int status, bool stop_forwarded, const child_reports &reports,
                        bool exits_on_oom, const std::string &error_file) {
    if (reports.crashed) {
        log_error("Java VM crashed; its error report is %s", error_file.c_str());
        // Crashed while a stop was on its way: the stop is done.
        if (stop_forwarded) return {next_step::end_ok, false};
        return {next_step::restart, true};
    }
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        if (code == exit_reload && stop_forwarded) {
            // Stopping for a reload when the stop came: the stop wins.
            log_debug("Service shut down");
            return {next_step::end_ok, false};
        }
        // Once the service was up, the codes of a failed load or start no
        // longer mean what they mean before: nothing asked the child to end.
        const bool unasked = !stop_forwarded && !reports.requested;
        if (reports.up && unasked && code != exit_ok && code != exit_reload) {
            log_error("Service ended unexpectedly with status %d after it had started", code);
            // The service's own System.exit has its line from the child; the
            // VM's exit for a lack of memory calls no exit hook.
            if (code == oom_exit && exits_on_oom && reports.exit_call != code)
                log_error("An OutOfMemoryError ended the Java VM (ExitOnOutOfMemoryError)");
            return {next_step::restart, true};
        }
        for (const exit_rule &rule : exit_rules)
            if (rule.code == code) {
                log_debug("%s", rule.debug_line);
                return rule.outcome;
            }
        log_error("Service exit with a return value of %d", code);
        // The file of another, running instance is not ours to remove.
        return {next_step::end_failed, code == exit_running};
    }
    if (WIFSIGNALED(status)) {
        log_error("Service killed by signal %d", WTERMSIG(status));
        // Killed while a stop was on its way: the stop is done.
        if (stop_forwarded) return {next_step::end_ok, false};
        return {next_step::restart, true};
    }
    log_error("Service did not exit cleanly");
    return {next_step::end_failed, true};
}

child_end end_of(int status, const child_reports &reports, long long lived_ms, long long now_ms) {
    child_end end = {end_cause::failed, WIFEXITED(status) ? WEXITSTATUS(status) : 0};
    if (reports.hung)
        end = {end_cause::hung};
    else if (reports.crashed)
        end = {end_cause::crashed};
    else if (WIFSIGNALED(status))
        end = {end_cause::killed, WTERMSIG(status)};
    else if (end.number == exit_reload)
        end = {end_cause::own_reload};
    end.lived_ms = lived_ms;
    end.up_ms = reports.up ? now_ms - reports.up_at_ms : 0;
    return end;
}

std::string vm_error_file(const std::vector<std::string> &words, pid_t pid) {
    constexpr std::string_view option = "-XX:ErrorFile=";
    const std::string id = std::to_string(pid);
    std::string named;
    for (const std::string &w : words) {
        if (!w.starts_with(option)) continue;
        named.clear();
        for (size_t i = option.size(); i < w.size(); ++i) {
            if (w[i] == '%' && i + 1 < w.size() && (w[i + 1] == 'p' || w[i + 1] == '%')) {
                named += w[++i] == 'p' ? id : "%";
                continue;
            }
            named += w[i];
        }
    }
    const std::string fallback = "/tmp/hs_err_pid" + id + ".log";
    const std::string first = named.empty() ? "hs_err_pid" + id + ".log" : named;
    struct stat st;
    // Only looked at, never opened: a name that is not there is no file.
    if (stat(first.c_str(), &st) != 0 && stat(fallback.c_str(), &st) == 0) return fallback;
    return first;
}
