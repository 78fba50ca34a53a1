// The child's channel to its controller: the child's heartbeats and its
// reports of what only it knows, and the controller's hearing of them.
//
// The channel is a socket pair of the readiness channel's kind
// (readiness.h), opened by the controller before each fork: the child keeps
// one end and says on it that its VM lives (a heartbeat), the controller
// keeps the other and hears it. Both are close-on-exec.
//
// The controller's words go the other way on the same pair: the mark that
// the service is up, and the output files it opened again (log rotation),
// which a thread of the child's, its listener, takes from the service's
// start on.
//
// The two channels carry the same messages, and their one home is here:
// what a message says (ready_news), the bytes that say it (message_of,
// with which say_up and say_ended of readiness.h write too) and hear, the
// reader of both: of the controller's end of this channel, and of the end
// of the readiness channel that the command waiting with -wait holds.
#pragma once

#include "unique_fd.h"

#include <cstddef>
#include <string>
#include <sys/types.h>

// ---------------------------------------------------------------------------
// The channel

// The controller, before the fork: opens the channel; false after an error
// line (the child then runs without one).
bool child_channel_open();
// After the fork, each side lets go of the other's end.
void child_channel_in_child();
void child_channel_in_controller();
// The controller's end, or -1; closed once the child has been waited for.
int child_channel_fd();
void child_channel_close();
// A hand-over: the running child's end taken out while the next child's
// channel is opened, and put back when that one never took over.
unique_fd child_channel_take();
void child_channel_restore(unique_fd end);

// ---------------------------------------------------------------------------
// The child's side

// The child: one heartbeat. Safe on any thread; never waits. Sent only
// while the descriptor is still the channel the child was given (the
// service may close it, and its number may be reused).
void say_beat();

// The child's other reports to its controller, facts only the child knows;
// each sent as say_beat sends. The service is up (as -ready has it); the
// child ends on a stop or reload request; the service called
// System.exit(code). The service runs in the child's process and could
// send them too: what it claims only changes how its own end is read (a
// restart or none), as its exit code could.
void report_up();
void report_request();
void report_exit_call(int code);
// The service begins to stop, or to reload (`reload`): for the service
// manager, whom the controller tells. Sent also when no request came (a
// main that threw).
void report_stopping(bool reload);
// The VM crashed: sent from its abort hook, after it wrote its error file.
// Async-signal-safe.
void report_vm_crashed();
// The service has not taken the socket it was handed, within its grace: it
// will not be up (the controller tells the command waiting with -wait).
void report_untaken();

// What the service says of itself (service_state.h): its status line, the
// `len` bytes at `line` (cut to status_line_max, at a character's start);
// not ready (`ready` false) or ready again; hung.
void report_status_line(const char *line, size_t len);
void report_readiness(bool ready);
void report_hung();

// The class-data archive that the VM was named was not mapped (the VM
// refused it); the VM aborted as it ended while it trained one, so what it
// left is not an archive. The service could claim either: that only has
// its own archive removed or not installed, and trained again.
void report_archive_refused();
void report_archive_unwritten();

// ---------------------------------------------------------------------------
// The messages of both channels

// The longest status line a message carries, in bytes.
constexpr size_t status_line_max = 200;

// What the waiting parent (or the controller) heard.
struct ready_news {
    enum {
        nothing,
        up,
        ended,
        closed,
        beat,
        asked,
        exit_call,
        archive_refused,
        archive_unwritten,
        stopping,
        crashed,
        untaken,     // the service has not taken the socket it was handed
        outputs,     // the controller's: the output files reopened
        status_line, // the service's status line, as it sent it
        not_ready,   // the service says it is not ready
        ready_again, // the service says it is ready again
        hung         // the service says it has hung
    } what = nothing;
    // With ended: the child's exit code; with exit_call: System.exit's; with
    // stopping: 1 for a reload, else 0; with status_line: the line's length.
    int code = 0;
    // With status_line: its bytes, any bytes (the service's), no terminator.
    char line[status_line_max] = {};
};

// One message as it goes out, one datagram: the letter of its news, and
// with ended and exit_call the code's low 8 bits after it, with
// status_line the line's bytes.
struct news_message {
    char bytes[1 + status_line_max];
    size_t len;
};
// The message that says `news`, whose what is one that is sent (neither
// nothing nor closed). Safe in a signal handler.
news_message message_of(const ready_news &news);

// Reads the next message without waiting.
ready_news hear(int fd);

// ---------------------------------------------------------------------------
// The controller's side

// What the controller has heard from its child so far.
struct child_reports {
    bool up = false;                // the service was up
    bool requested = false;         // the child was asked to stop or reload
    int exit_call = -1;             // the code of the service's own System.exit, or -1
    bool archive_refused = false;   // the VM did not map the archive it was named
    bool archive_unwritten = false; // the VM aborted as it wrote the archive at its end
    bool crashed = false;           // the VM crashed (its abort hook ran)
    bool stopping = false;          // the service began to stop or reload
    bool untaken = false;           // the service has not taken the socket it was handed
    bool not_ready = false;         // the service says it is not ready
    bool ready_told = false;        // the service manager has heard READY=1 for it
    std::string status_line = {};   // the service's status line, cleaned
    pid_t child = 0;                // who reports: the service manager hears its pid
    bool hung = false;              // the watchdog ended it (watchdog.h), not the child's report
    long long up_at_ms = 0;         // when (now_ms) the service was first up; 0 before
    bool quiet = false; // a hand-over's other child, not the instance: nothing of it is shown
};
// Takes one message of the child's into `reports`, and tells the service
// manager what it has to hear of it (notify.h). With `shown`, while the
// child runs, what the service's state shows (the pid file's marks and
// text, the command waiting with -wait) follows too (service_state.h).
void take_report(const ready_news &news, child_reports &reports, bool shown = false);
// Reads the messages waiting on the child's channel `fd` into `reports`,
// without waiting (a bounded number: the service shares the child's end).
void hear_reports(int fd, child_reports &reports);

// ---------------------------------------------------------------------------
// The output files reopened while the child runs (log rotation)

// The controller's word that it has opened its output files again: the
// letter of `outputs` with the two descriptors `out` and `err` attached
// (SCM_RIGHTS), which the child puts in place of its standard output and
// error. Never waits; false after an error line (true also when the child
// has just ended: the next one inherits the files).
bool hand_outputs(int channel, int out, int err);
// The controller: hand_outputs on its end of the running child's channel.
bool hand_outputs_to_child(int out, int err);

// One word of the controller's as the child hears it: its news, and the
// descriptors that came with it (with outputs, both; else none, whatever
// the sender attached: those are closed).
struct controller_word {
    ready_news news;
    unique_fd out, err;
};
// Reads the next word without waiting (nothing when none is there).
controller_word hear_controller(int channel);

// The child, before its service starts: a thread of the launcher's own
// hears the controller's words for the rest of the child's life and puts
// the output files it is handed in place of standard output and error. It
// takes no signal and calls nothing of the VM's. False (after a debug line)
// when it cannot run: the service then keeps the files it started with.
bool child_channel_listen();
