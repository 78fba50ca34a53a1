#include "reports.h"

#include "capture.h"
#include "monotonic.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <sys/socket.h>
#include <sys/wait.h>

namespace {

// Every message that is sent reads back as it was said, its code as its
// low 8 bits; what else a service writes on its end is skipped.
TEST(reports, messages) {
    const ready_news said[] = {
        {ready_news::up, 0},
        {ready_news::ended, 0},
        {ready_news::ended, 122},
        {ready_news::ended, 255},
        {ready_news::beat, 0},
        {ready_news::asked, 0},
        {ready_news::exit_call, 1},
        {ready_news::exit_call, 300},
        {ready_news::archive_refused, 0},
        {ready_news::archive_unwritten, 0},
        {ready_news::marked, 0},
        {ready_news::stopping, 0},
        {ready_news::stopping, 1},
    };
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    for (const ready_news &news : said) {
        news_message message = message_of(news);
        ASSERT_EQ(send(pair[1], message.bytes, message.len, 0), static_cast<ssize_t>(message.len));
        ready_news heard = hear(pair[0]);
        EXPECT_EQ(heard.what, news.what) << news.what;
        EXPECT_EQ(heard.code, news.code & 0xff) << news.what;
    }
    EXPECT_EQ(hear(pair[0]).what, ready_news::nothing);

    for (const char *junk : {"", "E", "X", "x", "long message"})
        send(pair[1], junk, strlen(junk), 0);
    send(pair[1], "U", 1, 0);
    EXPECT_EQ(hear(pair[0]).what, ready_news::up);
    EXPECT_EQ(hear(pair[0]).what, ready_news::nothing);
    close(pair[1]);
    EXPECT_EQ(hear(pair[0]).what, ready_news::closed);
    close(pair[0]);
}

// Each of the child's reports, sent across a fork, is what the controller
// then knows; a heartbeat is none.
TEST(reports, each_report_reaches_the_controller) {
    struct report_case {
        const char *what;
        void (*send)();
        child_reports known;
    };
    const report_case cases[] = {
        {"up", report_up, {true, false, -1, false, false}},
        {"request", report_request, {false, true, -1, false, false}},
        {"exit call", [] { report_exit_call(300); }, {false, false, 44, false, false}},
        {"archive refused", report_archive_refused, {false, false, -1, true, false}},
        {"archive unwritten", report_archive_unwritten, {false, false, -1, false, true}},
        {"beat", say_beat, {false, false, -1, false, false}},
    };
    for (const report_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(child_channel_open());
        pid_t child = fork();
        if (child == 0) {
            child_channel_in_child();
            c.send();
            _exit(child_channel_fd() == -1 ? 0 : 1);
        }
        child_channel_in_controller();
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
        child_reports reports;
        hear_reports(child_channel_fd(), reports);
        EXPECT_EQ(reports.up, c.known.up);
        EXPECT_EQ(reports.requested, c.known.requested);
        EXPECT_EQ(reports.exit_call, c.known.exit_call);
        EXPECT_EQ(reports.archive_refused, c.known.archive_refused);
        EXPECT_EQ(reports.archive_unwritten, c.known.archive_unwritten);
        child_channel_close();
        EXPECT_EQ(child_channel_fd(), -1);
    }
}

// The child's wait for the controller's word that the pid file marks its
// service up: over when the word comes, its time otherwise (no word, or a
// word of another kind), and at once when the controller has gone.
TEST(reports, the_child_waits_for_the_mark) {
    struct mark_case {
        const char *what;
        int answer; // 0 none, 1 the word, 2 another message, 3 the end closed
        bool whole_wait;
    };
    const mark_case cases[] = {
        {"the word", 1, false},
        {"silence", 0, true},
        {"another message", 2, true},
        {"the controller gone", 3, false},
    };
    for (const mark_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(child_channel_open());
        int result[2];
        ASSERT_EQ(pipe(result), 0);
        pid_t child = fork();
        if (child == 0) {
            child_channel_in_child();
            report_up();
            const long long start = now_ms();
            wait_marked_up(c.whole_wait ? 300 : 20000);
            long long took = now_ms() - start;
            (void)!write(result[1], &took, sizeof took);
            _exit(0);
        }
        close(result[1]);
        child_channel_in_controller();
        // The controller hears the report first.
        EXPECT_TRUE(wait_until_true([] {
            child_reports reports;
            hear_reports(child_channel_fd(), reports);
            return reports.up;
        }));
        if (c.answer == 1) marked_up(child_channel_fd());
        if (c.answer == 2) (void)!send(child_channel_fd(), "H", 1, 0);
        if (c.answer == 3) child_channel_close();
        long long took = -1;
        ASSERT_EQ(read(result[0], &took, sizeof took), static_cast<ssize_t>(sizeof took));
        close(result[0]);
        if (c.whole_wait)
            EXPECT_GE(took, 300);
        else
            EXPECT_LT(took, 10000);
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
        child_channel_close();
    }
}

// This process's UNIX packet sockets.
std::set<int> packet_sockets() {
    std::set<int> found;
    for (int fd = 0; fd < 1024; ++fd) {
        int type = 0;
        socklen_t len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET)
            found.insert(fd);
    }
    return found;
}

// The service closes the child's end and another socket takes its number:
// the child's reports do not go to that socket, and the controller hears
// the channel's end.
TEST(reports, a_reused_descriptor_hears_nothing) {
    const std::set<int> before = packet_sockets();
    ASSERT_TRUE(child_channel_open());
    int child_end = -1;
    for (int fd : packet_sockets())
        if (!before.count(fd) && fd != child_channel_fd()) child_end = fd;
    ASSERT_GE(child_end, 0);
    pid_t child = fork();
    if (child == 0) {
        child_channel_in_child();
        // dup2 closes the child's end and puts the new socket in its place.
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) _exit(10);
        if (dup2(pair[0], child_end) != child_end) _exit(11);
        report_up();
        report_exit_call(3);
        say_beat();
        char byte;
        _exit(recv(pair[1], &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN ? 0 : 12);
    }
    child_channel_in_controller();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0) << "a report went to the socket in the channel's place";
    EXPECT_EQ(hear(child_channel_fd()).what, ready_news::closed);
    child_channel_close();
}

} // namespace
