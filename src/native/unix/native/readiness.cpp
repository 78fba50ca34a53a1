#include "readiness.h"

#include "debug.h"
#include "monotonic.h"
#include "signals.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Reading the tables

// The words of a line, split at blanks.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < line.size()) {
        size_t start = line.find_first_not_of(" \t\n", at);
        if (start == std::string_view::npos) break;
        size_t end = line.find_first_of(" \t\n", start);
        if (end == std::string_view::npos) end = line.size();
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

// A whole word as a number in `base`; none for anything else.
template <typename T> std::optional<T> number(std::string_view word, int base) {
    T value{};
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
    if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// The port of an "ADDRESS:PORT" word of the TCP and UDP tables (hex).
std::optional<unsigned> port_of(std::string_view address) {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return number<unsigned>(address.substr(colon + 1), 16);
}

constexpr unsigned tcp_listen = 0x0A;      // TCP_LISTEN
constexpr unsigned udp_unconnected = 0x07; // TCP_CLOSE: bound, no peer
constexpr unsigned unix_accepts = 0x10000; // __SO_ACCEPTCON
constexpr unsigned unix_stream = 1, unix_dgram = 2, unix_seqpacket = 5;
constexpr unsigned unix_unconnected = 1; // SS_UNCONNECTED

bool inet_listens(socket_table table, const std::vector<std::string_view> &w,
                  const std::set<ino_t> &own, int port) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (w.size() < 10) return false;
    std::optional<ino_t> inode = number<ino_t>(w[9], 10);
    std::optional<unsigned> local = port_of(w[1]), remote = port_of(w[2]);
    std::optional<unsigned> st = number<unsigned>(w[3], 16);
    if (!inode || !local || !remote || !st || own.count(*inode) == 0) return false;
    if (port != 0 && *local != static_cast<unsigned>(port)) return false;
    if (table == socket_table::tcp) return *st == tcp_listen;
    return *st == udp_unconnected && *local != 0 && *remote == 0;
}

bool unix_listens(const std::vector<std::string_view> &w, const std::set<ino_t> &own, int port) {
    // Num RefCount Protocol Flags Type St Inode [Path]
    if (port != 0 || w.size() < 7) return false;
    std::optional<unsigned> flags = number<unsigned>(w[3], 16);
    std::optional<unsigned> type = number<unsigned>(w[4], 16);
    std::optional<unsigned> st = number<unsigned>(w[5], 16);
    std::optional<ino_t> inode = number<ino_t>(w[6], 10);
    if (!flags || !type || !st || !inode || own.count(*inode) == 0) return false;
    if (*type == unix_stream || *type == unix_seqpacket) return (*flags & unix_accepts) != 0;
    return *type == unix_dgram && w.size() > 7 && *st == unix_unconnected;
}

// The tables, in the order they are looked at.
struct table_file {
    const char *path;
    socket_table table;
};
const table_file table_files[] = {
    {"/proc/self/net/tcp", socket_table::tcp},          {"/proc/self/net/tcp6", socket_table::tcp},
    {"/proc/self/net/udp", socket_table::udp},          {"/proc/self/net/udp6", socket_table::udp},
    {"/proc/self/net/unix", socket_table::unix_domain},
};

// The inodes of the sockets that this process's descriptors hold, but for
// `skip`'s. False when the descriptors cannot be listed.
bool own_sockets(std::set<ino_t> &out, int skip) {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    const int dir_fd = dirfd(dir);
    while (struct dirent *e = readdir(dir)) {
        std::optional<int> fd = number<int>(e->d_name, 10);
        if (!fd || *fd == skip || *fd == dir_fd) continue;
        char link[64];
        // A descriptor closed meanwhile is no socket of ours: nothing to add.
        ssize_t n = readlinkat(dir_fd, e->d_name, link, sizeof link - 1);
        if (n <= 0) continue;
        std::string_view text(link, static_cast<size_t>(n));
        constexpr std::string_view prefix = "socket:[";
        if (text.substr(0, prefix.size()) != prefix || text.back() != ']') continue;
        if (std::optional<ino_t> inode =
                number<ino_t>(text.substr(prefix.size(), text.size() - prefix.size() - 1), 10))
            out.insert(*inode);
    }
    closedir(dir); // read-only: nothing is lost
    return true;
}

// Whether a table holds a listener of ours; none when it cannot be read.
// A table that does not exist (no IPv6 in the kernel) holds none.
std::optional<bool> table_listens(const table_file &t, const std::set<ino_t> &own, int port) {
    FILE *f = fopen(t.path, "re");
    if (f == nullptr) {
        if (errno == ENOENT) return false;
        return std::nullopt;
    }
    bool found = false;
    char line[512];
    while (!found && fgets(line, sizeof line, f) != nullptr)
        found = line_listens(t.table, line, own, port);
    fclose(f); // read-only
    return found;
}

unique_fd ready_end; // the controller's or the child's end of the channel

// One message on the channel; a reader that has gone costs nothing.
void say(const char *message, size_t len) {
    if (!ready_end) return;
    // MSG_NOSIGNAL: a waiting parent that has gone is no SIGPIPE;
    // MSG_DONTWAIT: the one message fits the empty buffer, and nothing here
    // may ever wait for the reader. A failure leaves -wait to its other
    // signs (the controller's end, the time).
    if (send(ready_end.get(), message, len, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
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

bool line_listens(socket_table table, std::string_view line, const std::set<ino_t> &own, int port) {
    std::vector<std::string_view> w = words(line);
    if (table == socket_table::unix_domain) return unix_listens(w, own, port);
    return inet_listens(table, w, own, port);
}

listen_look own_listener(int port) {
    std::set<ino_t> own;
    if (!own_sockets(own, ready_end.get())) return listen_look::cannot_look;
    // No socket at all, the common case while a server starts: no table
    // needs reading.
    if (own.empty()) return listen_look::not_yet;
    for (const table_file &t : table_files) {
        std::optional<bool> found = table_listens(t, own, port);
        if (!found) return listen_look::cannot_look;
        if (*found) return listen_look::listens;
    }
    return listen_look::not_yet;
}

bool wait_until_up(const ready_rule &rule) {
    if (rule.kind == ready_kind::start) return !stopping();
    const long long began = now_ms();
    bool told = false; // one error line for tables that cannot be read
    int pause = 1;
    for (;;) {
        if (stopping()) return false;
        listen_look look = own_listener(rule.port);
        if (look == listen_look::listens) {
            log_debug("The service listens: it is up");
            return true;
        }
        if (look == listen_look::cannot_look && !told) {
            log_error("Cannot read the socket tables of the service (%m)");
            told = true;
        }
        const bool graced = now_ms() - began >= ready_grace_ms;
        if (graced && rule.port == 0) {
            log_debug("The service listens on nothing after %d ms: it is up", ready_grace_ms);
            return true;
        }
        if (request_within(pause)) return false;
        pause = graced ? 100 : pause < 5 ? pause * 2 : 10;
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
    say("U", 1);
}

void say_ended(int code) {
    ready_channel_drop_unheard(); // the command that waited may have gone long ago
    char message[2] = {'E', static_cast<char>(code & 0xff)};
    say(message, sizeof message);
}

ready_news hear(int fd) {
    char message[8];
    // Plain recv: descriptors that a sender attached are never taken in,
    // and a longer message is cut to what is read. Whatever the service
    // writes here only ever makes -wait return sooner.
    ssize_t n = recv(fd, message, sizeof message, MSG_DONTWAIT);
    if (n == 0) return {ready_news::closed, 0};
    if (n < 0)
        return {errno == EAGAIN || errno == EINTR ? ready_news::nothing : ready_news::closed, 0};
    if (message[0] == 'U') return {ready_news::up, 0};
    if (message[0] == 'E' && n >= 2)
        return {ready_news::ended, static_cast<unsigned char>(message[1])};
    return {ready_news::nothing, 0};
}
