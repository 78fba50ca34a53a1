/*
 * Checks how a readiness rule is read and defaulted, which sockets count as listening, what a
 * process finds among its own descriptors, the messages on the readiness channel, and the ports
 * taken from VM options. The socket tests open real sockets on loopback addresses and abstract
 * names, so the expected answers rest on kernel state. The channel's writing end is state of the
 * process, reached through ready_channel_fd(), while the reader holds the descriptor that
 * ready_channel_open() returns. A writer's end lives on in each forked copy, so a close is heard
 * only once the last copy is gone.
 */
#include "readiness.h"

#include "capture.h"
#include "reports.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

TEST(readiness, rules) {
    struct rule_case {
        const char *text;
        bool valid;
        ready_kind kind;
        int port;
    };
    // A port of 0 in an accepted row means that no port was named, which is why "listen=0" is
    // refused instead of being taken for plain "listen". The accepted numbers run from 1 to 65535,
    // in digits alone: a sign or a trailing letter refuses the whole text, and the words are
    // case-sensitive.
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
        // A refused text yields no rule, so the kind and port in those rows are fillers that are
        // not compared.
        if (!r) continue;
        EXPECT_EQ(r->kind, c.kind) << c.text;
        EXPECT_EQ(r->port, c.port) << c.text;
    }
    // Without -ready: a main listens, the other forms are up at their start.
    EXPECT_EQ(effective_rule(std::nullopt, true).kind, ready_kind::listen);
    EXPECT_EQ(effective_rule(std::nullopt, false).kind, ready_kind::start);
    // A rule that was given wins over the default: with a main, the default would be listen, yet
    // start stays start.
    EXPECT_EQ(effective_rule(ready_rule{ready_kind::start, 0}, true).kind, ready_kind::start);
}

// A socket of each kind, made for real, and whether it listens: on any
// port, on its own port, and on another.
TEST(readiness, sockets_that_listen) {
    struct socket_case {
        const char *what;
        int domain, type;
        bool bind, listen, connect, listens;
    };
    // Stream and seqpacket sockets count only after listen(). A datagram socket has no such call,
    // so having a name is enough, until connect() ties it to one peer: "udp bound" listens, "udp
    // connected" does not.
    const socket_case cases[] = {
        {"tcp unbound", AF_INET, SOCK_STREAM, false, false, false, false},
        {"tcp bound", AF_INET, SOCK_STREAM, true, false, false, false},
        {"tcp listening", AF_INET, SOCK_STREAM, true, true, false, true},
        {"tcp6 listening", AF_INET6, SOCK_STREAM, true, true, false, true},
        {"udp unbound", AF_INET, SOCK_DGRAM, false, false, false, false},
        {"udp bound", AF_INET, SOCK_DGRAM, true, false, false, true},
        {"udp6 bound", AF_INET6, SOCK_DGRAM, true, false, false, true},
        {"udp connected", AF_INET, SOCK_DGRAM, true, false, true, false},
        {"unix stream bound", AF_UNIX, SOCK_STREAM, true, false, false, false},
        {"unix stream listening", AF_UNIX, SOCK_STREAM, true, true, false, true},
        {"unix seqpacket listening", AF_UNIX, SOCK_SEQPACKET, true, true, false, true},
        {"unix datagram named", AF_UNIX, SOCK_DGRAM, true, false, false, true},
        {"unix datagram unnamed", AF_UNIX, SOCK_DGRAM, false, false, false, false},
    };
    int n = 0;
    for (const socket_case &c : cases) {
        SCOPED_TRACE(c.what);
        unique_fd fd(socket(c.domain, c.type | SOCK_CLOEXEC, 0));
        if (!fd && c.domain == AF_INET6) continue; // no IPv6 here
        ASSERT_TRUE(fd);
        // Zeroed storage leaves the port at 0, so bind() lets the kernel pick a free one and the
        // test cannot collide with a service on the machine. The type is large enough for each of
        // the three address families below.
        struct sockaddr_storage addr = {};
        socklen_t len = 0;
        if (c.domain == AF_INET) {
            auto &in = reinterpret_cast<sockaddr_in &>(addr);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof in;
        } else if (c.domain == AF_INET6) {
            auto &in6 = reinterpret_cast<sockaddr_in6 &>(addr);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            len = sizeof in6;
        } else {
            auto &un = reinterpret_cast<sockaddr_un &>(addr);
            un.sun_family = AF_UNIX;
            // An abstract name: no file to clean up.
            int k = snprintf(un.sun_path + 1, sizeof un.sun_path - 1, "vesk-ready-%d-%d", getpid(),
                             n++);
            // An abstract name starts with a zero byte, and every byte within the length belongs
            // to it. The length therefore counts that byte and the k characters, but not the
            // terminator: for "vesk-ready-7-0", k is 14 and 15 bytes of sun_path are used.
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + k);
        }
        auto *sa = reinterpret_cast<sockaddr *>(&addr);
        // A kernel may create IPv6 sockets and still have no loopback address to bind, so a failed
        // bind skips an IPv6 row but fails the test for the other families.
        if (c.bind && bind(fd.get(), sa, len) != 0) {
            ASSERT_EQ(c.domain, AF_INET6) << "only IPv6 may be missing";
            continue;
        }
        if (c.listen) {
            ASSERT_EQ(listen(fd.get(), 1), 0);
        }
        if (c.connect) {
            // A UDP peer needs no listener.
            struct sockaddr_in peer = {};
            peer.sin_family = AF_INET;
            peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            peer.sin_port = htons(9);
            ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr *>(&peer), sizeof peer), 0);
        }
        // Port 0 asks about any port, so this check also fits sockets that have no port.
        EXPECT_EQ(socket_listens(fd.get(), 0), c.listens);
        if (c.domain == AF_UNIX) {
            EXPECT_FALSE(socket_listens(fd.get(), 80)) << "a UNIX socket has no port";
            continue;
        }
        // getsockname() reads len as the room available and overwrites it with the size used, so
        // it must be set back to the full storage first.
        len = sizeof addr;
        ASSERT_EQ(getsockname(fd.get(), sa, &len), 0);
        // The port sits at the same offset in the IPv4 and IPv6 address structures, so this one
        // view serves both.
        int port = ntohs(reinterpret_cast<sockaddr_in &>(addr).sin_port);
        // An unbound socket reports port 0. Passing that on would ask about any port again instead
        // of its own.
        if (port == 0) continue;
        EXPECT_EQ(socket_listens(fd.get(), port), c.listens);
        // The neighbour of 65535 would be out of range, so 1 stands in for it; 40000 is checked
        // against 40001.
        EXPECT_FALSE(socket_listens(fd.get(), port == 65535 ? 1 : port + 1));
    }
    // No socket at all.
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    EXPECT_FALSE(socket_listens(pipe_ends[0], 0));
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    EXPECT_FALSE(socket_listens(pipe_ends[0], 0)) << "a closed descriptor";
}

// The process's own descriptors: a listener among them is seen; a
// connected pair and the readiness channel are not.
TEST(readiness, own_listeners) {
    // A failed gtest assertion in a forked process would be recorded only in that process's copy,
    // so each step returns its own number instead, and the status compared at the end tells which
    // step failed.
    forked_result r = run_forked([] {
        unique_fd channel = ready_channel_open();
        int pair[2];
        // The pair and the channel stay open through all the checks below, so each scan has to
        // pass over them.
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
        // This listener has to go before the UNIX socket is tried: while it is open, a look for
        // any port would find it, and the not_yet expected after the UNIX bind could not hold.
        close(tcp);

        int udp = socket(AF_INET6, SOCK_DGRAM, 0);
        struct sockaddr_in6 b = {};
        b.sin6_family = AF_INET6;
        b.sin6_addr = in6addr_loopback;
        len = sizeof b;
        // Without IPv6 this part is skipped. A socket that was made but not bound may stay open,
        // since an unbound datagram socket does not count as listening.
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
        // The child's status carries a second check: say_up() must also have let go of the writing
        // end, leaving ready_channel_fd() at -1.
        _exit(ready_channel_fd() == -1 ? 0 : 1);
    }
    // The parent drops its own copy of the writing end. If it kept it, a writer would remain after
    // the child's exit and the closed expected below would not be heard.
    ready_channel_close();
    struct pollfd p = {heard.get(), POLLIN, 0};
    // The limit of 10 s makes a child that stays silent fail the test instead of hanging it.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(hear(heard.get()).what, ready_news::up);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hear(heard.get()).what, ready_news::closed) << "no writer is left";
    heard.reset();

    heard = ready_channel_open();
    ASSERT_TRUE(heard);
    // Here reader and writer are in one process, so hear() has to return at once when no message
    // is queued and the writer is still open.
    EXPECT_EQ(hear(heard.get()).what, ready_news::nothing);
    say_ended(122);
    ready_news news = hear(heard.get());
    EXPECT_EQ(news.what, ready_news::ended);
    EXPECT_EQ(news.code, 122);
    // The message was read first and the close comes after it: say_ended() gives up the writing
    // end once it has spoken, and what was queued before is not lost.
    EXPECT_EQ(hear(heard.get()).what, ready_news::closed);
    heard.reset();

    // Nobody reads any more: the controller lets go of its end, and a
    // message to a reader that has gone is no signal.
    heard = ready_channel_open();
    ASSERT_TRUE(heard);
    // The first call finds the reader open and must keep the end; the second, after the reset,
    // finds it gone and closes it.
    ready_channel_drop_unheard();
    EXPECT_GE(ready_channel_fd(), 0) << "the reader is still there";
    heard.reset();
    ready_channel_drop_unheard();
    EXPECT_EQ(ready_channel_fd(), -1);
    heard = ready_channel_open();
    heard.reset();
    say_up(); // MSG_NOSIGNAL: no SIGPIPE ends the test
    // The end is given up even though the message could not be delivered.
    EXPECT_EQ(ready_channel_fd(), -1);
}

// The ports the VM's options have it open for itself, each word as the VM
// reads it; anything else names none.
TEST(readiness, the_vms_own_ports) {
    struct ports_case {
        std::vector<std::string> words;
        std::vector<int> ports;
    };
    // The address may be a bare port, a host and port, a star or a bracketed IPv6 host:
    // "[::1]:5008" gives 5008, not a piece of the host. Ports are expected in the order of the
    // words. 70000 is above 65535 and names none, and in the last row a port-like number in an
    // unrelated option is left alone.
    const ports_case cases[] = {
        {{"-Dcom.sun.management.jmxremote.port=9010"}, {9010}},
        {{"-Dcom.sun.management.jmxremote.rmi.port=9011",
          "-Dcom.sun.management.jmxremote.local.port=9012"},
         {9011, 9012}},
        {{"-agentlib:jdwp=transport=dt_socket,server=y,suspend=n,address=*:5005"}, {5005}},
        {{"-agentlib:jdwp=transport=dt_socket,address=localhost:5006,server=y"}, {5006}},
        {{"-Xrunjdwp:transport=dt_socket,address=5007"}, {5007}},
        {{"-agentlib:jdwp=transport=dt_socket,address=[::1]:5008"}, {5008}},
        // The kernel's choice, and what is no port at all.
        {{"-agentlib:jdwp=transport=dt_socket,address=0"}, {}},
        {{"-Dcom.sun.management.jmxremote.port=", "-Dcom.sun.management.jmxremote.port=x",
          "-Dcom.sun.management.jmxremote.port=70000", "-Dcom.sun.management.jmxremote=true"},
         {}},
        {{"-Dother.port=9010", "-agentlib:hprof=address=1", "-Djava.class.path=:5005"}, {}},
    };
    for (const ports_case &c : cases)
        EXPECT_EQ(vm_own_ports(c.words), c.ports) << testing::PrintToString(c.words);
}

} // namespace
