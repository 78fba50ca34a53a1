// When the service is up, and how the child says so: the rule of "-ready",
// the look at the process's own listening sockets, and the readiness
// channel that tells the command waiting with "-wait".
//
// The channel is a socket pair that the executor opens before it detaches:
// the waiting parent keeps one end and reads; the controller keeps the
// other while the waiting parent listens (its children close their copies
// at once). The controller says once that its child's service is up and
// ready (service_state.h), or, when it ends before that, why. Both ends are close-on-exec, so no
// program that the service runs ever has them. Its messages are those of
// the child's channel to its controller, and so is their reader: the
// waiting parent reads its end with hear of reports.h.
#pragma once

#include "unique_fd.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The child, once the held socket `fd` (-listen's, or a service manager's)
// is its standard input: that socket listens from before the VM exists, so
// it counts for the listen rule only once the service waits for its
// connections (a thread in accept on it, or an epoll instance watching it),
// or once the grace period has passed.
void ready_held_socket(int fd);

// Whether a descriptor of this process (listed in /proc/self/fd) is a
// listening socket (`port` as above). The readiness channel never counts;
// with `port` 0, neither do the VM's own sockets (below).
listen_look own_listener(int port);

// The ports that the VM's options have it open for itself, not for the
// service: the management agent's (com.sun.management.jmxremote.port,
// .rmi.port, .local.port) and a debug agent's (the address of
// -agentlib:jdwp or -Xrunjdwp), in `words` as the VM reads them.
std::vector<int> vm_own_ports(const std::vector<std::string> &words);

// The child, once the VM is created and before any code of the service's
// runs: every socket that listens now is the VM's own (the management and
// debug agents start within the creation, and so do -javaagent's), as is
// any later on a port of vm_own_ports(words). Neither makes the service up
// by the listen rule without a port; nor does the VM's attach listener, the
// UNIX socket it opens when a tool such as jcmd first attaches. The socket
// the child was handed as its standard input is not the VM's and counts as
// before.
void ready_ignore_vm_sockets(const std::vector<std::string> &words);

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

// The controller: its child's service is up and ready. Says so on the
// channel and closes it.
void say_up();
// The controller: its child's service runs but has not taken the socket
// handed to it, and will not be up. Says so on the channel and closes it.
void say_untaken();
// The controller, ending before any child was up: its last child's exit
// code. Closes the channel.
void say_ended(int code);
