#include "debug.h"

#include "capture.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(debug, line_format) {
    log_prog = "vesk.exec";
    time_t before = time(nullptr);
    std::string out = stderr_of([] { log_error("Cannot open %s (%d)", "x", -5); });
    // "dd/mm/yyyy hh:mm:ss <pid> <prog> error: <message>\n"
    const std::string shape = "00/00/0000 00:00:00 ";
    ASSERT_GT(out.size(), shape.size()) << out;
    for (size_t i = 0; i < shape.size(); ++i)
        EXPECT_EQ(shape[i] == '0', isdigit(static_cast<unsigned char>(out[i])) != 0) << out;
    EXPECT_EQ(out.substr(shape.size()),
              std::to_string(getpid()) + " vesk.exec error: Cannot open x (-5)\n");
    struct tm local;
    localtime_r(&before, &local);
    char expect[80];
    strftime(expect, sizeof expect, "%d/%m/%Y", &local);
    EXPECT_EQ(out.substr(0, 10), expect);
}

TEST(debug, debug_lines_only_with_the_flag) {
    log_debug_flag = false;
    EXPECT_EQ(stderr_of([] { log_debug("hidden"); }), "");
    log_debug_flag = true;
    std::string out = stderr_of([] { log_debug("shown\n"); });
    log_debug_flag = false;
    // A message's own last newline ends the line: no empty line follows.
    EXPECT_TRUE(out.ends_with(" debug: shown\n")) << out;
    EXPECT_EQ(stderr_of([] { log_error(nullptr); }), "");
}

// Every line of a message that holds newlines (an exception's text) begins
// as the first does: with the priority for the journal, the stamp in a file.
TEST(debug, each_line_of_a_message_keeps_its_head) {
    log_prog = "vesk";
    auto written = [](bool journal) {
        return stderr_of([journal] {
            struct stat st;
            ASSERT_EQ(fstat(2, &st), 0);
            std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
            if (journal) setenv("JOURNAL_STREAM", stream.c_str(), 1);
            log_check_stream();
            log_error("Service failed: %s", "java.lang.Error: one\n\tat A.b(A.java:1)\n");
            unsetenv("JOURNAL_STREAM");
            log_check_stream();
        });
    };
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(written(true), "<3>" + pid + " vesk error: Service failed: java.lang.Error: one\n" +
                                 "<3>" + pid + " vesk error: \tat A.b(A.java:1)\n");
    std::string file = written(false);
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = file.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(file.substr(at, end - at));
    ASSERT_EQ(lines.size(), 2U) << file;
    const std::string shape = "00/00/0000 00:00:00 " + pid + " vesk error: ";
    for (const std::string &line : lines) {
        ASSERT_GT(line.size(), shape.size()) << line;
        for (size_t i = 0; i < shape.size(); ++i)
            EXPECT_TRUE(shape[i] == '0' && i < 19 ? isdigit(line[i]) != 0 : line[i] == shape[i])
                << line;
    }
    EXPECT_EQ(messages(file), (std::vector<std::string>{"Service failed: java.lang.Error: one",
                                                        "\tat A.b(A.java:1)"}));
}

// A failed call: the fixed words on the error line, the call and errno's
// text on the debug line; errno is the caller's afterwards.
TEST(debug, failure_names_the_call_and_keeps_errno) {
    log_debug_flag = true;
    int after = 0;
    std::string out = stderr_of([&] {
        errno = ENOENT;
        log_failure("open", "Cannot open PID file %s", "/x");
        after = errno;
    });
    log_debug_flag = false;
    EXPECT_EQ(after, ENOENT);
    EXPECT_EQ(messages(out), (std::vector<std::string>{"Cannot open PID file /x",
                                                       "open: No such file or directory"}));
    errno = EACCES;
    EXPECT_EQ(messages(stderr_of([] { log_error("Cannot lock %s (%m)", "f"); })),
              std::vector<std::string>{"Cannot lock f (Permission denied)"});
}

TEST(debug, conversions_match_printf) {
    struct conv_case {
        const char *fmt;
        std::string want;
        std::function<void()> call;
    };
    char w[256];
    void *addr = reinterpret_cast<void *>(0xdeadbeefUL);
    const std::vector<conv_case> cases = {
        {"%#08x", (snprintf(w, sizeof w, "%#08x", 0x10004), w),
         [] { log_error("%#08x", 0x10004); }},
        {"0x%08X", "0x0000ABCD", [] { log_error("0x%08X", 0xabcdu); }},
        {"%d %i %u", "-2147483648 7 4294967295",
         [] { log_error("%d %i %u", INT_MIN, 7, UINT_MAX); }},
        {"%zu %ld %lld", (snprintf(w, sizeof w, "%zu -1 -9223372036854775807", SIZE_MAX), w),
         [] { log_error("%zu %ld %lld", SIZE_MAX, -1L, -LLONG_MAX); }},
        {"%-4s|%4s|%c%%", "ab  |  cd|z%", [] { log_error("%-4s|%4s|%c%%", "ab", "cd", 'z'); }},
        {"%p", (snprintf(w, sizeof w, "%p", addr), w), [addr] { log_error("%p", addr); }},
    };
    for (const conv_case &c : cases) {
        std::vector<std::string> got = messages(stderr_of(c.call));
        ASSERT_EQ(got.size(), 1u) << c.fmt;
        EXPECT_EQ(got[0], c.want) << c.fmt;
    }
}

TEST(debug, long_lines_are_written_whole) {
    std::string big(10000, 'q');
    std::vector<std::string> got = messages(stderr_of([&] { log_error("%s", big.c_str()); }));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], big);
}

TEST(debug, a_handler_line_shows_local_time_before_any_other_line) {
    // A zone 5:30 ahead of UTC, needing no time zone files.
    setenv("TZ", "XYZ-5:30", 1);
    tzset();
    log_refresh_offset();
    time_t now = time(nullptr);
    std::string inside;
    {
        log_handler_scope scope;
        inside = stderr_of([] { log_error("a"); });
    }
    unsetenv("TZ");
    tzset();
    log_refresh_offset();
    struct tm local;
    time_t shifted = now + 5 * 3600 + 30 * 60;
    gmtime_r(&shifted, &local);
    char want[32];
    strftime(want, sizeof want, "%d/%m/%Y %H:%M", &local);
    EXPECT_EQ(inside.substr(0, 16), want) << inside;
}

TEST(debug, inside_a_handler_scope_the_same_local_time_is_shown) {
    std::string outside = stderr_of([] { log_error("a"); });
    std::string inside;
    {
        log_handler_scope scope;
        inside = stderr_of([] { log_error("a"); });
    }
    // Same offset: the stamps agree to the minute unless a minute turned between.
    EXPECT_EQ(outside.substr(0, 14), inside.substr(0, 14));
}

// A 32-bit build needs 64-bit time: these dates are past 2038.
TEST(debug, stamps_of_any_year) {
    struct stamp_case {
        long long when;
        long offset;
        const char *text;
    };
    const stamp_case cases[] = {
        {0, 0, "01/01/1970 00:00:00"},
        {2147483647, 0, "19/01/2038 03:14:07"},
        {2147483648LL, 0, "19/01/2038 03:14:08"},
        {2208988800LL, 3600, "01/01/2040 01:00:00"},
        {4102444799LL, -1800, "31/12/2099 23:29:59"},
    };
    static_assert(sizeof(time_t) == 8, "the build has 64-bit time");
    for (const stamp_case &c : cases)
        EXPECT_EQ(log_stamp(static_cast<time_t>(c.when), c.offset), c.text) << c.when;
}

// Standard error whose reader takes nothing: the pipe or socket is full.
// Lines are dropped at once instead of waited for, the shared open file
// description stays blocking (the service's writes wait as ever), and the
// first line that goes out again says how many were dropped.
TEST(debug, a_stalled_reader_drops_lines_and_they_are_counted) {
    struct stall_case {
        const char *kind;
        std::function<bool(int (&)[2])> make;
        std::function<void(int)> fill; // without touching the description's flags
    };
    const stall_case cases[] = {
        {"pipe", [](int(&ends)[2]) { return pipe(ends) == 0; },
         [](int fd) {
             std::string block(static_cast<size_t>(fcntl(fd, F_GETPIPE_SZ)), 'f');
             (void)!write(fd, block.data(), block.size()); // exactly what fits
         }},
        {"socket", [](int(&ends)[2]) { return socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0; },
         [](int fd) {
             char block[4096];
             memset(block, 'f', sizeof block);
             while (send(fd, block, sizeof block, MSG_DONTWAIT) > 0) {
             }
         }},
    };
    for (const stall_case &c : cases) {
        forked_result r = run_forked([&] {
            alarm(20); // a write that waits ends the test with SIGALRM
            int ends[2];
            if (!c.make(ends) || dup2(ends[1], 2) < 0) return 10;
            fcntl(ends[0], F_SETFL, O_NONBLOCK);
            c.fill(2);
            log_never_wait(); // as in the controller
            log_check_stream();
            for (int i = 0; i < 5; ++i)
                log_error("stalled %d", i);
            if ((fcntl(2, F_GETFL) & O_NONBLOCK) != 0) return 11;
            std::string got;
            char buf[65536];
            while (read(ends[0], buf, sizeof buf) > 0) {
            }
            log_error("after");
            ssize_t n;
            while ((n = read(ends[0], buf, sizeof buf)) > 0)
                got.append(buf, static_cast<size_t>(n));
            // The result travels back on descriptor 1.
            std::string want = "Dropped 5 log lines: standard error took nothing|after|";
            std::string seen;
            for (const std::string &m : messages(got))
                seen += m + "|";
            return seen == want ? 0 : (dprintf(1, "%s\n", seen.c_str()), 12);
        });
        EXPECT_EQ(r.status, 0) << c.kind;
    }
}

// Outside the controller (a command run by hand) a line waits for a reader
// that is slow to take it, and nothing is dropped.
TEST(debug, a_command_waits_for_its_reader) {
    forked_result r = run_forked([&] {
        alarm(20);
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[1], 2) < 0) return 10;
        std::string block(static_cast<size_t>(fcntl(2, F_GETPIPE_SZ)), 'f');
        if (write(2, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 11;
        log_check_stream();
        std::string got;
        std::thread reader([&] {
            usleep(200000); // the line below is written meanwhile, and waits
            char buf[65536];
            ssize_t n;
            while ((n = read(ends[0], buf, sizeof buf)) > 0) {
                got.append(buf, static_cast<size_t>(n));
                if (got.find("waited\n") != std::string::npos) break;
            }
        });
        log_error("waited");
        reader.join();
        bool ok = got.find("error: waited\n") != std::string::npos &&
                  got.find("Dropped") == std::string::npos;
        return ok ? 0 : 12;
    });
    EXPECT_EQ(r.status, 0);
}

// A long line that went out in part is ended by the next one, so that the
// reader sees the lines apart.
TEST(debug, a_line_cut_short_is_ended_before_the_next) {
    forked_result r = run_forked([&] {
        alarm(20);
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[1], 2) < 0) return 10;
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
        // Room for one piece of a line: two pages, one of them full.
        if (fcntl(ends[1], F_SETPIPE_SZ, 8192) < 0) return 11;
        char block[4096];
        memset(block, 'f', sizeof block);
        block[sizeof block - 1] = '\n';
        if (write(2, block, sizeof block) != sizeof block) return 12;
        log_never_wait(); // as in the controller
        log_check_stream();
        std::string big(10000, 'q');
        log_error("%s", big.c_str());
        char buf[65536];
        std::string got;
        ssize_t n;
        while ((n = read(ends[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        log_error("after");
        while ((n = read(ends[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        std::vector<std::string> m = messages(got);
        if (m.size() == 4 && m[1].size() < big.size() && m[1] == std::string(m[1].size(), 'q') &&
            m[2] == "Dropped 1 log line: standard error took nothing" && m[3] == "after")
            return 0;
        for (const std::string &line : m)
            dprintf(1, "[%.80s]\n", line.c_str());
        return 13;
    });
    EXPECT_EQ(r.status, 0);
}

} // namespace
