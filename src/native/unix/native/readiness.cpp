#include "readiness.h"

#include "debug.h"
#include "monotonic.h"
#include "reports.h"
#include "signals.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

namespace {

// The VM's own sockets: those that listened once it was created (by inode),
// and the ports its options name. Set once in the child, before the
// service's code runs, and read by the same thread.
std::vector<ino_t> vm_sockets;
std::vector<int> vm_ports;

// The local port of a TCP or UDP socket; 0 for another.
int local_port(int fd) {
    struct sockaddr_storage addr = {};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) < 0) return 0;
    if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return 0;
    return ntohs(reinterpret_cast<const sockaddr_in &>(addr).sin_port);
}

// Whether a UNIX socket is the VM's attach listener, which it opens once a
// tool (jcmd, jstack) first asks to attach: bound as ".java_pid<pid>.tmp"
// in its temporary directory, and then renamed without the ".tmp" (the
// socket keeps the name it was bound to).
bool attach_listener(int fd) {
    struct sockaddr_un addr = {};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) < 0 ||
        addr.sun_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path))
        return false;
    const std::string_view path(addr.sun_path,
                                strnlen(addr.sun_path, len - offsetof(sockaddr_un, sun_path)));
    const std::string name = "/.java_pid" + std::to_string(getpid());
    return path.ends_with(name) || path.ends_with(name + ".tmp");
}

bool vm_own(int fd) {
    struct stat st;
    if (fstat(fd, &st) < 0) return false; // closed meanwhile: it listens on nothing either
    if (std::find(vm_sockets.begin(), vm_sockets.end(), st.st_ino) != vm_sockets.end()) return true;
    if (attach_listener(fd)) return true;
    return !vm_ports.empty() &&
           std::find(vm_ports.begin(), vm_ports.end(), local_port(fd)) != vm_ports.end();
}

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

// Whether an epoll instance of this process watches the socket `inode`.
bool an_epoll_watches(ino_t inode) {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    const int dir_fd = dirfd(dir);
    bool found = false;
    for (struct dirent *e; !found && (e = readdir(dir)) != nullptr;) {
        std::optional<int> fd = number<int>(e->d_name, 10);
        found = fd && *fd != dir_fd && epoll_watches(*fd, inode);
    }
    closedir(dir); // read-only: nothing is lost
    return found;
}

// Calls `each` for every descriptor of this process that listens (`port` as
// socket_listens has it) until it returns true; false when /proc/self/fd
// cannot be listed.
template <typename F> bool each_listener(int port, F each) {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    const int dir_fd = dirfd(dir);
    for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
        std::optional<int> fd = number<int>(e->d_name, 10);
        if (fd && *fd != dir_fd && *fd != ready_end.get() && socket_listens(*fd, port) && each(*fd))
            break;
    }
    closedir(dir); // read-only: nothing is lost
    return true;
}

// The port at the end of a debug agent's address ("5005", "host:5005",
// "*:5005", "[::1]:5005"); 0 for none.
int address_port(std::string_view address) {
    const size_t colon = address.rfind(':');
    if (colon != std::string_view::npos) address.remove_prefix(colon + 1);
    std::optional<int> port = number<int>(address, 10);
    return port && *port > 0 && *port <= 65535 ? *port : 0;
}

} // namespace

std::vector<int> vm_own_ports(const std::vector<std::string> &words) {
    constexpr std::string_view properties[] = {
        "-Dcom.sun.management.jmxremote.port=",
        "-Dcom.sun.management.jmxremote.rmi.port=",
        "-Dcom.sun.management.jmxremote.local.port=",
    };
    constexpr std::string_view debuggers[] = {"-agentlib:jdwp=", "-Xrunjdwp:"};
    std::vector<int> ports;
    for (std::string_view word : words) {
        for (std::string_view p : properties)
            if (word.starts_with(p))
                if (std::optional<int> port = number<int>(word.substr(p.size()), 10);
                    port && *port > 0 && *port <= 65535)
                    ports.push_back(*port);
        for (std::string_view d : debuggers) {
            if (!word.starts_with(d)) continue;
            // Its options, comma-separated: "transport=dt_socket,address=...".
            for (std::string_view rest = word.substr(d.size()); !rest.empty();) {
                const size_t comma = rest.find(',');
                std::string_view option = rest.substr(0, comma);
                if (option.starts_with("address="))
                    if (int port = address_port(option.substr(8)); port != 0) ports.push_back(port);
                rest =
                    comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        }
    }
    return ports;
}

void ready_ignore_vm_sockets(const std::vector<std::string> &words) {
    vm_ports = vm_own_ports(words);
    vm_sockets.clear();
    const bool listed = each_listener(0, [](int fd) {
        struct stat st;
        // Descriptor 0 is the socket a child is handed, the service's.
        if (fd != STDIN_FILENO && fstat(fd, &st) == 0) {
            vm_sockets.push_back(st.st_ino);
            log_debug("The VM listens on descriptor %d (port %d) for itself: not the service", fd,
                      local_port(fd));
        }
        return false;
    });
    if (!listed) log_debug("Cannot list the VM's own sockets (%m)");
}

void ready_held_socket(int fd) {
    held_inode = inode_of(fd);
}

listen_look own_listener(int port) {
    bool found = false;
    bool held = false; // the held socket listens, but waits on nobody yet
    const bool listed = each_listener(port, [&](int fd) {
        if (port == 0 && vm_own(fd)) return false;
        // The held socket listened before the VM existed: it is the
        // service's once the service waits for its connections.
        if (held_inode != 0 && !held_counts && inode_of(fd) == held_inode) {
            held = true;
            return false;
        }
        found = true;
        return true;
    });
    if (!listed) return listen_look::cannot_look;
    if (!found && held) found = thread_accepts_on(held_inode) || an_epoll_watches(held_inode);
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

void say_untaken() {
    say({ready_news::untaken, 0});
}

void say_ended(int code) {
    ready_channel_drop_unheard(); // the command that waited may have gone long ago
    say({ready_news::ended, code});
}
