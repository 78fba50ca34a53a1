#include "reports.h"

#include "debug.h"
#include "monotonic.h"
#include "notify.h"
#include "unique_fd.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utility>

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

void report_archive_refused() {
    say_to_controller({ready_news::archive_refused, 0});
}

void report_archive_unwritten() {
    say_to_controller({ready_news::archive_unwritten, 0});
}

void wait_marked_up(int ms) {
    if (!child_end) return;
    const long long end = now_ms() + ms;
    for (long long left = ms; left > 0; left = end - now_ms()) {
        struct pollfd p = {child_end.get(), POLLIN, 0};
        // An interruption looks again; a failure or a hang-up ends the wait.
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || (p.revents & POLLIN) == 0) return;
        ready_news news = hear(child_end.get());
        if (news.what == ready_news::marked || news.what == ready_news::closed) return;
    }
}

namespace {

// The letter of each news that is sent; a coded one has the code's low
// byte after its letter.
struct news_letter {
    decltype(ready_news::what) what;
    char letter;
    bool coded;
};
constexpr news_letter letters[] = {
    {ready_news::up, 'U', false},
    {ready_news::ended, 'E', true},
    {ready_news::beat, 'H', false},
    {ready_news::asked, 'R', false},
    {ready_news::exit_call, 'X', true},
    {ready_news::archive_refused, 'C', false},
    {ready_news::archive_unwritten, 'W', false},
    {ready_news::marked, 'M', false},
    {ready_news::stopping, 'S', true},
    {ready_news::crashed, 'A', false},
};

} // namespace

news_message message_of(const ready_news &news) {
    for (const news_letter &l : letters) {
        if (l.what != news.what) continue;
        if (!l.coded) return {{l.letter, 0}, 1};
        return {{l.letter, static_cast<char>(news.code & 0xff)}, 2};
    }
    return {{0, 0}, 0}; // nothing and closed are never sent
}

ready_news hear(int fd) {
    // The service holds the child's end too: whatever it writes can only
    // make -wait answer sooner, or with another code, never wait longer
    // than its time. Plain recv: descriptors a sender attached are never
    // taken in, and a longer message is cut to what is read. A message of
    // no meaning is skipped, a bounded number of them per call.
    for (int skipped = 0; skipped < 64; ++skipped) {
        char message[8];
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
            if (l.letter != message[0] || (l.coded && n < 2)) continue;
            return {l.what, l.coded ? static_cast<unsigned char>(message[1]) : 0};
        }
    }
    return {ready_news::nothing, 0};
}

void take_report(const ready_news &news, child_reports &reports) {
    if (news.what == ready_news::up) reports.up = true;
    if (news.what == ready_news::asked) reports.requested = true;
    if (news.what == ready_news::exit_call) reports.exit_call = news.code;
    if (news.what == ready_news::archive_refused) reports.archive_refused = true;
    if (news.what == ready_news::archive_unwritten) reports.archive_unwritten = true;
    if (news.what == ready_news::crashed) reports.crashed = true;
    if (!reports.quiet) notify_news(news, reports.child);
}

void marked_up(int channel) {
    // Never a wait: a child that does not hear it waits its time out.
    const news_message message = message_of({ready_news::marked, 0});
    if (channel >= 0) (void)send(channel, message.bytes, message.len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void hear_reports(int fd, child_reports &reports) {
    if (fd < 0) return;
    for (int n = 0; n < 4096; ++n) {
        ready_news news = hear(fd);
        if (news.what == ready_news::nothing || news.what == ready_news::closed) return;
        take_report(news, reports);
    }
}
