#include "leftovers.h"
#include "monotonic.h"

#include "capture.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// This process's children, by /proc.
std::vector<pid_t> own_children() {
    std::vector<pid_t> found;
    DIR *dir = opendir("/proc");
    if (dir == nullptr) return found;
    while (const struct dirent *e = readdir(dir)) {
        const std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        if (atoi(stat.c_str() + close + 4) == getpid()) found.push_back(atoi(e->d_name));
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}

// A service child that leaves two sleeps behind, deaf to SIGTERM or not:
// one its own child, one daemonized by a double fork into a session of its
// own. Both become this process's, a subreaper's.
std::vector<pid_t> leave_two_sleeps(bool deaf) {
    pid_t service = fork();
    if (service == 0) {
        if (deaf) signal(SIGTERM, SIG_IGN);
        if (fork() == 0) {
            setsid();
            if (fork() == 0) execl("/bin/sleep", "sleep", "1001", nullptr);
            _exit(0);
        }
        if (fork() == 0) execl("/bin/sleep", "sleep", "1002", nullptr);
        _exit(0);
    }
    int status;
    waitpid(service, &status, 0);
    // The double fork's middle process ends on its own; each sleep runs
    // sleep once it has executed it.
    const long long deadline = now_ms() + 10000;
    std::vector<pid_t> children;
    while (now_ms() < deadline) {
        int ended;
        while (waitpid(-1, &ended, WNOHANG) > 0) {
        }
        children.clear();
        for (pid_t child : own_children())
            if (read_file("/proc/" + std::to_string(child) + "/cmdline").rfind("sleep", 0) == 0)
                children.push_back(child);
        if (children.size() == 2) break;
        usleep(10000);
    }
    return children;
}

// Every leftover is named and ended; one deaf to SIGTERM is killed after the
// grace, and none outlives the call.
TEST(leftovers, each_is_named_and_ended) {
#ifdef VESK_TEST_EMULATED
    // User-mode emulation passes no PR_SET_CHILD_SUBREAPER to the kernel
    // (EINVAL), and its /proc shows the emulator's processes.
    GTEST_SKIP() << "no child subreaper under user-mode emulation";
#endif
    for (bool deaf : {false, true}) {
        SCOPED_TRACE(deaf ? "deaf to SIGTERM" : "ends on SIGTERM");
        std::vector<pid_t> left;
        long long took = 0;
        forked_result r = run_forked([&] {
            if (!become_subreaper()) return 10;
            left = leave_two_sleeps(deaf);
            if (left.size() != 2) return 11;
            const long long began = now_ms();
            end_leftovers();
            took = now_ms() - began;
            if (!own_children().empty()) return 12;
            for (pid_t pid : left)
                fprintf(stderr, "left %d\n", static_cast<int>(pid));
            fprintf(stderr, "took %lld\n", took);
            return 0;
        });
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = messages(r.err);
        std::vector<std::string> pids, ending, killing;
        long long ms = -1;
        for (const std::string &line : lines) {
            if (line.rfind("left ", 0) == 0) pids.push_back(line.substr(5));
            if (line.rfind("took ", 0) == 0) ms = atoll(line.c_str() + 5);
        }
        ASSERT_EQ(pids.size(), 2u) << r.err;
        auto has = [&](const std::string &line) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        };
        int sleeps_named = 0;
        for (const std::string &pid : pids)
            for (const char *seconds : {"1001", "1002"}) {
                const std::string what = "process " + pid + " (sleep " + seconds + ")";
                if (!has("Ending " + what + ", which the service left behind")) continue;
                ++sleeps_named;
                EXPECT_EQ(has("Killing " + what +
                              ", which the service left behind: still there 5 s after SIGTERM"),
                          deaf)
                    << r.err;
            }
        EXPECT_EQ(sleeps_named, 2) << r.err;
        if (deaf)
            EXPECT_GE(ms, leftover_grace_ms);
        else
            EXPECT_LT(ms, leftover_grace_ms);
    }
}

} // namespace
