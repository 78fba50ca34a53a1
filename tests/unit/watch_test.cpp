// The wait of -wait and -stop, with real processes and a real directory.
#include "monotonic.h"
#include "watch.h"

#include "capture.h"

#include <poll.h>

namespace {

// A pause long enough that only the watched event can end it in a test.
constexpr int long_pause_ms = 20000;

TEST(watch, the_end_of_the_watched_process_ends_the_pause) {
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(gate[1]);
        char byte;
        (void)!read(gate[0], &byte, 1); // until the test lets it end
        _exit(0);
    }
    close(gate[0]);
    watch w;
    w.follow(pid);
    ASSERT_TRUE(w.process) << "no pidfd: the kernel is older than 5.3";
    w.pause_ms = long_pause_ms;
    close(gate[1]);
    EXPECT_TRUE(w.pause_until(now_ms() + long_pause_ms));
    EXPECT_FALSE(w.process) << "the pause ended without the process's end";
    int status;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

TEST(watch, a_change_in_a_watched_directory_ends_the_pause) {
    temp_dir tmp;
    watch w;
    w.directory(tmp.path.string());
    ASSERT_TRUE(w.changes);
    tmp.file("marker");
    w.pause_ms = long_pause_ms;
    long long begin = now_ms();
    EXPECT_TRUE(w.pause_until(begin + long_pause_ms));
    EXPECT_LT(now_ms() - begin, long_pause_ms);
    struct pollfd p = {w.changes.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the events were left unread";
}

TEST(watch, pauses_grow_to_a_tenth_of_a_second_and_end_at_the_deadline) {
    watch w; // nothing watched: the pause does alone
    std::vector<int> pauses;
    for (int i = 0; i < 9; ++i) {
        pauses.push_back(w.pause_ms);
        EXPECT_TRUE(w.pause_until(now_ms() + 1000));
    }
    EXPECT_EQ(pauses, (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 100, 100}));
    EXPECT_FALSE(w.pause_until(now_ms()));
    EXPECT_EQ(w.pause_ms, 100);
}

} // namespace
