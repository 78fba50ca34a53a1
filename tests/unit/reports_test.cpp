#include "reports.h"

#include "capture.h"
#include "monotonic.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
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
        {ready_news::stopping, 0},
        {ready_news::stopping, 1},
        {ready_news::not_ready, 0},
        {ready_news::ready_again, 0},
        {ready_news::hung, 0},
        {ready_news::status_line, 0},
        {ready_news::status_line, 5, "ab\ncd"},
        {ready_news::status_line, static_cast<int>(status_line_max), {'x', 'y'}},
    };
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    for (const ready_news &news : said) {
        news_message message = message_of(news);
        ASSERT_EQ(send(pair[1], message.bytes, message.len, 0), static_cast<ssize_t>(message.len));
        ready_news heard = hear(pair[0]);
        EXPECT_EQ(heard.what, news.what) << news.what;
        if (news.what == ready_news::status_line) {
            // Any bytes, as they were sent: the controller cleans them.
            EXPECT_EQ(heard.code, news.code);
            EXPECT_EQ(std::string(heard.line, static_cast<size_t>(heard.code)),
                      std::string(news.line, static_cast<size_t>(news.code)));
        } else {
            EXPECT_EQ(heard.code, news.code & 0xff) << news.what;
        }
    }
    EXPECT_EQ(hear(pair[0]).what, ready_news::nothing);

    for (const char *junk : {"", "E", "X", "x", "long message"})
        send(pair[1], junk, strlen(junk), 0);
    send(pair[1], "U", 1, 0);
    EXPECT_EQ(hear(pair[0]).what, ready_news::up);
    // A service's own line of 100 KB, written on its end: read up to the
    // bound, the rest of the datagram dropped.
    const std::string big = "s" + std::string(100000, '\n');
    ASSERT_EQ(send(pair[1], big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
    send(pair[1], "n", 1, 0);
    ready_news line = hear(pair[0]);
    EXPECT_EQ(line.what, ready_news::status_line);
    EXPECT_EQ(line.code, static_cast<int>(status_line_max));
    EXPECT_EQ(hear(pair[0]).what, ready_news::not_ready);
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
        {"not ready", [] { report_readiness(false); }, {.not_ready = true}},
        {"ready again",
         [] {
             report_readiness(false);
             report_readiness(true);
         },
         {}},
        {"status line, cleaned",
         [] {
             const char line[] = " Warming\tcache\r\n\x1b[2J ";
             report_status_line(line, sizeof line - 1);
         },
         {.status_line = "Warming cache   [2J"}},
        // 150 characters of two bytes each: cut where the 101st starts.
        {"status line, cut",
         [] {
             std::string line;
             for (int i = 0; i < 150; ++i)
                 line += "\u00e9";
             report_status_line(line.data(), line.size());
         },
         {.status_line =
              [] {
                  std::string cut;
                  for (int i = 0; i < 100; ++i)
                      cut += "\u00e9";
                  return cut;
              }()}},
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
        EXPECT_EQ(reports.not_ready, c.known.not_ready);
        EXPECT_EQ(reports.status_line, c.known.status_line);
        child_channel_close();
        EXPECT_EQ(child_channel_fd(), -1);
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

// The number of this process's open descriptors.
int open_descriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) >= 0) ++n;
    return n;
}

// A word with `count` descriptors attached (copies of descriptor 0).
void send_with(int channel, const char *letter, int count) {
    int fds[4] = {0, 0, 0, 0};
    struct iovec data = {const_cast<char *>(letter), strlen(letter)};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    struct msghdr msg = {};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    if (count > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(count * sizeof(int));
        memcpy(CMSG_DATA(c), fds, count * sizeof(int));
    }
    ASSERT_EQ(sendmsg(channel, &msg, 0), static_cast<ssize_t>(strlen(letter)));
}

// The output files come whole, two descriptors with their word, or not at
// all; whatever else is attached is closed, never kept.
TEST(reports, output_files_come_whole_or_not_at_all) {
    struct word_case {
        const char *letter;
        int attached;
        decltype(ready_news::what) heard;
    };
    const word_case cases[] = {
        {">", 2, ready_news::outputs}, {">", 0, ready_news::nothing}, {">", 1, ready_news::nothing},
        {">", 3, ready_news::nothing}, {"E", 2, ready_news::nothing}, {"?", 2, ready_news::nothing},
    };
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    const int before = open_descriptors();
    for (const word_case &c : cases) {
        SCOPED_TRACE(std::string(c.letter) + " with " + std::to_string(c.attached));
        send_with(pair[1], c.letter, c.attached);
        controller_word word = hear_controller(pair[0]);
        EXPECT_EQ(word.news.what, c.heard);
        EXPECT_EQ(static_cast<bool>(word.out), c.heard == ready_news::outputs);
        EXPECT_EQ(static_cast<bool>(word.err), c.heard == ready_news::outputs);
    }
    EXPECT_EQ(hear_controller(pair[0]).news.what, ready_news::nothing);
    EXPECT_EQ(open_descriptors(), before);

    // As the controller hands them: the very files, close-on-exec in the
    // child; the plain reader of the other channel keeps none of them.
    temp_dir dir;
    unique_fd out(open(dir.file("out").c_str(), O_WRONLY | O_APPEND));
    unique_fd err(open(dir.file("err").c_str(), O_WRONLY | O_APPEND));
    ASSERT_TRUE(hand_outputs(pair[1], out.get(), err.get()));
    controller_word word = hear_controller(pair[0]);
    ASSERT_EQ(word.news.what, ready_news::outputs);
    struct stat a, b;
    for (const auto &[sent, came] : {std::pair{&out, &word.out}, std::pair{&err, &word.err}}) {
        ASSERT_EQ(fstat(sent->get(), &a), 0);
        ASSERT_EQ(fstat(came->get(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
        EXPECT_NE(fcntl(came->get(), F_GETFD) & FD_CLOEXEC, 0);
    }
    const int with_files = open_descriptors();
    ASSERT_TRUE(hand_outputs(pair[1], out.get(), err.get()));
    EXPECT_EQ(hear(pair[0]).what, ready_news::outputs);
    EXPECT_EQ(open_descriptors(), with_files);
    close(pair[1]);
    EXPECT_EQ(hear_controller(pair[0]).news.what, ready_news::closed);
    close(pair[0]);
}

// The child's listener: the files the controller hands become its standard
// output and error.
TEST(reports, the_listener_puts_the_handed_files_in_place) {
    temp_dir dir;
    const std::string out_path = dir.file("out"), err_path = dir.file("err");
    unique_fd out(open(out_path.c_str(), O_WRONLY | O_APPEND));
    unique_fd err(open(err_path.c_str(), O_WRONLY | O_APPEND));
    struct stat out_st, err_st;
    ASSERT_EQ(fstat(out.get(), &out_st), 0);
    ASSERT_EQ(fstat(err.get(), &err_st), 0);
    ASSERT_TRUE(child_channel_open());
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        child_channel_in_child();
        if (!child_channel_listen()) _exit(10);
        report_up();
        auto is = [](int fd, const struct stat &file) {
            struct stat st;
            return fstat(fd, &st) == 0 && st.st_ino == file.st_ino;
        };
        for (const long long end = now_ms() + 10000; !is(1, out_st) || !is(2, err_st);)
            if (now_ms() > end) _exit(12);
        if (write(1, "out\n", 4) != 4 || write(2, "err\n", 4) != 4) _exit(13);
        _exit(0);
    }
    child_channel_in_controller();
    EXPECT_TRUE(wait_until_true([] {
        child_reports reports;
        hear_reports(child_channel_fd(), reports);
        return reports.up;
    }));
    EXPECT_TRUE(hand_outputs_to_child(out.get(), err.get()));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    child_channel_close();
    std::ifstream o(out_path), e(err_path);
    std::string o_text((std::istreambuf_iterator<char>(o)), {});
    std::string e_text((std::istreambuf_iterator<char>(e)), {});
    EXPECT_EQ(o_text, "out\n");
    EXPECT_EQ(e_text.substr(e_text.size() >= 4 ? e_text.size() - 4 : 0), "err\n");
}

} // namespace
