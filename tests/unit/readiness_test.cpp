#include "readiness.h"

#include "capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

TEST(readiness, rules) {
    struct rule_case {
        const char *text;
        bool valid;
        ready_kind kind;
        int port;
    };
    const rule_case cases[] = {
        {"start", true, ready_kind::start, 0},
        {"listen", true, ready_kind::listen, 0},
        {"listen=8080", true, ready_kind::listen, 8080},
        {"listen=1", true, ready_kind::listen, 1},
        {"listen=65535", true, ready_kind::listen, 65535},
        {"listen=0", false, ready_kind::start, 0},
        {"listen=65536", false, ready_kind::start, 0},
        {"listen=", false, ready_kind::start, 0},
        {"listen=80x", false, ready_kind::start, 0},
        {"listen=-1", false, ready_kind::start, 0},
        {"listen=+80", false, ready_kind::start, 0},
        {"Listen", false, ready_kind::start, 0},
        {"", false, ready_kind::start, 0},
        {"start=1", false, ready_kind::start, 0},
    };
    for (const rule_case &c : cases) {
        std::optional<ready_rule> r = ready_rule_of(c.text);
        ASSERT_EQ(r.has_value(), c.valid) << c.text;
        if (!r) continue;
        EXPECT_EQ(r->kind, c.kind) << c.text;
        EXPECT_EQ(r->port, c.port) << c.text;
    }
    // Without -ready: a main listens, the other forms are up at their start.
    EXPECT_EQ(effective_rule(std::nullopt, true).kind, ready_kind::listen);
    EXPECT_EQ(effective_rule(std::nullopt, false).kind, ready_kind::start);
    EXPECT_EQ(effective_rule(ready_rule{ready_kind::start, 0}, true).kind, ready_kind::start);
}

TEST(readiness, table_lines) {
    const std::set<ino_t> own = {4242};
    struct line_case {
        socket_table table;
        const char *line;
        int port;
        bool listens;
    };
    const line_case cases[] = {
        // TCP: LISTEN (0A) on 8080 (1F90); another state or inode is none.
        {socket_table::tcp,
         "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 "
         "       0 4242 1 0000000000000000 100 0 0 10 0",
         0, true},
        {socket_table::tcp,
         "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 "
         "       0 4242 1 0000000000000000 100 0 0 10 0",
         8080, true},
        {socket_table::tcp,
         "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 "
         "       0 4242 1 0000000000000000 100 0 0 10 0",
         8081, false},
        {socket_table::tcp,
         "   0: 0100007F:1F90 0100007F:D2A4 01 00000000:00000000 00:00000000 00000000  1000 "
         "       0 4242 1 0000000000000000 100 0 0 10 0",
         0, false},
        {socket_table::tcp,
         "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 "
         "       0 4243 1 0000000000000000 100 0 0 10 0",
         0, false},
        {socket_table::tcp,
         "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A "
         "00000000:00000000 00:00000000 00000000  1000        0 4242 1 0000000000000000 100 0 0 "
         "10 0",
         8080, true},
        // The heading line, and a cut line.
        {socket_table::tcp,
         "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
         "timeout inode",
         0, false},
        {socket_table::tcp, "   0: 00000000:1F90 00000000:0000 0A", 0, false},
        // UDP: bound and unconnected (07); connected (01) is a client.
        {socket_table::udp,
         "  123: 00000000:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000     0 "
         "       0 4242 2 0000000000000000 0",
         53, true},
        {socket_table::udp,
         "  123: 0100007F:9C40 0100007F:0035 01 00000000:00000000 00:00000000 00000000     0 "
         "       0 4242 2 0000000000000000 0",
         0, false},
        // UNIX: a stream socket that accepts; a bound datagram socket; a
        // connected stream socket; no port ever matches.
        {socket_table::unix_domain,
         "0000000000000000: 00000002 00000000 00010000 0001 01 4242 /run/x", 0, true},
        {socket_table::unix_domain,
         "0000000000000000: 00000002 00000000 00010000 0001 01 4242 /run/x", 80, false},
        {socket_table::unix_domain,
         "0000000000000000: 00000002 00000000 00000000 0002 01 4242 /run/log", 0, true},
        {socket_table::unix_domain, "0000000000000000: 00000002 00000000 00000000 0002 01 4242", 0,
         false},
        {socket_table::unix_domain, "0000000000000000: 00000003 00000000 00000000 0001 03 4242", 0,
         false},
        {socket_table::unix_domain,
         "0000000000000000: 00000002 00000000 00010000 0005 01 4242 @abs", 0, true},
    };
    for (const line_case &c : cases)
        EXPECT_EQ(line_listens(c.table, c.line, own, c.port), c.listens) << c.line;
}

// The process's own sockets, as the kernel's tables show them: each kind
// of listener is seen; a connected pair and the readiness channel are not.
TEST(readiness, own_listeners) {
    forked_result r = run_forked([] {
        unique_fd channel = ready_channel_open();
        int pair[2];
        if (!channel || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 10;
        if (own_listener(0) != listen_look::not_yet) return 11;

        int tcp = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(tcp, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return 12;
        if (getsockname(tcp, reinterpret_cast<sockaddr *>(&a), &len) != 0) return 13;
        int port = ntohs(a.sin_port);
        if (own_listener(0) != listen_look::not_yet) return 14; // bound, not listening
        if (listen(tcp, 1) != 0) return 15;
        if (own_listener(0) != listen_look::listens) return 16;
        if (own_listener(port) != listen_look::listens) return 17;
        if (own_listener(port == 65535 ? 1 : port + 1) != listen_look::not_yet) return 18;
        close(tcp);

        int udp = socket(AF_INET6, SOCK_DGRAM, 0);
        struct sockaddr_in6 b = {};
        b.sin6_family = AF_INET6;
        b.sin6_addr = in6addr_loopback;
        len = sizeof b;
        if (udp >= 0 && bind(udp, reinterpret_cast<sockaddr *>(&b), sizeof b) == 0) {
            getsockname(udp, reinterpret_cast<sockaddr *>(&b), &len);
            if (own_listener(ntohs(b.sin6_port)) != listen_look::listens) return 19;
            close(udp);
        }

        int unix_socket = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un u = {};
        u.sun_family = AF_UNIX;
        // An abstract name: no file to clean up.
        snprintf(u.sun_path + 1, sizeof u.sun_path - 1, "vesk-readiness-test-%d", getpid());
        socklen_t ulen =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + strlen(u.sun_path + 1));
        if (bind(unix_socket, reinterpret_cast<sockaddr *>(&u), ulen) != 0) return 20;
        if (own_listener(0) != listen_look::not_yet) return 21;
        if (listen(unix_socket, 1) != 0) return 22;
        if (own_listener(0) != listen_look::listens) return 23;
        if (own_listener(80) != listen_look::not_yet) return 24; // a UNIX socket has no port
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// The channel across a fork: the waiting side hears "up", the controller's
// end with the child's code, and the close of the last writer.
TEST(readiness, channel) {
    unique_fd heard = ready_channel_open();
    ASSERT_TRUE(heard);
    pid_t child = fork();
    if (child == 0) {
        say_up();
        _exit(ready_channel_fd() == -1 ? 0 : 1);
    }
    ready_channel_close();
    struct pollfd p = {heard.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(hear(heard.get()).what, ready_news::up);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hear(heard.get()).what, ready_news::closed) << "no writer is left";
    heard.reset();

    heard = ready_channel_open();
    ASSERT_TRUE(heard);
    EXPECT_EQ(hear(heard.get()).what, ready_news::nothing);
    say_ended(122);
    ready_news news = hear(heard.get());
    EXPECT_EQ(news.what, ready_news::ended);
    EXPECT_EQ(news.code, 122);
    EXPECT_EQ(hear(heard.get()).what, ready_news::closed);
    heard.reset();

    // Nobody reads any more: the controller lets go of its end, and a
    // message to a reader that has gone is no signal.
    heard = ready_channel_open();
    ASSERT_TRUE(heard);
    ready_channel_drop_unheard();
    EXPECT_GE(ready_channel_fd(), 0) << "the reader is still there";
    heard.reset();
    ready_channel_drop_unheard();
    EXPECT_EQ(ready_channel_fd(), -1);
    heard = ready_channel_open();
    heard.reset();
    say_up(); // MSG_NOSIGNAL: no SIGPIPE ends the test
    EXPECT_EQ(ready_channel_fd(), -1);
}

} // namespace
