#include "debug.h"
#include "pidfile.h"
#include "vesk.h"

#include "capture.h"

#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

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
    waitpid(pid, nullptr, 0);
    return pid;
}

arg_data pidfile_args(const std::string &path, bool check_mode = false) {
    arg_data args;
    args.pidf = path;
    args.chck = check_mode;
    return args;
}

// A process that runs `body` and then waits until it is killed; its pid.
// `ready` is written once body has run.
struct helper {
    pid_t pid = -1;
    explicit helper(const std::function<void()> &body) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            body();
            (void)!write(ready[1], "x", 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char byte;
        (void)!read(ready[0], &byte, 1);
        close(ready[0]);
    }
    ~helper() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// One claim, made by a process of its own, which then ends (and so drops
// its lock): its result, its pid, the file's text after it, its log.
struct claim {
    int result;
    pid_t pid;
    std::string content;
    std::vector<std::string> log;
};

claim claim_in(const std::string &path, bool check_mode = false) {
    claim c{};
    int report[2];
    if (pipe(report) != 0) return c;
    forked_result r = run_forked([&] {
        int result = check_pid(pidfile_args(path, check_mode));
        pid_t own = getpid();
        (void)!write(report[1], &own, sizeof own);
        return result & 0xff;
    });
    (void)!read(report[0], &c.pid, sizeof c.pid);
    close(report[0]);
    close(report[1]);
    c.result = r.status == 255 ? -1 : r.status;
    c.log = messages(r.err);
    struct stat st;
    bool regular = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    c.content = regular ? read_file(path) : "(none)";
    return c;
}

TEST(pidfile, a_file_whose_lock_nobody_holds_is_stale_whatever_it_names) {
    temp_dir t;
    helper unrelated([] {}); // a live process that holds no lock
    std::string missing = (t.path / "missing.pid").string();
    const std::string texts[] = {
        "",
        std::to_string(dead_pid()) + "\n" + std::string(40, 'x'), // longer than the new text
        std::to_string(unrelated.pid) + "\n",                     // a reused pid
        std::to_string(getpid()) + "\n",
        "1\n", // init: alive, and not ours
        "garbage",
    };
    std::vector<std::string> paths = {missing};
    for (size_t i = 0; i < std::size(texts); ++i)
        paths.push_back(t.file("stale" + std::to_string(i) + ".pid", texts[i]));
    for (const std::string &path : paths) {
        claim c = claim_in(path);
        EXPECT_EQ(c.result, 0) << path;
        EXPECT_EQ(c.content, std::to_string(c.pid) + "\n") << path;
        EXPECT_TRUE(c.log.empty()) << path;
    }
    struct stat st;
    ASSERT_EQ(stat(missing.c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask) << "created 0600 less the umask";
}

TEST(pidfile, a_held_file_is_refused_and_left_alone) {
    temp_dir t;
    std::string path = t.file("held.pid");
    helper first([&] { check_pid(pidfile_args(path)); });
    std::string text = std::to_string(first.pid) + "\n";
    ASSERT_EQ(read_file(path), text);
    claim c = claim_in(path);
    EXPECT_EQ(c.result, exit_running);
    EXPECT_EQ(c.content, text);
    EXPECT_EQ(c.log, (std::vector<std::string>{"Still running according to PID file " + path +
                                               ", PID is " + std::to_string(first.pid)}));
    // Readers see the holder at once, and never wait for the lock.
    pidf_holders holders;
    EXPECT_EQ(read_pidf(pidfile_args(path), holders, false), 0);
    EXPECT_EQ(holders.child, first.pid);
    EXPECT_EQ(holders.controller, 0);
    EXPECT_EQ(get_pidf(pidfile_args(path)), first.pid);
}

TEST(pidfile, what_is_not_a_regular_file_is_refused_at_once) {
    temp_dir t;
    std::string target = t.file("target", "untouched");
    std::string link = (t.path / "link.pid").string();
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string fifo = (t.path / "fifo.pid").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string dir = (t.path / "dir.pid").string();
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const std::string &path : {link, fifo, dir}) {
        claim c = claim_in(path);
        EXPECT_EQ(c.result, -1) << path;
        ASSERT_FALSE(c.log.empty()) << path;
        EXPECT_EQ(c.log[0], "Cannot open PID file " + path + ", PID is " + std::to_string(c.pid));
        pidf_holders holders;
        EXPECT_EQ(read_pidf(pidfile_args(path), holders, false), -2) << path;
        std::vector<std::string> log =
            messages(stderr_of([&] { EXPECT_EQ(stop_child(pidfile_args(path)), -1) << path; }));
        ASSERT_EQ(log.size(), 1u) << path;
        EXPECT_EQ(log[0].rfind("Cannot look at PID file " + path + " (", 0), 0u) << log[0];
    }
    EXPECT_EQ(read_file(target), "untouched");
}

TEST(pidfile, check_and_version_create_nothing) {
    temp_dir t;
    std::string missing = (t.path / "missing.pid").string();
    claim c = claim_in(missing, true);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.content, "(none)");

    std::string path = t.file("held.pid");
    helper running([&] { check_pid(pidfile_args(path)); });
    c = claim_in(path, true);
    EXPECT_EQ(c.result, 0) << "a running instance does not stop -check";
    EXPECT_EQ(c.content, std::to_string(running.pid) + "\n");
    EXPECT_EQ(c.log, (std::vector<std::string>{"Still running according to PID file " + path +
                                               ", PID is " + std::to_string(running.pid)}));
}

// The descriptors of `path` in this process.
std::vector<int> descriptors_of(const std::string &path) {
    std::vector<int> fds;
    struct stat file;
    if (stat(path.c_str(), &file) != 0) return fds;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat st;
        int fd = std::stoi(entry.path().filename().string());
        if (fstat(fd, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino)
            fds.push_back(fd);
    }
    return fds;
}

// A controller holds its lock from before its first child: its own
// children claim the file, another instance's are refused. The child's
// claim is the controller's to end: neither closing every descriptor of
// the file nor its own end drops it before the controller has reaped it.
TEST(pidfile, the_controllers_lock_and_its_childs_claim) {
    temp_dir t;
    std::string path = (t.path / "svc.pid").string();
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    // Runs until killed: once its child has claimed the file, and again
    // once it has reaped it and released the claim.
    struct controller_process {
        pid_t pid;
        ~controller_process() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } controller{fork()};
    if (controller.pid == 0) {
        if (hold_pidf(pidfile_args(path)) != 0) _exit(1);
        pid_t child = fork();
        if (child == 0) {
            if (check_pid(pidfile_args(path)) != 0) _exit(1);
            // Every descriptor of the file is read-only; the service closes
            // them all, and opens and closes the file once more.
            bool read_only = true;
            for (int fd : descriptors_of(path)) {
                read_only = read_only && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY;
                close(fd);
            }
            close(open(path.c_str(), O_RDONLY));
            (void)!write(ready[1], read_only ? "r" : "w", 1);
            for (;;)
                pause();
        }
        char byte;
        (void)!read(go[0], &byte, 1); // the child has been killed
        waitpid(child, nullptr, 0);
        release_claim();
        (void)!write(ready[1], "x", 1);
        for (;;)
            pause();
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'r') << "the child keeps no descriptor it could write through";
    pidf_holders holders;
    ASSERT_EQ(read_pidf(pidfile_args(path), holders, false), 0);
    EXPECT_EQ(holders.controller, controller.pid);
    EXPECT_TRUE(holders.claimed);
    ASSERT_GT(holders.child, 0) << "the controller's child, though it has closed its descriptor";
    EXPECT_EQ(read_file(path), std::to_string(holders.child) + "\n");
    pid_t child = holders.child;
    claim c = claim_in(path);
    EXPECT_EQ(c.result, exit_running);
    EXPECT_EQ(c.log, (std::vector<std::string>{"Still running according to PID file " + path +
                                               ", PID is " + std::to_string(child)}));
    kill(child, SIGKILL);
    // Dead, and not yet reaped: the claim is still held.
    EXPECT_TRUE(wait_until_true([&] {
        read_pidf(pidfile_args(path), holders, false);
        return holders.child == 0;
    }));
    EXPECT_TRUE(holders.claimed);
    // Reaped: the controller releases the claim; between two children only
    // the controller holds the file, and another instance's child is refused.
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_TRUE(wait_until_true([&] {
        read_pidf(pidfile_args(path), holders, false);
        return !holders.claimed;
    }));
    EXPECT_EQ(holders.controller, controller.pid);
    c = claim_in(path);
    EXPECT_EQ(c.result, exit_running) << "another instance's child";
    EXPECT_EQ(c.log, (std::vector<std::string>{"Still running according to PID file " + path +
                                               ", PID is " + std::to_string(controller.pid)}));
    // A second controller waits for the first to end, then gives up.
    forked_result second = run_forked([&] { return hold_pidf(pidfile_args(path)); });
    EXPECT_EQ(second.status, exit_running);
    EXPECT_EQ(messages(second.err),
              (std::vector<std::string>{"Still running according to PID file " + path +
                                        ", PID is " + std::to_string(controller.pid)}));
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
}

TEST(pidfile, the_controller_removes_only_a_file_that_names_its_child) {
    temp_dir t;
    struct removal_case {
        std::string text; // "{child}" is the reaped child's pid
        bool removed;
    };
    const removal_case cases[] = {
        {"{child}\n", true},
        {"", true}, // created for a child that never wrote
        {"999999\n", false},
        {"garbage", false},
    };
    for (const removal_case &c : cases) {
        std::string path = (t.path / "svc.pid").string();
        std::remove(path.c_str());
        forked_result r = run_forked([&] {
            arg_data args = pidfile_args(path);
            if (hold_pidf(args) != 0) return 1;
            pid_t child = dead_pid();
            std::string text = c.text;
            if (text.rfind("{child}", 0) == 0) text = std::to_string(child) + text.substr(7);
            std::ofstream(path) << text;
            remove_pidf(args, child);
            return access(path.c_str(), F_OK) == 0 ? 10 : 0;
        });
        EXPECT_EQ(r.status, c.removed ? 0 : 10) << c.text << r.err;
    }
}

TEST(pidfile, stop_signals_only_a_holder) {
    temp_dir t;
    helper unrelated([] {});
    std::string path = t.file("stale.pid", std::to_string(unrelated.pid) + "\n");
    std::string none = (t.path / "none.pid").string();
    std::vector<std::string> log = messages(stderr_of([&] {
        EXPECT_EQ(stop_child(pidfile_args(path)), -1);
        EXPECT_EQ(stop_child(pidfile_args(none)), -1);
    }));
    EXPECT_EQ(kill(unrelated.pid, 0), 0) << "a process that merely has the pid is left alone";
    EXPECT_EQ(log, (std::vector<std::string>{"Not running: no process holds PID file " + path,
                                             "Not running: there is no PID file " + none}));

    // A holder that ends on SIGTERM: -stop returns once it is gone.
    std::string held = t.file("held.pid");
    helper service([&] {
        signal(SIGTERM, SIG_DFL);
        check_pid(pidfile_args(held));
    });
    forked_result r = run_forked([&] { return stop_child(pidfile_args(held)) == 0 ? 0 : 1; });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(pidfile, reads_and_their_trace) {
    // The trace gives the number the text holds, when it holds any, and
    // then the lock holders; the result is the child that holds the claim,
    // which the text names and the kernel confirms: text that another
    // process wrote over the holder's own names no verified child.
    struct trace_case {
        bool held;
        std::string text; // written over the holder's own; "=" keeps it
        std::string pid_line;
        bool found;
    };
    const trace_case cases[] = {
        {true, "=", "=", true}, {true, "4242\nold tail", "get_pidf: pid 4242", false},
        {true, "", "", false},  {false, "77\n", "get_pidf: pid 77", false},
        {false, "", "", false},
    };
    for (const trace_case &c : cases) {
        temp_dir t;
        std::string path = t.file("svc.pid");
        std::optional<helper> running;
        if (c.held) running.emplace([&] { check_pid(pidfile_args(path)); });
        pid_t holder = running ? running->pid : 0;
        if (c.text != "=") std::ofstream(path, std::ios::trunc) << c.text;
        log_debug_flag = true;
        int pid = 0;
        std::vector<std::string> log =
            messages(stderr_of([&] { pid = get_pidf(pidfile_args(path)); }));
        log_debug_flag = false;
        EXPECT_EQ(pid, c.found ? holder : -1) << c.text;
        std::vector<std::string> expected = {log.empty() ? "" : log[0]};
        if (c.pid_line == "=")
            expected.push_back("get_pidf: pid " + std::to_string(holder));
        else if (!c.pid_line.empty())
            expected.push_back(c.pid_line);
        expected.push_back("get_pidf: held by child " + std::to_string(c.found ? holder : 0) +
                           ", controller 0");
        EXPECT_EQ(log, expected) << c.text;
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0].substr(0, 10), "get_pidf: ");
        EXPECT_EQ(log[0].substr(log[0].size() - path.size()), path);
    }
}

} // namespace
