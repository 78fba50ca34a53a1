#include "capdrop.h"
#include "debug.h"

#include "capture.h"

#include <atomic>
#include <csignal>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

namespace {

// Under user-mode emulation the emulator's own threads are threads of the
// process too, and never run a handler of the program's.
#ifdef VESK_TEST_EMULATED
constexpr bool emulated = true;
#else
constexpr bool emulated = false;
#endif

bool thread_holds_capabilities() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return true;
    return data[0].effective != 0 || data[0].permitted != 0 || data[1].effective != 0 ||
           data[1].permitted != 0;
}

// Threads that sit in a blocking call through the drop, then report whether
// they still hold a capability, and whether a thread they create does.
TEST(capdrop, every_thread_and_its_children_end_without_capabilities) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root's capabilities to drop";
    if (emulated) GTEST_SKIP() << "the emulator's threads take no signal of ours";
    forked_result r = run_forked([] {
        int pipes[2];
        if (pipe(pipes) != 0) return 10;
        std::atomic<int> held{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                char byte;
                if (read(pipes[0], &byte, 1) != 1) held += 100; // interrupted for good
                if (thread_holds_capabilities()) ++held;
                std::thread([&] {
                    if (thread_holds_capabilities()) ++held;
                }).join();
            });
        usleep(50000); // all in read(2)
        if (!drop_capabilities_everywhere()) return 11;
        if (write(pipes[1], "xxxxxxxx", 8) != 8) return 12;
        for (std::thread &t : threads)
            t.join();
        return held.load();
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(capdrop, a_thread_that_blocks_the_signal_is_named) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root's capabilities to drop";
    if (emulated) GTEST_SKIP() << "the emulator's threads take no signal of ours";
    forked_result r = run_forked([] {
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        std::thread t([&] {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            while (!done)
                usleep(1000);
        });
        while (tid == 0)
            usleep(1000);
        bool dropped = drop_capabilities_everywhere();
        done = true;
        t.join();
        return dropped ? 1 : 0;
    });
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> log = messages(r.err);
    ASSERT_EQ(log.size(), 1u) << r.err;
    EXPECT_EQ(log[0].rfind("Threads still holding capabilities after the drop: ", 0), 0u);
}

// Without a /proc of the process's own PID namespace its threads cannot be
// found: the drop fails and says why, rather than find no holder.
TEST(capdrop, fails_without_a_proc_of_its_own) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces";
    if (emulated) GTEST_SKIP() << "the emulator's threads take no signal of ours";
    struct {
        const char *what;
        int namespaces;
        std::string error;
    } cases[] = {
        {"a mount namespace with an empty /proc", CLONE_NEWNS,
         "Cannot find the threads of the process in /proc/self (No such file or directory)"},
        {"a PID namespace under the parent's /proc", CLONE_NEWPID,
         "Cannot find the threads of the process: /proc belongs to another PID namespace"},
    };
    for (const auto &c : cases) {
        forked_result r = run_forked([&] {
            if (unshare(c.namespaces) != 0) return 20;
            if (c.namespaces == CLONE_NEWNS &&
                (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0))
                return 21;
            // The first child in a new PID namespace is the first one in it.
            pid_t pid = fork();
            if (pid == 0) _exit(drop_capabilities_everywhere() ? 1 : 0);
            int status = 0;
            if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 22;
            return WEXITSTATUS(status);
        });
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(messages(r.err), std::vector<std::string>{c.error}) << c.what;
    }
}

} // namespace
