#include "status.h"

#include "debug.h"
#include "vesk.h"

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
const exit_rule exit_rules[] = {
    {exit_ok, {next_step::end_ok, false}, "Service shut down"},
    {exit_reload, {next_step::restart, false}, "Reloading service"},
};

} // namespace

child_outcome interpret(int status, bool stop_forwarded) {
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        if (code == exit_reload && stop_forwarded) {
            // Stopping for a reload when the stop came: the stop wins.
            log_debug("Service shut down");
            return {next_step::end_ok, false};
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
