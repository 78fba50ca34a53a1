#include "listen.h"

#include "debug.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace {

// The port at the end of `text`: 1 to 65535, in decimal digits only.
std::optional<in_port_t> port_of(std::string_view text) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        text[0] == '+' || value == 0 || value > 65535)
        return std::nullopt;
    return htons(static_cast<in_port_t>(value));
}

// A variable of the environment read as a whole decimal number; -1 when it
// is missing or not one.
long whole_number(const char *name) {
    const char *text = getenv(name);
    if (text == nullptr || *text == '\0') return -1;
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0) return -1;
    return value;
}

void forget_activation() {
    for (const char *name : listen_variables)
        (void)unsetenv(name); // fails only for an invalid name
}

// A new TCP socket bound to `where`; with `shared`, SO_REUSEPORT set first.
// Null after an error line.
std::optional<unique_fd> bound_one(const listen_address &where, bool shared) {
    const int family = where.addr.ss_family;
    unique_fd sock(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        log_error("Cannot listen on %s: cannot create the socket (%m)", where.text.c_str());
        return std::nullopt;
    }
    int on = 1;
    // Lets a restarted controller bind while connections of the last one
    // are still in TIME_WAIT; it never lets two listeners share the port.
    if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        log_debug("setsockopt SO_REUSEADDR: %m: binding without it");
    if (shared && setsockopt(sock.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0) {
        log_error("Cannot listen on %s (%m)", where.text.c_str());
        return std::nullopt;
    }
    if (bind(sock.get(), reinterpret_cast<const sockaddr *>(&where.addr), where.len) < 0) {
        if (errno == EADDRINUSE)
            log_error("Cannot listen on %s: the port is in use", where.text.c_str());
        else if (errno == EADDRNOTAVAIL)
            log_error("Cannot listen on %s: the address is not one of this machine's",
                      where.text.c_str());
        else
            log_error("Cannot listen on %s (%m)", where.text.c_str());
        return std::nullopt;
    }
    return sock;
}

std::optional<unique_fd> bound(const listen_address &where, bool shareable) {
    // A socket for hand-overs is in a group of its own from the start (its
    // SO_REUSEPORT), so that the steering is in place before a next socket
    // joins. Bound once without it first: a port that another socket holds
    // is refused as in use, whether that one asked for SO_REUSEPORT or not.
    if (shareable && !bound_one(where, false)) return std::nullopt;
    std::optional<unique_fd> sock = bound_one(where, shareable);
    if (!sock) return std::nullopt;
    if (listen(sock->get(), listen_backlog) < 0) {
        log_error("Cannot listen on %s (%m)", where.text.c_str());
        return std::nullopt;
    }
    log_debug("Listening on %s for the service", where.text.c_str());
    return sock;
}

// Whether the held socket is one a service manager passed: the manager
// keeps a descriptor of its own, so it never leaves a group of sockets.
bool manager_socket = false;

// The socket a service manager passed, when it listens for a stream.
std::optional<unique_fd> passed(long count) {
    if (count != 1) {
        log_error("The service manager passed %ld sockets; vesk hands the service one", count);
        return std::nullopt;
    }
    int fd = listen_fds_start, type = 0, accepting = 0;
    socklen_t size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) < 0 || type != SOCK_STREAM ||
        (size = sizeof accepting, getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size)) <
            0 ||
        accepting == 0) {
        log_error("The descriptor the service manager passed is not a listening stream socket "
                  "(a socket unit needs Accept=no)");
        return std::nullopt;
    }
    // Until a child makes it its standard input, no program gets it.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        log_error("Cannot mark the passed socket close-on-exec (%m)");
        return std::nullopt;
    }
    log_debug("Handing the service the socket the service manager passed");
    manager_socket = true;
    return unique_fd(fd);
}

} // namespace

std::optional<listen_address> listen_address_of(std::string_view text) {
    listen_address out;
    out.text = std::string(text);
    std::string host;
    std::string_view port = text;
    if (text.starts_with('[')) {
        size_t close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
        auto *six = reinterpret_cast<sockaddr_in6 *>(&out.addr);
        std::optional<in_port_t> p = port_of(port);
        if (!p || inet_pton(AF_INET6, host.c_str(), &six->sin6_addr) != 1) return std::nullopt;
        six->sin6_family = AF_INET6;
        six->sin6_port = *p;
        out.len = sizeof *six;
        return out;
    }
    auto *four = reinterpret_cast<sockaddr_in *>(&out.addr);
    four->sin_addr.s_addr = htonl(INADDR_ANY);
    if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
        if (inet_pton(AF_INET, host.c_str(), &four->sin_addr) != 1) return std::nullopt;
    }
    std::optional<in_port_t> p = port_of(port);
    if (!p) return std::nullopt;
    four->sin_family = AF_INET;
    four->sin_port = *p;
    out.len = sizeof *four;
    return out;
}

std::optional<unique_fd> service_socket(const std::optional<listen_address> &given,
                                        bool shareable) {
    const long pid = whole_number("LISTEN_PID");
    const long count = whole_number("LISTEN_FDS");
    // Meant for this process only when it names this process; for another
    // (the variables inherited past a fork) they are stale.
    const bool activated = pid == static_cast<long>(getpid()) && count > 0;
    forget_activation();
    if (activated && given) {
        log_error("Cannot listen on %s: the service manager passed a socket already (use one "
                  "or the other)",
                  given->text.c_str());
        return std::nullopt;
    }
    if (activated) return passed(count);
    if (given) return bound(*given, shareable);
    return unique_fd();
}

bool take_service_socket(int fd) {
    if (dup2(fd, STDIN_FILENO) < 0) {
        log_error("Cannot make the listening socket the standard input (%m)");
        return false;
    }
    // Standard input is the child's one descriptor of the socket; the other
    // is close-on-exec, but the VM never executes and keeps it otherwise.
    (void)close(fd); // a descriptor just duplicated: nothing is lost
    return true;
}

bool steer_connections(int member, bool to_next) {
    // One instruction: the index in the group, which lists its sockets in
    // the order they joined. An index past its end (the old socket closed)
    // leaves the choice to the kernel's hash over those left: the one.
    struct sock_filter pick = BPF_STMT(BPF_RET | BPF_K, to_next ? 1U : 0U);
    struct sock_fprog program = {1, &pick};
    if (setsockopt(member, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0)
        return true;
    log_debug("Cannot steer new connections to the %s socket (%m)", to_next ? "next" : "held");
    return false;
}

unique_fd next_socket(int held) {
    if (manager_socket) {
        // Its group would keep the manager's socket, which nobody accepts
        // on, and the steering by place in the group would go wrong.
        log_debug("The next service process shares the socket the service manager passed");
        return {};
    }
    sockaddr_storage addr = {};
    socklen_t len = sizeof addr;
    int on = 1;
    if (getsockname(held, reinterpret_cast<sockaddr *>(&addr), &len) < 0 ||
        (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) ||
        setsockopt(held, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0) {
        log_debug("The next service process shares the listening socket (%m)");
        return {};
    }
    // The held one gets every connection until the next child is up: set
    // before the new socket joins, where the held one is in a group already
    // (bound for hand-overs); else once it has joined, and a connection in
    // the microseconds between waits for the next child instead.
    const bool steered = steer_connections(held, false);
    unique_fd sock(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock || setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        setsockopt(sock.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0 ||
        bind(sock.get(), reinterpret_cast<const sockaddr *>(&addr), len) < 0 ||
        listen(sock.get(), listen_backlog) < 0) {
        log_debug("The next service process shares the listening socket (%m)");
        return {};
    }
    if (!steered && !steer_connections(held, false)) return {};
    return sock;
}

int queued_connections(int fd) {
    // For a listening socket the kernel reports its accept queue's length
    // as the unacknowledged count.
    struct tcp_info info = {};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) < 0) return -1;
    return static_cast<int>(info.tcpi_unacked);
}

void leave_group(int fd) {
    // A listening socket shut for reading stops listening, for every
    // holder: it leaves its group, whoever still holds a descriptor of it
    // (a program the old child ran with it as its standard input), and
    // what is still queued on it is reset. An old child blocked in accept
    // on it returns with an error. A socket that no longer listens fails
    // with ENOTCONN, which is what was wanted.
    if (shutdown(fd, SHUT_RD) < 0 && errno != ENOTCONN)
        log_debug("Cannot take the old socket out of the port's group (%m)");
}
