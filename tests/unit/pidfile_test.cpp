#include "debug.h"
#include "pidfile.h"
#include "vesk.h"

#include "capture.h"

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <thread>

namespace {

TEST(pidfile, pid_texts) {
    struct text_case {
        const char *text;
        int pid;
    };
    const text_case cases[] = {
        {" 12", 12},
        {"12\n", 12},
        {"+7", 7},
        {"-1", -1},
        {"0", -1},
        {"garbage", -1},
        {"12garbage", 12},
        {"", -1},
        {"\t\n 42\n", 42},
        {"- 3", -1},
        {"99999999999999999999", -1}, // 20 digits: no pid is that large
        {"2147483647", -1},           // where the reading clamps
        {"2147483646", 2147483646},
    };
    for (const text_case &c : cases)
        EXPECT_EQ(pid_in(c.text), c.pid) << '"' << c.text << '"';
}

// A pid that names no process: a child that has been reaped.
pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status;
    waitpid(pid, &status, 0);
    return pid;
}

struct claim {
    int result;
    std::string content;
    std::vector<std::string> log;
};

claim claim_in(const std::string &path, bool check_mode = false) {
    arg_data args;
    args.pidf = path;
    args.chck = check_mode;
    claim c;
    c.log = messages(stderr_of([&] { c.result = check_pid(args); }));
    c.content = read_file(path);
    return c;
}

TEST(pidfile, claim_of_a_missing_an_empty_and_a_stale_file) {
    temp_dir t;
    std::string own = std::to_string(getpid()) + "\n";
    std::string missing = (t.path / "missing.pid").string();
    std::string stale_long = std::to_string(dead_pid()) + "\n" + std::string(40, 'x');
    for (std::string path : {missing, t.file("empty.pid"), t.file("stale.pid", stale_long)}) {
        claim c = claim_in(path);
        EXPECT_EQ(c.result, 0) << path;
        EXPECT_EQ(c.content.substr(0, own.size()), own) << path;
        EXPECT_TRUE(c.log.empty()) << path;
        arg_data args;
        args.pidf = path;
        EXPECT_EQ(read_pidf(args, false), getpid()) << "the tail of a longer old text is not read";
    }
    struct stat st;
    ASSERT_EQ(stat(missing.c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask) << "created 0600 less the umask";
}

TEST(pidfile, claim_against_a_live_process_leaves_the_file_alone) {
    temp_dir t;
    pid_t live = fork();
    if (live == 0) {
        pause();
        _exit(0);
    }
    std::string text = std::to_string(live) + "\n";
    std::string path = t.file("live.pid", text);
    claim c = claim_in(path);
    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
    EXPECT_EQ(c.result, exit_running);
    EXPECT_EQ(c.content, text);
    EXPECT_EQ(c.log, (std::vector<std::string>{"Still running according to PID file " + path +
                                               ", PID is " + std::to_string(live)}));
}

TEST(pidfile, claim_refuses_a_symbolic_link) {
    temp_dir t;
    std::string target = t.file("target", "untouched");
    std::string link = (t.path / "link.pid").string();
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    claim c = claim_in(link);
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(read_file(target), "untouched");
    ASSERT_FALSE(c.log.empty());
    EXPECT_EQ(c.log[0], "Cannot open PID file " + link + ", PID is " + std::to_string(getpid()));
}

TEST(pidfile, check_mode_writes_nothing) {
    temp_dir t;
    std::string stale = std::to_string(dead_pid()) + "\n";
    std::string path = t.file("stale.pid", stale);
    claim c = claim_in(path, true);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.content, stale);
}

// A reader never sees a claim half done: it waits for the claimant's lock
// and reads what the claimant wrote.
TEST(pidfile, read_while_another_process_holds_the_lock) {
    temp_dir t;
    std::string path = t.file("locked.pid");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(path.c_str(), O_RDWR);
        if (fd < 0 || lockf(fd, F_LOCK, 0) < 0) _exit(1);
        (void)!write(ready[1], "x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)!pwrite(fd, "4242\n", 5, 0);
        _exit(0); // the lock goes with the process
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    arg_data args;
    args.pidf = path;
    int named = read_pidf(args, false);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(named, 4242);
}

TEST(pidfile, reads_and_their_trace) {
    temp_dir t;
    arg_data args;
    args.pidf = (t.path / "none.pid").string();
    EXPECT_EQ(read_pidf(args, false), -2);
    EXPECT_EQ(get_pidf(args), -1);
    EXPECT_EQ(stop_child(args), -1) << "nothing to stop: at once, no signal";

    args.pidf = t.file("dead.pid", std::to_string(dead_pid()) + "\n");
    EXPECT_EQ(get_pidf(args), -1);
    args.pidf = t.file("own.pid", std::to_string(getpid()) + "\n");
    log_debug_flag = true;
    std::vector<std::string> log;
    int pid = 0;
    log = messages(stderr_of([&] { pid = get_pidf(args); }));
    log_debug_flag = false;
    EXPECT_EQ(pid, getpid());
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].substr(0, 10), "get_pidf: ");
    EXPECT_EQ(log[0].substr(log[0].size() - args.pidf.size()), args.pidf);
    EXPECT_EQ(log[1], "get_pidf: pid " + std::to_string(getpid()));
}

TEST(pidfile, start_marker_of_the_process_named) {
    temp_dir t;
    EXPECT_EQ(tmp_file_path(1234), "/tmp/1234.vesk_up");
    arg_data args;
    args.pidf = t.file("own.pid", std::to_string(getpid()) + "\n");
    std::string marker = tmp_file_path(getpid());
    EXPECT_NE(check_tmp_file(args), 0);
    create_tmp_file();
    EXPECT_EQ(check_tmp_file(args), 0);
    remove_tmp_file();
    EXPECT_NE(check_tmp_file(args), 0);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

} // namespace
