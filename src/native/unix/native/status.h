// The controller's reading of its child's wait status.
#pragma once

#include "reports.h"
#include "restart_policy.h"

#include <string>
#include <sys/types.h>
#include <vector>

enum class next_step { end_ok, end_failed, restart };

struct child_outcome {
    next_step next;
    bool keep_pidf; // the pid file stays: it names another instance, or the next child claims it
};

// What follows the end of the child with wait status `status`; logs the
// line of that case. `stop_forwarded`: a stop was on its way to the child,
// so no new child follows it, whether it was killed or ended for a reload.
// `reports`: what the child said before it ended. A failure code after the
// service was up, with no stop or reload requested, is a crash, restarted
// like a child killed by a signal; `exits_on_oom`: the VM ends with code 3
// when it runs out of memory (-XX:+ExitOnOutOfMemoryError), which a code 3
// not of the service's own System.exit then names as the cause. A VM that
// crashed (its abort hook said so) is a crash, whatever its status, and
// its line names `error_file`, the VM's report of it.
child_outcome interpret(int status, bool stop_forwarded, const child_reports &reports,
                        bool exits_on_oom, const std::string &error_file = {});

// Why a child that is to be restarted (interpret's next_step::restart, with
// no operator's reload) ended, for the restart policy: hung (the watchdog
// killed it) before crashed, before its wait status; `lived_ms` from its
// fork, and the time its service was up from `reports` to `now_ms`.
child_end end_of(int status, const child_reports &reports, long long lived_ms, long long now_ms);

// Where the VM of child `pid` writes its crash report, by the VM options
// `words` (the last -XX:ErrorFile=, its %p the pid and %% a %), else
// hs_err_pid<pid>.log in the working directory, which the child shares
// with the controller. Of that and the VM's own second choice in /tmp, the
// first that exists; the first when neither does.
std::string vm_error_file(const std::vector<std::string> &words, pid_t pid);
