// When the service is up, and how the child says so: the rule of "-ready",
// the look at the process's own listening sockets, and the readiness
// channel that tells the command waiting with "-wait".
//
// The channel is a socket pair that the executor opens before it detaches:
// the waiting parent keeps one end and reads; the controller keeps the
// other while the waiting parent listens, and its children inherit it. The
// child that is up says so once and closes its copy; a controller that ends
// before any child was up says why. Both ends are close-on-exec, so no
// program that the service runs ever has them.
#pragma once

#include "unique_fd.h"

#include <optional>
#include <string_view>
#include <sys/types.h>

// ---------------------------------------------------------------------------
// The rule

enum class ready_kind {
    start,  // up once the loader's start has returned
    listen, // up once the process listens (or after the grace period)
};

struct ready_rule {
    ready_kind kind = ready_kind::start;
    int port = 0; // with listen: the TCP or UDP port that must listen; 0 any socket
};

// A listen rule without a port counts a service that listens on nothing as
// up once it has run this long without failing.
constexpr int ready_grace_ms = 2000;

// The rule that "-ready" names: "start", "listen" or "listen=PORT" (1 to
// 65535); none for any other text.
std::optional<ready_rule> ready_rule_of(std::string_view text);

// The rule in force: the command line's, else listen for a service of the
// main form and start for the other forms.
ready_rule effective_rule(const std::optional<ready_rule> &given, bool main_form);

// ---------------------------------------------------------------------------
// Listening sockets

// Whether descriptor `fd` of this process is a listening socket: TCP (or
// another stream) that accepts connections; UDP bound to a port and not
// connected; a UNIX stream or packet socket that accepts, or a datagram
// socket bound to a name and not connected. Unless `port` is 0, only a TCP
// or UDP socket whose local port is `port` counts. The facts are those of
// the kernel's socket tables (/proc/net/tcp and the others), asked of the
// socket itself: reading the TCP tables walks every connection of the host
// and costs milliseconds a look.
bool socket_listens(int fd, int port);

enum class listen_look { listens, not_yet, cannot_look };

// Whether a descriptor of this process (listed in /proc/self/fd) is a
// listening socket (`port` as above). The readiness channel never counts.
listen_look own_listener(int port);

// ---------------------------------------------------------------------------
// The child's wait

// Waits on the child's main thread until the service is up by `rule`:
// true then; false when a request (a stop, a reload, or the end of a main)
// came first. The listen rule looks at the process's sockets with a growing
// pause, 1 ms doubling up to 5 ms, and 100 ms once the grace period has
// passed.
bool wait_until_up(const ready_rule &rule);

// ---------------------------------------------------------------------------
// The readiness channel

// The executor, before it detaches: opens the channel; the end to read,
// none after an error line. The other end is this process's until
// ready_channel_close.
unique_fd ready_channel_open();
// This process's end (the write end), or -1.
int ready_channel_fd();
void ready_channel_close();
// The controller, before each child: lets go of the channel once nobody
// reads it, so that later children never see it.
void ready_channel_drop_unheard();

// The child: the service is up. Says so on the channel and closes it.
void say_up();
// The controller, ending before any child was up: its last child's exit
// code. Closes the channel.
void say_ended(int code);

// ---------------------------------------------------------------------------
// The child's channel to its controller

// A socket pair of the same kind, opened by the controller before each
// fork: the child keeps one end and says on it that its VM lives (a
// heartbeat), the controller keeps the other and hears it. Both are
// close-on-exec.

// The controller, before the fork: opens the channel; false after an error
// line (the child then runs without one).
bool child_channel_open();
// After the fork, each side lets go of the other's end.
void child_channel_in_child();
void child_channel_in_controller();
// The controller's end, or -1; closed once the child has been waited for.
int child_channel_fd();
void child_channel_close();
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
// The class-data archive that the VM was named was not mapped (the VM
// refused it); the VM aborted as it ended while it trained one, so what it
// left is not an archive. The service could claim either: that only has
// its own archive removed or not installed, and trained again.
void report_archive_refused();
void report_archive_unwritten();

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
        archive_unwritten
    } what = nothing;
    int code = 0; // with ended: the child's exit code; with exit_call: System.exit's
};
// Reads the next message without waiting.
ready_news hear(int fd);

// What the controller has heard from its child so far.
struct child_reports {
    bool up = false;                // the service was up
    bool requested = false;         // the child was asked to stop or reload
    int exit_call = -1;             // the code of the service's own System.exit, or -1
    bool archive_refused = false;   // the VM did not map the archive it was named
    bool archive_unwritten = false; // the VM aborted as it wrote the archive at its end
};
// Takes one message of the child's into `reports`.
void take_report(const ready_news &news, child_reports &reports);
// Reads the messages waiting on the child's channel `fd` into `reports`,
// without waiting (a bounded number: the service shares the child's end).
void hear_reports(int fd, child_reports &reports);
