// The controller's reading of its child's wait status.
#pragma once

enum class next_step { end_ok, end_failed, restart };

struct child_outcome {
    next_step next;
    bool keep_pidf; // the pid file stays: it names another instance, or the next child claims it
};

// What follows the end of the child with wait status `status`; logs the
// line of that case. `stop_forwarded`: a stop was on its way to the child,
// so no new child follows it, whether it was killed or ended for a reload.
child_outcome interpret(int status, bool stop_forwarded);
