// The service's listening socket: bound by the controller (-listen) or
// passed by a service manager (socket activation), held by the controller
// for its whole life and handed to every child as its standard input,
// where System.inheritedChannel() finds it. While no child runs (a reload,
// a restart) new connections wait in the socket's backlog.
//
// The controller's descriptor is close-on-exec; the child's standard input
// is the only descriptor of it in the child.
#pragma once

#include "unique_fd.h"

#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>

// Where -listen binds: "PORT" (every IPv4 address), "ADDRESS:PORT" with a
// dotted IPv4 address, or "[ADDRESS]:PORT" with an IPv6 one. Numbers only:
// root never asks a name service where to bind.
struct listen_address {
    std::string text; // as given, for the messages
    sockaddr_storage addr = {};
    socklen_t len = 0;
};

// The address `text` names; none for any other text. The port is 1 to 65535.
std::optional<listen_address> listen_address_of(std::string_view text);

// The connections the socket queues while no child accepts them, as much as
// the kernel allows (net.core.somaxconn caps it).
constexpr int listen_backlog = 4096;

// The service manager's variables of socket activation.
constexpr const char *listen_variables[] = {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"};
// The first descriptor a service manager passes.
constexpr int listen_fds_start = 3;

// The executor, before it detaches: the socket to hand to the service. With
// `given` (-listen), a new TCP socket bound to it and listening; else the
// one socket that a service manager passed to this process (LISTEN_PID,
// LISTEN_FDS: a listening stream socket, as Accept=no passes it); else
// none (an empty descriptor). The variables of socket activation are removed
// either way, so that the service never sees them. Null after an error line:
// the port in use, an address that cannot be bound, -listen beside a passed
// socket, more than one socket passed, or one that does not listen.
// With `shareable` (a hand-over may come), -listen's socket has SO_REUSEPORT
// from the start, and a port that another socket holds is refused all the
// same.
std::optional<unique_fd> service_socket(const std::optional<listen_address> &given, bool shareable);

// How long a service has from the moment it is up to take the socket handed
// to it: a main, which starts serving in its own time, 15 s; any other form,
// whose start may leave the taking to a thread it started, a second.
constexpr int listen_take_grace_ms = 15000;
constexpr int listen_take_settle_ms = 1000;

// The child: makes `fd` its standard input and closes `fd` itself. False
// after an error line.
bool take_service_socket(int fd);

// A hand-over's socket for the next child: a new one bound to the address
// of the held socket `held` beside it (SO_REUSEPORT, which the held one gets
// too: from then on a process of the same user that asks for it may bind
// the port as well; one that does not is still refused), with every new
// connection sent to the held one until steer_connections says otherwise.
// So the old child's socket can be emptied before its stop, and no
// connection is taken by a server that stops (one that accepts while it
// pauses closes what it took unanswered). None when it cannot be had (a
// socket a service manager passed, which the manager holds too; an address
// that cannot be bound twice), after a debug line: the next child then
// shares the held socket.
unique_fd next_socket(int held);
// New connections go to the socket that joined `member`'s group last (the
// next child's), or with `to_next` false to the one before it. False after
// a debug line.
bool steer_connections(int member, bool to_next);
// The connections waiting in the accept queue of listening socket `fd`; -1
// when it cannot be told.
int queued_connections(int fd);
// A hand-over's socket that is done with (the old child's once it has been
// emptied, a next child's that never took over): it stops listening and
// leaves the group, so that the places that steering counts stay the two
// sockets of the controller's own.
void leave_group(int fd);
