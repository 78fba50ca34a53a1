#include "readiness.h"

#include "debug.h"
#include "monotonic.h"
#include "reports.h"
#include "signals.h"

#include "unique_fd.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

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

unique_fd ready_end; // the controller's or the child's end of the channel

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

namespace {

// The held socket the child got as its standard input (its inode), 0 for
// none; and whether it counts as the service's own listener already.
ino_t held_inode = 0;
bool held_counts = false;

// The inode of descriptor `fd`, 0 when it cannot be told.
ino_t inode_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Whether a thread of this process waits in accept on a descriptor of the
// socket `inode`, as its /proc/self/task/<tid>/syscall tells ("43 0x0 ...":
// the call's number, then its arguments).
bool thread_accepts_on(ino_t inode) {
#if defined(SYS_accept) || defined(SYS_accept4)
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool found = false;
    for (struct dirent *e; !found && (e = readdir(tasks)) != nullptr;) {
        if (e->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/syscall";
        unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        char text[256];
        ssize_t n = fd ? read(fd.get(), text, sizeof text - 1) : -1;
        if (n <= 0) continue; // a thread that has ended meanwhile
        text[n] = '\0';
        char *end = nullptr;
        const long call = strtol(text, &end, 10);
        bool accepting = false;
#ifdef SYS_accept
        accepting = accepting || call == SYS_accept;
#endif
#ifdef SYS_accept4
        accepting = accepting || call == SYS_accept4;
#endif
        if (!accepting || end == text) continue;
        const long sock = strtol(end, nullptr, 16);
        found = sock >= 0 && sock < INT32_MAX && inode_of(static_cast<int>(sock)) == inode;
    }
    closedir(tasks); // read-only: nothing is lost
    return found;
#else
    (void)inode;
    return false;
#endif
}

// Whether an epoll instance of this process (descriptor `fd`) watches the
// socket `inode`: its fdinfo lists each watched file ("tfd: ... ino:HEX").
bool epoll_watches(int fd, ino_t inode) {
    char link[64];
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    link[n] = '\0';
    if (std::string_view(link) != "anon_inode:[eventpoll]") return false;
    const std::string info = "/proc/self/fdinfo/" + std::to_string(fd);
    unique_fd in(open(info.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    std::string text;
    char buf[4096];
    for (ssize_t got; (got = read(in.get(), buf, sizeof buf)) > 0 && text.size() < (1 << 20);)
        text.append(buf, static_cast<size_t>(got));
    for (size_t at = text.find("tfd:"); at != std::string::npos; at = text.find("tfd:", at + 4)) {
        const size_t ino = text.find(" ino:", at);
        const size_t line = text.find('\n', at);
        if (ino == std::string::npos || ino > line) continue;
        if (strtoull(text.c_str() + ino + 5, nullptr, 16) == inode) return true;
    }
    return false;
}

} // namespace

void ready_held_socket(int fd) {
    held_inode = inode_of(fd);
}

listen_look own_listener(int port) {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return listen_look::cannot_look;
    const int dir_fd = dirfd(dir);
    bool found = false;
    bool held = false; // the held socket listens, but waits on nobody yet
    std::vector<int> descriptors;
    for (struct dirent *e; !found && (e = readdir(dir)) != nullptr;) {
        std::optional<int> fd = number<int>(e->d_name, 10);
        if (!fd || *fd == dir_fd || *fd == ready_end.get()) continue;
        descriptors.push_back(*fd);
        if (!socket_listens(*fd, port)) continue;
        // The held socket listened before the VM existed: it is the
        // service's once the service waits for its connections.
        if (held_inode != 0 && !held_counts && inode_of(*fd) == held_inode)
            held = true;
        else
            found = true;
    }
    if (!found && held) {
        found = thread_accepts_on(held_inode);
        for (size_t i = 0; !found && i < descriptors.size(); ++i)
            found = epoll_watches(descriptors[i], held_inode);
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
        // A service that waits on the held socket in a way not looked for
        // (poll, another thread's selector) is up by it after the grace.
        if (graced) held_counts = true;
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
