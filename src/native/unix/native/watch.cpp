#include "watch.h"

#include "monotonic.h"
#include "pidfd.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

void watch::follow(pid_t pid) {
    // Without one (errno ENOSYS), the pause does alone.
    process = open_pidfd(pid);
}

void watch::directory(const std::string &dir) {
    if (!changes) changes.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!changes) return; // no inotify: the pause does alone
    // A directory that cannot be watched is looked at all the same.
    (void)inotify_add_watch(changes.get(), dir.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_DELETE);
}

bool watch::pause_until(long long deadline) {
    long long left = deadline - now_ms();
    if (left <= 0) return false;
    struct pollfd p[3] = {
        {process.get(), POLLIN, 0}, {changes.get(), POLLIN, 0}, {readable, POLLIN, 0}};
    // Descriptors of -1 are left out by poll. An interruption or an error
    // ends the pause early: the next look is all it costs.
    if (poll(p, 3, static_cast<int>(left < pause_ms ? left : pause_ms)) > 0) {
        // An ended process stays readable: from now on the pause does alone.
        if (p[0].revents != 0) process.reset();
        if (p[1].revents & POLLIN) {
            char buf[4096];
            while (read(changes.get(), buf, sizeof buf) > 0) {
            }
        }
    }
    pause_ms = pause_ms < 50 ? pause_ms * 2 : 100;
    return true;
}

long long wait_limit_ms(int wait) {
    int waittime = wait / 10, count = 10;
    if (waittime > 10) {
        count = waittime;
        waittime = 10;
    }
    return 1000LL * count * (1 + waittime);
}
