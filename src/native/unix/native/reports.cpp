#include "reports.h"

#include "debug.h"
#include "monotonic.h"
#include "notify.h"
#include "service_state.h"
#include "streams.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

unique_fd controller_end; // the controller's end of its child's channel
unique_fd child_end;      // the child's
ino_t child_end_inode = 0;

} // namespace

bool child_channel_open() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) < 0) {
        log_error("Cannot open the channel to the service process (%m)");
        return false;
    }
    controller_end.reset(ends[0]);
    child_end.reset(ends[1]);
    struct stat st;
    child_end_inode = fstat(ends[1], &st) == 0 ? st.st_ino : 0; // a socket just made: cannot fail
    return true;
}

void child_channel_in_child() {
    controller_end.reset();
}

void child_channel_in_controller() {
    child_end.reset();
}

int child_channel_fd() {
    return controller_end.get();
}

void child_channel_close() {
    controller_end.reset(); // only read: nothing is lost
}

unique_fd child_channel_take() {
    return std::move(controller_end);
}

void child_channel_restore(unique_fd end) {
    controller_end = std::move(end);
}

namespace {

// One message to the controller, while the descriptor is still the channel.
void say_to_controller(const ready_news &news) {
    struct stat st;
    if (!child_end || fstat(child_end.get(), &st) < 0 || st.st_ino != child_end_inode) return;
    // As on the readiness channel: never a SIGPIPE, never a wait. A
    // controller that has not read yet has beats enough in the buffer; a
    // failure is a beat missed, which is what a controller that cannot hear
    // it should see, or a report lost, which makes the child's end read
    // with less known.
    const news_message message = message_of(news);
    (void)send(child_end.get(), message.bytes, message.len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace

void say_beat() {
    say_to_controller({ready_news::beat, 0});
}

void report_up() {
    say_to_controller({ready_news::up, 0});
}

void report_request() {
    say_to_controller({ready_news::asked, 0});
}

void report_exit_call(int code) {
    say_to_controller({ready_news::exit_call, code});
}

void report_stopping(bool reload) {
    say_to_controller({ready_news::stopping, reload ? 1 : 0});
}

void report_vm_crashed() {
    say_to_controller({ready_news::crashed, 0});
}

void report_status_line(const char *line, size_t len) {
    ready_news news{ready_news::status_line, 0};
    // Cut where a character starts: no byte of UTF-8 that continues one
    // is left at the end.
    if (len > status_line_max) {
        len = status_line_max;
        while (len > 0 && (static_cast<unsigned char>(line[len]) & 0xc0) == 0x80)
            --len;
    }
    memcpy(news.line, line, len);
    news.code = static_cast<int>(len);
    say_to_controller(news);
}

void report_readiness(bool ready) {
    say_to_controller({ready ? ready_news::ready_again : ready_news::not_ready, 0});
}

void report_hung() {
    say_to_controller({ready_news::hung, 0});
}

void report_untaken() {
    say_to_controller({ready_news::untaken, 0});
}

void report_archive_refused() {
    say_to_controller({ready_news::archive_refused, 0});
}

void report_archive_unwritten() {
    say_to_controller({ready_news::archive_unwritten, 0});
}

namespace {

// The letter of each news that is sent; a coded one has the code's low
// byte after its letter, a lined one its line (none to status_line_max
// bytes). The letters of the service's own claims are lower case.
enum class after { nothing, code, line };
struct news_letter {
    decltype(ready_news::what) what;
    char letter;
    after follows;
};
constexpr news_letter letters[] = {
    {ready_news::up, 'U', after::nothing},
    {ready_news::ended, 'E', after::code},
    {ready_news::beat, 'H', after::nothing},
    {ready_news::asked, 'R', after::nothing},
    {ready_news::exit_call, 'X', after::code},
    {ready_news::archive_refused, 'C', after::nothing},
    {ready_news::archive_unwritten, 'W', after::nothing},
    {ready_news::stopping, 'S', after::code},
    {ready_news::crashed, 'A', after::nothing},
    {ready_news::untaken, 'N', after::nothing},
    {ready_news::outputs, '>', after::nothing},
    {ready_news::status_line, 's', after::line},
    {ready_news::not_ready, 'n', after::nothing},
    {ready_news::ready_again, 'y', after::nothing},
    {ready_news::hung, 't', after::nothing},
};

} // namespace

news_message message_of(const ready_news &news) {
    news_message message = {{0}, 0}; // nothing and closed are never sent
    for (const news_letter &l : letters) {
        if (l.what != news.what) continue;
        message.bytes[0] = l.letter;
        message.len = 1;
        if (l.follows == after::code) message.bytes[message.len++] = static_cast<char>(news.code);
        if (l.follows == after::line) {
            const size_t len =
                std::min(static_cast<size_t>(std::max(news.code, 0)), status_line_max);
            memcpy(message.bytes + 1, news.line, len);
            message.len += len;
        }
        break;
    }
    return message;
}

ready_news hear(int fd) {
    // The service holds the child's end too: whatever it writes can only
    // make -wait answer sooner, or with another code, never wait longer
    // than its time. Plain recv: descriptors a sender attached are never
    // taken in, and a longer message is cut to what is read. A message of
    // no meaning is skipped, a bounded number of them per call.
    for (int skipped = 0; skipped < 64; ++skipped) {
        char message[1 + status_line_max];
        ssize_t n = recv(fd, message, sizeof message, MSG_DONTWAIT);
        if (n == 0) {
            // An empty message reads like the end: only a peer that has
            // gone (or shut its side) shows as a hang-up.
            struct pollfd p = {fd, POLLRDHUP, 0};
            if (poll(&p, 1, 0) != 0 && p.revents != 0) return {ready_news::closed, 0};
            continue;
        }
        if (n < 0)
            return {errno == EAGAIN || errno == EINTR ? ready_news::nothing : ready_news::closed,
                    0};
        for (const news_letter &l : letters) {
            if (l.letter != message[0] || (l.follows == after::code && n < 2)) continue;
            ready_news news{l.what, 0};
            if (l.follows == after::code) news.code = static_cast<unsigned char>(message[1]);
            if (l.follows == after::line) {
                news.code = static_cast<int>(n - 1);
                memcpy(news.line, message + 1, static_cast<size_t>(n - 1));
            }
            return news;
        }
    }
    return {ready_news::nothing, 0};
}

void take_report(const ready_news &news, child_reports &reports, bool shown) {
    const child_reports before = reports;
    if (news.what == ready_news::up && !reports.up) reports.up_at_ms = now_ms();
    if (news.what == ready_news::untaken) reports.untaken = true;
    if (news.what == ready_news::up) reports.up = true;
    if (news.what == ready_news::asked) reports.requested = true;
    if (news.what == ready_news::exit_call) reports.exit_call = news.code;
    if (news.what == ready_news::archive_refused) reports.archive_refused = true;
    if (news.what == ready_news::archive_unwritten) reports.archive_unwritten = true;
    if (news.what == ready_news::crashed) reports.crashed = true;
    if (news.what == ready_news::stopping) reports.stopping = true;
    take_claim(news, reports);
    if (reports.quiet) return;
    show_state(before, reports, shown);
    notify_news(news);
}

void hear_reports(int fd, child_reports &reports) {
    if (fd < 0) return;
    for (int n = 0; n < 4096; ++n) {
        ready_news news = hear(fd);
        if (news.what == ready_news::nothing || news.what == ready_news::closed) return;
        take_report(news, reports);
    }
}

bool hand_outputs(int channel, int out, int err) {
    const news_message message = message_of({ready_news::outputs, 0});
    struct iovec data = {const_cast<char *>(message.bytes), message.len};
    union {
        struct cmsghdr align;
        char bytes[CMSG_SPACE(2 * sizeof(int))];
    } control = {};
    struct msghdr msg = {};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(2 * sizeof(int));
    const int fds[2] = {out, err};
    memcpy(CMSG_DATA(c), fds, sizeof fds);
    // Never a wait: the child reads its end at once, and only the
    // controller's few words go that way.
    if (sendmsg(channel, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
        log_debug("Output files handed to the service process");
        return true;
    }
    if (errno == EPIPE || errno == ECONNRESET) {
        // It has just ended: the next child inherits the files.
        log_debug("Cannot hand the output files to the service process (%m)");
        return true;
    }
    log_error("Cannot hand the output files to the service process (%m)");
    return false;
}

bool hand_outputs_to_child(int out, int err) {
    if (!controller_end) {
        log_error("Cannot hand the output files to the service process (%s)", "no channel");
        return false;
    }
    return hand_outputs(controller_end.get(), out, err);
}

controller_word hear_controller(int channel) {
    controller_word word;
    char letter[8];
    struct iovec data = {letter, sizeof letter};
    union {
        struct cmsghdr align;
        char bytes[CMSG_SPACE(4 * sizeof(int))];
    } control = {};
    struct msghdr msg = {};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    // Close-on-exec from the start: what the service runs never inherits
    // them. More descriptors than fit are closed by the kernel.
    ssize_t n = recvmsg(channel, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
        word.news.what =
            errno == EAGAIN || errno == EINTR ? ready_news::nothing : ready_news::closed;
        return word;
    }
    std::vector<unique_fd> came;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            came.emplace_back(fd);
        }
    }
    if (n == 0) {
        // As in hear: only a peer that has gone shows as a hang-up.
        struct pollfd p = {channel, POLLRDHUP, 0};
        if (poll(&p, 1, 0) != 0 && p.revents != 0) word.news.what = ready_news::closed;
        return word;
    }
    for (const news_letter &l : letters) {
        if (l.letter != letter[0] || l.follows != after::nothing) continue;
        word.news = {l.what, 0};
    }
    // The files come whole or not at all: a word of the service's own
    // with other descriptors moves nothing.
    if (word.news.what == ready_news::outputs) {
        if (came.size() != 2 || (msg.msg_flags & MSG_CTRUNC) != 0) {
            word.news.what = ready_news::nothing;
        } else {
            word.out = std::move(came[0]);
            word.err = std::move(came[1]);
        }
    }
    return word;
}

namespace {

// One word at a time, for as long as the channel is the one the child was
// given and the controller holds its end.
void listen_loop() {
    for (;;) {
        struct stat st;
        if (!child_end || fstat(child_end.get(), &st) < 0 || st.st_ino != child_end_inode)
            return; // the service closed it, and the number may be another's now
        struct pollfd p = {child_end.get(), POLLIN, 0};
        int n = poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;                     // cannot fail with one valid descriptor
        if ((p.revents & POLLIN) == 0) return; // the controller has gone: so does the child
        controller_word word = hear_controller(child_end.get());
        if (word.news.what == ready_news::closed) return;
        if (word.news.what == ready_news::outputs) put_outputs(word.out.get(), word.err.get());
    }
}

// The listener.
void *listen_to_controller(void *) {
    listen_loop();
    return nullptr;
}

} // namespace

bool child_channel_listen() {
    if (!child_end) return false;
    // Every signal held back in the listener from its first instruction:
    // the requests go to the threads that wait for them, and the VM's own
    // signals to its threads.
    sigset_t all, before;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &before); // cannot fail with a valid set
    pthread_attr_t attr;
    pthread_t thread;
    int error = pthread_attr_init(&attr);
    if (error == 0) {
        // Of the launcher's own, small: the log's lines are its deepest calls.
        (void)pthread_attr_setstacksize(&attr, 256 * 1024); // valid and above the minimum
        (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED); // a valid state
        error = pthread_create(&thread, &attr, listen_to_controller, nullptr);
        (void)pthread_attr_destroy(&attr); // cannot fail for an initialised one
    }
    (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (error != 0) {
        errno = error;
        log_debug("Cannot start the thread that hears the controller (%m)");
        return false;
    }
    return true;
}
