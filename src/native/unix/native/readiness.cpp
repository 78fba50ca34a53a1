#include "readiness.h"

#include "debug.h"
#include "monotonic.h"
#include "reports.h"
#include "signals.h"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

// ---------------------------------------------------------------------------
// The process's own sockets

// A whole word as a number in `base`; none for anything else.
template <typename T> std::optional<T> number(std::string_view word, int base) {
    T value{};
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
    if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

int int_option(int fd, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    // -1 for a descriptor that is no socket, or was closed meanwhile: no
    // listener.
    if (getsockopt(fd, SOL_SOCKET, name, &value, &len) < 0) return -1;
    return value;
}

// Whether the socket has no peer: a bound datagram socket that serves.
bool unconnected(int fd) {
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) < 0 && errno == ENOTCONN;
}

} // namespace

bool socket_listens(int fd, int port) {
    const int domain = int_option(fd, SO_DOMAIN);
    const int type = int_option(fd, SO_TYPE);
    struct sockaddr_storage addr = {};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) < 0) return false;
    const bool stream = type == SOCK_STREAM || type == SOCK_SEQPACKET;
    if (domain == AF_INET || domain == AF_INET6) {
        // sin_port and sin6_port lie at the same place.
        const int local = ntohs(reinterpret_cast<const sockaddr_in &>(addr).sin_port);
        if (port != 0 && local != port) return false;
        if (stream) return int_option(fd, SO_ACCEPTCONN) == 1;
        return type == SOCK_DGRAM && local != 0 && unconnected(fd);
    }
    if (domain == AF_UNIX && port == 0) {
        if (stream) return int_option(fd, SO_ACCEPTCONN) == 1;
        // A name: a path, or an abstract name (a leading 0 byte).
        const bool named = len > offsetof(sockaddr_un, sun_path);
        return type == SOCK_DGRAM && named && unconnected(fd);
    }
    return false;
}

namespace {

unique_fd ready_end; // the controller's end of the channel

// One message on the channel; a reader that has gone costs nothing.
void say(const ready_news &news) {
    if (!ready_end) return;
    const news_message message = message_of(news);
    // MSG_NOSIGNAL: a waiting parent that has gone is no SIGPIPE;
    // MSG_DONTWAIT: the one message fits the empty buffer, and nothing here
    // may ever wait for the reader. A failure leaves -wait to its other
    // signs (the controller's end, the time).
    if (send(ready_end.get(), message.bytes, message.len, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        log_debug("Cannot tell the waiting command (%m)");
    ready_channel_close();
}

} // namespace

std::optional<ready_rule> ready_rule_of(std::string_view text) {
    if (text == "start") return ready_rule{ready_kind::start, 0};
    if (text == "listen") return ready_rule{ready_kind::listen, 0};
    constexpr std::string_view prefix = "listen=";
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::optional<int> port = number<int>(text.substr(prefix.size()), 10);
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    return ready_rule{ready_kind::listen, *port};
}

ready_rule effective_rule(const std::optional<ready_rule> &given, bool main_form) {
    if (given) return *given;
    return {main_form ? ready_kind::listen : ready_kind::start, 0};
}

listen_look own_listener(int port) {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return listen_look::cannot_look;
    const int dir_fd = dirfd(dir);
    bool found = false;
    for (struct dirent *e; !found && (e = readdir(dir)) != nullptr;) {
        std::optional<int> fd = number<int>(e->d_name, 10);
        found = fd && *fd != dir_fd && *fd != ready_end.get() && socket_listens(*fd, port);
    }
    closedir(dir); // read-only: nothing is lost
    return found ? listen_look::listens : listen_look::not_yet;
}

bool wait_until_up(const ready_rule &rule) {
    if (rule.kind == ready_kind::start) return !stopping();
    const long long began = now_ms();
    bool told = false; // one error line for descriptors that cannot be listed
    int pause = 1;
    for (;;) {
        if (stopping()) return false;
        listen_look look = own_listener(rule.port);
        if (look == listen_look::listens) {
            log_debug("The service listens: it is up");
            return true;
        }
        if (look == listen_look::cannot_look && !told) {
            log_error("Cannot list the descriptors of the service (%m)");
            told = true;
        }
        const bool graced = now_ms() - began >= ready_grace_ms;
        if (graced && rule.port == 0) {
            log_debug("The service listens on nothing after %d ms: it is up", ready_grace_ms);
            return true;
        }
        if (request_within(pause)) return false;
        pause = graced ? 100 : pause < 4 ? pause * 2 : 5;
    }
}

unique_fd ready_channel_open() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) < 0) {
        log_error("Cannot open the readiness channel (%m)");
        return {};
    }
    ready_end.reset(ends[1]);
    return unique_fd(ends[0]);
}

int ready_channel_fd() {
    return ready_end.get();
}

void ready_channel_close() {
    ready_end.reset(); // a message sent is delivered whatever the close says
}

void ready_channel_drop_unheard() {
    if (!ready_end) return;
    struct pollfd p = {ready_end.get(), 0, 0};
    // POLLHUP: the waiting parent has closed its end. An error of poll
    // itself keeps the channel, which costs nothing but a descriptor.
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) ready_channel_close();
}

void say_up() {
    say({ready_news::up, 0});
}

void say_ended(int code) {
    ready_channel_drop_unheard(); // the command that waited may have gone long ago
    say({ready_news::ended, code});
}
