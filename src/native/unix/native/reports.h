// The child's channel to its controller: the child's heartbeats and its
// reports of what only it knows, and the controller's hearing of them.
//
// The channel is a socket pair of the readiness channel's kind
// (readiness.h), opened by the controller before each fork: the child keeps
// one end and says on it that its VM lives (a heartbeat), the controller
// keeps the other and hears it. Both are close-on-exec.
//
// The two channels carry the same messages, and their one home is here:
// what a message says (ready_news), the bytes that say it (message_of,
// with which say_up and say_ended of readiness.h write too) and hear, the
// reader of both: of the controller's end of this channel, and of the end
// of the readiness channel that the command waiting with -wait holds.
#pragma once

#include "unique_fd.h"

#include <cstddef>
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

// The class-data archive that the VM was named was not mapped (the VM
// refused it); the VM aborted as it ended while it trained one, so what it
// left is not an archive. The service could claim either: that only has
// its own archive removed or not installed, and trained again.
void report_archive_refused();
void report_archive_unwritten();
// After report_up: waits up to `ms` for the controller's word that the pid
// file marks the service up (marked_up), so that nobody who hears of the
// service up next finds -status saying otherwise. The service shares the
// end and may take the word first: the wait then runs its course.
void wait_marked_up(int ms);

// ---------------------------------------------------------------------------
// The messages of both channels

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
        marked,
        stopping,
        crashed
    } what = nothing;
    // With ended: the child's exit code; with exit_call: System.exit's; with
    // stopping: 1 for a reload, else 0.
    int code = 0;
};

// One message as it goes out, one datagram: the letter of its news, and
// with ended and exit_call the code's low 8 bits after it.
struct news_message {
    char bytes[2];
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
    pid_t child = 0;                // who reports: the service manager hears its pid
    bool quiet = false; // a hand-over's old child, no longer the service's: the manager hears none
};
// Takes one message of the child's into `reports`, and tells the service
// manager what it has to hear of it (notify.h).
void take_report(const ready_news &news, child_reports &reports);
// Reads the messages waiting on the child's channel `fd` into `reports`,
// without waiting (a bounded number: the service shares the child's end).
void hear_reports(int fd, child_reports &reports);
// The controller, once it has marked its child's service up in the pid
// file: the word wait_marked_up waits for, on that child's `channel`.
void marked_up(int channel);
