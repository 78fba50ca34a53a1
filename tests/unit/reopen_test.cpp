#include "reopen.h"

#include "capture.h"
#include "leftovers.h"
#include "monotonic.h"
#include "pidfd.h"

#include <csignal>
#include <cstdint>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What a process that asked heard back within a second: -1 nothing, else
// the answer's value; the answer must come from `controller`.
int asker(int to, pid_t controller) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, reopen_signal);
    siginfo_t info = {};
    const struct timespec second = {1, 0};
    int heard = -1;
    if (sigtimedwait(&set, &info, &second) == reopen_signal && info.si_pid == controller &&
        info.si_code == SI_QUEUE)
        heard = static_cast<int>(reinterpret_cast<intptr_t>(info.si_value.sival_ptr));
    return write(to, &heard, sizeof heard) == sizeof heard ? 0 : 1;
}

// The controller answers the process that asked, by the start time its
// request carried, with whether the files were opened; a request whose
// start time is not that of the process its pid names now (a pid taken
// meanwhile) is not answered.
TEST(reopen, the_answer_goes_only_to_the_process_that_asked) {
    struct answer_case {
        const char *what;
        bool own_start;
        bool refused;
        int heard;
    };
    const answer_case cases[] = {
        {"the files opened", true, false, reopen_done},
        {"a path refused", true, true, reopen_kept},
        {"another start time", false, false, -1},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        // Relative names, from the directory: under user-mode emulation a
        // walk from "/" walks the emulator's sysroot.
        const std::string out = c.refused ? "sub" : "out"; // a directory is refused
        const std::string err = "err";
        forked_result r = run_forked([&] {
            if (chdir(dir.path.c_str()) != 0 || (c.refused && mkdir("sub", 0700) != 0)) return 9;
            int result[2];
            if (pipe(result) != 0) return 10;
            sigset_t set, before;
            sigemptyset(&set);
            sigaddset(&set, reopen_signal);
            sigprocmask(SIG_BLOCK, &set, &before);
            const pid_t controller = getpid();
            pid_t asking = fork();
            if (asking == 0) _exit(asker(result[1], controller));
            sigprocmask(SIG_SETMASK, &before, nullptr);
            if (!reopen_plan(out, err, geteuid())) return 11;
            pid_t ppid = 0;
            unsigned long long start = 0;
            if (!process_stat(asking, ppid, start)) return 12;
            siginfo_t request = {};
            request.si_signo = reopen_signal;
            request.si_code = SI_QUEUE;
            request.si_pid = asking;
            request.si_uid = getuid();
            request.si_value.sival_ptr =
                reinterpret_cast<void *>(static_cast<uintptr_t>(start + (c.own_start ? 0 : 1)));
            // As the asker's own request would come, its pid named.
            if (syscall(SYS_rt_sigqueueinfo, getpid(), reopen_signal, &request) != 0) return 13;
            reopen_if_asked(false);
            int heard = -2;
            if (read(result[0], &heard, sizeof heard) != sizeof heard) return 14;
            if (waitpid(asking, nullptr, 0) != asking) return 15;
            return heard == c.heard ? 0 : 20 + heard;
        });
        EXPECT_EQ(r.status, 0) << read_file((dir.path / err).string());
    }
}

// Two commands ask while the controller holds the signal back: the kernel
// keeps one of the two requests. The other command asks again, and both
// hear that the files were opened.
TEST(reopen, a_request_merged_with_another_is_answered_when_asked_again) {
#ifdef VESK_TEST_EMULATED
    // Seen under qemu-user: neither asker hears an answer within its 10 s,
    // while the same exchange with one asker (above) works.
    GTEST_SKIP() << "two processes' queued signals are not delivered as the kernel does";
#endif
    temp_dir dir;
    forked_result r = run_forked([&] {
        // Relative names, as above.
        if (chdir(dir.path.c_str()) != 0) return 9;
        if (!reopen_plan("out", "err", geteuid())) return 10;
        int sent[2], heard[2];
        if (pipe(sent) != 0 || pipe(heard) != 0) return 11;
        const pid_t controller = getpid();
        pid_t asking[2];
        {
            const reopen_held held; // the controller busy: both requests wait
            for (pid_t &a : asking) {
                a = fork();
                if (a == 0) {
                    const reopen_asking request;
                    unique_fd process = open_pidfd(controller);
                    if (syscall(SYS_rt_sigqueueinfo, controller, reopen_signal, &request.request) !=
                        0)
                        _exit(20);
                    char byte = 1;
                    if (write(sent[1], &byte, 1) != 1) _exit(21);
                    int ok = request.answered(controller, process) ? 1 : 0;
                    _exit(write(heard[1], &ok, sizeof ok) == sizeof ok ? 0 : 22);
                }
            }
            char bytes[2];
            for (size_t got = 0; got < 2;) {
                ssize_t n = read(sent[0], bytes, 2 - got);
                if (n <= 0) return 12;
                got += static_cast<size_t>(n);
            }
        }
        // The controller's waits, as its watch of a child has them.
        int answered = 0;
        for (const long long end = now_ms() + 8000; answered < 2 && now_ms() < end;) {
            const reopen_held held;
            reopen_if_asked(false);
            struct pollfd p = {heard[0], POLLIN, 0};
            const struct timespec pause = {0, 50 * 1000000};
            if (ppoll(&p, 1, &pause, &held.open) > 0) {
                int ok = 0;
                if (read(heard[0], &ok, sizeof ok) != sizeof ok || ok != 1) return 13;
                ++answered;
            }
        }
        for (pid_t a : asking)
            (void)waitpid(a, nullptr, 0);
        return answered == 2 ? 0 : 14;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
