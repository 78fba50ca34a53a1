#include "debug.h"
#include "monotonic.h"
#include "pidfile.h"
#include "unique_fd.h"
#include "vesk.h"

#include "capture.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <vector>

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

// An instance as a controller runs one: its lock, the child's claim, a
// child that closes its descriptors of the file at once, ends with its
// controller and waits, and the text naming it; with `up`, the mark that
// the service is up; with `by_rule`, the mark that it is up by its rule; `line`, the status line
// written in the text. 0, or what hold_pidf or claim_pidf refused with.
int start_instance(const arg_data &args, pid_t &child, bool up = false, bool by_rule = false,
                   const std::string &line = "") {
    if (int refused = hold_pidf(args)) return refused;
    if (int refused = claim_pidf(args)) return refused;
    child = fork();
    if (child == 0) {
        pidf_in_child();
        // A controller that ended first is named on its own standard error,
        // which is not the start's.
        (void)!dup2(open("/dev/null", O_WRONLY | O_CLOEXEC), 2);
        if (!end_with_controller()) _exit(1);
        for (;;)
            pause();
    }
    name_child(args, child);
    if (up) mark_up(true);
    if (by_rule) mark_up_by_rule(true);
    if (!line.empty()) name_status_line(line);
    return 0;
}

// A live instance, killed with its controller at the end.
struct instance {
    helper controller;
    pid_t child;
    explicit instance(const std::string &path, bool up = false, bool by_rule = false,
                      const std::string &line = "")
        : controller([&path, up, by_rule, &line] {
              pid_t unused = 0;
              start_instance(pidfile_args(path), unused, up, by_rule, line);
          }),
          child(pid_in(read_file(path).c_str())) {}
};

// One start, made by a process of its own, which then ends (and so drops
// its locks, its child with it): its result, its pid (the child's when it
// started one), the file's text after it, its log.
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
        arg_data args = pidfile_args(path, check_mode);
        pid_t child = 0;
        int result = check_mode ? check_pid(args) : start_instance(args, child);
        pid_t named = child > 0 ? child : getpid();
        (void)!write(report[1], &named, sizeof named);
        return result & 0xff;
    });
    (void)!read(report[0], &c.pid, sizeof c.pid);
    close(report[0]);
    close(report[1]);
    c.result = r.status;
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
    instance first(path);
    ASSERT_GT(first.child, 0);
    std::string text = std::to_string(first.child) + "\n";
    ASSERT_EQ(read_file(path), text);
    claim c = claim_in(path);
    EXPECT_EQ(c.result, exit_running);
    EXPECT_EQ(c.content, text);
    EXPECT_EQ(c.log, (std::vector<std::string>{"Still running according to PID file " + path +
                                               ", PID is " + std::to_string(first.child)}));
    // Readers see the holders at once, and never wait for the lock.
    pidf_holders holders;
    EXPECT_EQ(read_pidf(pidfile_args(path), holders, false), 0);
    EXPECT_EQ(holders.child, first.child);
    EXPECT_EQ(holders.controller, first.controller.pid);
    EXPECT_TRUE(holders.claimed);
    EXPECT_FALSE(holders.foreign);
    EXPECT_EQ(get_pidf(pidfile_args(path)), first.child);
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
        EXPECT_EQ(c.result, exit_pidfile) << path;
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

// What another user planted, or a name that leads to a file elsewhere too:
// neither written nor truncated, and the start refused.
TEST(pidfile, a_file_of_another_user_or_with_other_links_is_refused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    temp_dir t;
    std::string planted = t.file("planted.pid", "planted\n");
    ASSERT_EQ(chown(planted.c_str(), 4242, 4242), 0);
    std::string fifo = (t.path / "fifo.pid").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(lchown(fifo.c_str(), 4242, 4242), 0);
    std::string target = t.file("target", "root's own\n");
    std::string linked = (t.path / "linked.pid").string();
    ASSERT_EQ(link(target.c_str(), linked.c_str()), 0);
    struct refusal_case {
        std::string path, why, content;
    };
    const refusal_case cases[] = {
        {planted, "it belongs to another user", "planted\n"},
        {fifo, "it belongs to another user", "(none)"},
        {linked, "it has other links", "root's own\n"},
    };
    for (const refusal_case &c : cases) {
        claim result = claim_in(c.path);
        EXPECT_EQ(result.result, exit_pidfile) << c.path;
        EXPECT_EQ(result.log, (std::vector<std::string>{"Cannot open PID file " + c.path + " (" +
                                                        c.why + ")"}));
        EXPECT_EQ(result.content, c.content) << c.path;
    }
    EXPECT_EQ(read_file(target), "root's own\n");
}

TEST(pidfile, check_and_version_create_nothing) {
    temp_dir t;
    std::string missing = (t.path / "missing.pid").string();
    claim c = claim_in(missing, true);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.content, "(none)");

    std::string path = t.file("held.pid");
    instance running(path);
    c = claim_in(path, true);
    EXPECT_EQ(c.result, 0) << "a running instance does not stop -check";
    EXPECT_EQ(c.content, std::to_string(running.child) + "\n");
    EXPECT_EQ(c.log, (std::vector<std::string>{"Still running according to PID file " + path +
                                               ", PID is " + std::to_string(running.child)}));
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

// A controller holds its lock from before its first child and the child's
// claim for it: another instance is refused. The child has no descriptor
// of the file; the claim ends only when the controller has reaped it, and
// the child ends with its controller.
TEST(pidfile, the_controller_holds_its_lock_and_its_childs_claim) {
    temp_dir t;
    std::string path = (t.path / "svc.pid").string();
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    // Runs until killed: once its child has looked for its descriptors, and
    // again once it has reaped it and released the claim.
    struct controller_process {
        pid_t pid;
        ~controller_process() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } controller{fork()};
    if (controller.pid == 0) {
        arg_data args = pidfile_args(path);
        if (hold_pidf(args) != 0 || claim_pidf(args) != 0) _exit(1);
        pid_t child = fork();
        if (child == 0) {
            pidf_in_child();
            if (!end_with_controller()) _exit(1);
            (void)!write(ready[1], descriptors_of(path).empty() ? "n" : "d", 1);
            for (;;)
                pause();
        }
        name_child(args, child);
        char byte;
        (void)!read(go[0], &byte, 1); // the child has been killed
        waitpid(child, nullptr, 0);
        release_claim();
        name_controller();
        (void)!write(ready[1], "x", 1);
        (void)!read(go[0], &byte, 1); // once more: another child, and the controller is killed
        if (claim_pidf(args) != 0) _exit(1);
        child = fork();
        if (child == 0) {
            pidf_in_child();
            if (!end_with_controller()) _exit(1);
            for (;;)
                pause();
        }
        name_child(args, child);
        (void)!write(ready[1], "y", 1);
        for (;;)
            pause();
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'n') << "the child keeps no descriptor of the file";
    pidf_holders holders;
    EXPECT_TRUE(wait_until_true([&] {
        read_pidf(pidfile_args(path), holders, false);
        return holders.child > 0;
    }));
    EXPECT_EQ(holders.controller, controller.pid);
    EXPECT_TRUE(holders.claimed);
    EXPECT_FALSE(holders.foreign);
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
    // the controller holds the file, and another instance is refused.
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    read_pidf(pidfile_args(path), holders, false);
    EXPECT_FALSE(holders.claimed);
    EXPECT_EQ(holders.controller, controller.pid);
    EXPECT_EQ(read_file(path), std::to_string(controller.pid) + "\n");
    // A second controller waits for the first to end, then gives up.
    forked_result second = run_forked([&] { return hold_pidf(pidfile_args(path)); });
    EXPECT_EQ(second.status, exit_running);
    EXPECT_EQ(messages(second.err),
              (std::vector<std::string>{"Still running according to PID file " + path +
                                        ", PID is " + std::to_string(controller.pid)}));
    // The controller killed: its next child ends with it, and nothing holds
    // the file any more.
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_TRUE(wait_until_true([&] {
        read_pidf(pidfile_args(path), holders, false);
        return holders.child > 0;
    }));
    child = holders.child;
    kill(controller.pid, SIGKILL);
    waitpid(controller.pid, nullptr, 0);
    EXPECT_TRUE(wait_until_true([&] { return kill(child, 0) != 0; }))
        << "the child ends with its controller";
    read_pidf(pidfile_args(path), holders, false);
    EXPECT_EQ(holders.controller, 0);
    EXPECT_FALSE(holders.claimed);
    EXPECT_FALSE(holders.foreign);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
}

// The child ties its life to its controller's; one whose controller ended
// before that (when the kernel had nothing to tell it) does not go on.
TEST(pidfile, a_child_ends_with_its_controller_or_does_not_start) {
    temp_dir t;
    std::string path = (t.path / "svc.pid").string();
    std::string own_log = (t.path / "child.log").string(); // the child's standard error
    for (bool controller_gone : {false, true}) {
        int result[2];
        ASSERT_EQ(pipe(result), 0);
        forked_result r = run_forked([&] {
            if (hold_pidf(pidfile_args(path)) != 0) return 1;
            const pid_t controller = getpid();
            pid_t child = fork();
            if (child == 0) {
                pidf_in_child();
                while (controller_gone && getppid() == controller)
                    usleep(1000);
                (void)!dup2(open(own_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
                char ok = end_with_controller() ? 'y' : 'n';
                (void)!write(result[1], &ok, 1);
                _exit(0);
            }
            if (controller_gone) return 0;
            waitpid(child, nullptr, 0);
            return 0;
        });
        close(result[1]);
        char ok = 0;
        ASSERT_EQ(read(result[0], &ok, 1), 1);
        close(result[0]);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(ok, controller_gone ? 'n' : 'y') << controller_gone;
        std::vector<std::string> log = messages(read_file(own_log));
        if (controller_gone) {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].rfind("The controller ", 0), 0u) << log[0];
            EXPECT_NE(log[0].find(" has ended: the service is not started"), std::string::npos);
        } else {
            EXPECT_TRUE(log.empty());
        }
    }
}

// A stranger that opened the file by its path and holds a lock on one of
// its bytes: no reader believes it, each names it, and a start is refused.
TEST(pidfile, a_strangers_lock_proves_nothing_and_is_named) {
    temp_dir t;
    struct stranger_case {
        const char *what;
        bool posix; // a record lock (named by the kernel), else an open-file-description one
        off_t first, last;
        bool running; // with an instance that holds the file
    };
    const stranger_case cases[] = {
        {"a record read lock on the claim and the mark", true, 0, 2, false},
        {"a record read lock on the controller's byte", true, 1, 1, false},
        {"an open-file-description read lock on the claim", false, 0, 0, false},
        {"a record read lock on the mark, an instance not up", true, 2, 2, true},
    };
    for (const stranger_case &c : cases) {
        std::string path = t.file("svc.pid");
        std::optional<instance> running;
        if (c.running) running.emplace(path);
        helper stranger([&] {
            prctl(PR_SET_NAME, "stranger");
            int fd = open(path.c_str(), O_RDONLY);
            struct flock lock = {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = c.first;
            lock.l_len = c.last - c.first + 1;
            if (fcntl(fd, c.posix ? F_SETLK : F_OFD_SETLK, &lock) != 0) _exit(1);
        });
        ASSERT_EQ(kill(stranger.pid, 0), 0) << c.what;
        const std::string named = "Cannot tell what runs: PID file " + path +
                                  " is locked by process " + std::to_string(stranger.pid) +
                                  " (uid " + std::to_string(getuid()) +
                                  ", stranger), which is not its controller";
        pidf_holders holders;
        ASSERT_EQ(read_pidf(pidfile_args(path), holders, false), 0);
        EXPECT_TRUE(holders.foreign) << c.what;
        EXPECT_EQ(holders.stranger, c.posix ? stranger.pid : 0) << c.what;
        EXPECT_FALSE(holders.up) << c.what;
        EXPECT_EQ(holders.controller, running ? running->controller.pid : 0) << c.what;
        int status = 0, reload = 0;
        std::vector<std::string> log = messages(stderr_of([&] {
            status = status_pidf(pidfile_args(path));
            reload = reload_pidf(pidfile_args(path));
        }));
        EXPECT_EQ(status, status_unknown) << c.what;
        EXPECT_EQ(reload, -1) << c.what;
        EXPECT_EQ(log, (std::vector<std::string>{named, named})) << c.what;
        if (running) {
            // -stop ends the verified controller all the same.
            forked_result r =
                run_forked([&] { return stop_child(pidfile_args(path)) == 0 ? 0 : 1; });
            EXPECT_EQ(r.status, 0) << c.what << r.err;
            EXPECT_EQ(messages(r.err).at(0), named) << c.what;
            EXPECT_TRUE(wait_until_true([&] { return kill(running->child, 0) != 0; })) << c.what;
        } else {
            log = messages(stderr_of([&] { EXPECT_EQ(stop_child(pidfile_args(path)), -1); }));
            EXPECT_EQ(log, (std::vector<std::string>{named})) << c.what;
            claim refused = claim_in(path);
            EXPECT_EQ(refused.result, exit_running) << c.what;
            EXPECT_EQ(refused.log, (std::vector<std::string>{named})) << c.what;
        }
    }
}

std::string stdout_of(const std::function<void()> &f) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// -status as a health probe: 0 only while the verified controller holds
// the claim and has marked the service up.
// The controller's mark of a pending restart: -status reads its time from
// the controller's own lock alone. A stranger's locks in its range, sooner
// than the mark, hide it not, name no time of their own, and make the file
// no stranger's either (they are past the three bytes that say what runs).
TEST(pidfile, a_pending_restart_is_the_controllers_mark_alone) {
    temp_dir t;
    const long long due = realtime_ms() + 30000;
    struct mark_case {
        const char *what;
        bool marked;
        short stranger; // the type of the stranger's locks, F_UNLCK for none
        long long seen;
    };
    const mark_case cases[] = {
        {"the mark alone", true, F_UNLCK, due},
        {"read locks of a stranger's before it", true, F_RDLCK, due},
        {"write locks of a stranger's before it", true, F_WRLCK, due},
        {"a stranger's write locks and no mark", false, F_WRLCK, 0},
    };
    int n = 0;
    for (const mark_case &c : cases) {
        const std::string path = t.file("svc" + std::to_string(++n) + ".pid");
        helper controller([&] {
            if (hold_pidf(pidfile_args(path)) != 0) _exit(1);
            name_controller();
            if (c.marked) mark_restart(due);
        });
        std::optional<helper> stranger;
        if (c.stranger != F_UNLCK)
            stranger.emplace([&] {
                int fd = open(path.c_str(), c.stranger == F_RDLCK ? O_RDONLY : O_RDWR);
                for (long long before : {60000, 1000}) {
                    struct flock lock = {};
                    lock.l_type = c.stranger;
                    lock.l_whence = SEEK_SET;
                    lock.l_start = restart_mark_byte + due - before;
                    lock.l_len = 1;
                    if (fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
                }
            });
        pidf_holders holders;
        ASSERT_EQ(read_pidf(pidfile_args(path), holders, false), 0) << c.what;
        EXPECT_EQ(holders.controller, controller.pid) << c.what;
        EXPECT_FALSE(holders.claimed) << c.what;
        EXPECT_FALSE(holders.foreign) << c.what;
        EXPECT_EQ(holders.restart_at_ms, c.seen) << c.what;
        forked_result r = run_forked([&] { return status_pidf(pidfile_args(path)); });
        EXPECT_EQ(r.status, status_not_up) << c.what;
    }
}

TEST(pidfile, status_of_an_instance) {
    temp_dir t;
    struct status_case {
        bool exists, running, up;
        int status;
        std::string line; // {c}, {k}: the controller, its child
        bool by_rule = false;
        std::string status_line = {}; // the controller's, written in the text
    };
    const status_case cases[] = {
        {false, false, false, status_stopped, "Not running: there is no PID file {p}"},
        {true, false, false, status_dead, "Not running: no process holds PID file {p}"},
        {true, true, false, status_not_up,
         "Running, not up: PID file {p} is held by controller {c} and its child {k}"},
        {true, true, true, status_running,
         "Running: PID file {p} is held by controller {c} and its child {k}"},
        {true, true, false, status_not_ready,
         "Running, not ready: PID file {p} is held by controller {c} and its child {k}", true},
        {true, true, true, status_running,
         "Running: PID file {p} is held by controller {c} and its child {k}\nStatus: Warming up",
         true, "Warming up"},
        // Cleaned again as it is read: the text may have been written by hand.
        {true, true, false, status_not_ready,
         "Running, not ready: PID file {p} is held by controller {c} and its child {k}\n"
         "Status: a b",
         true,
         "a\x1b"
         "b"},
    };
    for (const status_case &c : cases) {
        std::string path = (t.path / "svc.pid").string();
        std::remove(path.c_str());
        if (c.exists) t.file("svc.pid", "1\n");
        std::optional<instance> running;
        if (c.running) running.emplace(path, c.up, c.by_rule, c.status_line);
        std::string line = c.line;
        auto put = [&line](const std::string &key, const std::string &value) {
            if (size_t at = line.find(key); at != std::string::npos)
                line.replace(at, key.size(), value);
        };
        put("{p}", path);
        if (running) {
            put("{c}", std::to_string(running->controller.pid));
            put("{k}", std::to_string(running->child));
        }
        int status = -1;
        std::string out = stdout_of([&] { status = status_pidf(pidfile_args(path)); });
        EXPECT_EQ(status, c.status) << line;
        EXPECT_EQ(out, line + "\n");
    }
}

// While the service is up and ready, the bytes of its state are the
// controller's: a stranger who may read the file finds free only a
// hand-over's two (the next child's claim, the failed mark), which stay
// free outside a hand-over; while it is not ready, the up mark's byte too.
TEST(pidfile, a_stranger_finds_no_byte_to_lock_while_the_service_is_up) {
    temp_dir t;
    const std::string path = (t.path / "svc.pid").string();
    struct up_case {
        bool up, by_rule;
        std::vector<off_t> free; // bytes a stranger can lock
    };
    const up_case cases[] = {
        {true, true, {3, 4}},
        {false, true, {2, 3, 4}}, // not ready: what a stranger there takes is named
        {false, false, {2, 3, 4, 5}},
    };
    for (const up_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "up " << c.up << ", by its rule " << c.by_rule);
        std::remove(path.c_str());
        instance running(path, c.up, c.by_rule);
        unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        std::vector<off_t> free;
        for (off_t byte = 0; byte <= 5; ++byte) {
            struct flock lock = {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = byte;
            lock.l_len = 1;
            if (fcntl(fd.get(), F_OFD_SETLK, &lock) == 0) {
                free.push_back(byte);
                lock.l_type = F_UNLCK;
                ASSERT_EQ(fcntl(fd.get(), F_OFD_SETLK, &lock), 0);
            } else {
                EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << strerror(errno);
            }
        }
        EXPECT_EQ(free, c.free);
    }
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
        pid_t child = 0;
        start_instance(pidfile_args(held), child);
    });
    forked_result r = run_forked([&] { return stop_child(pidfile_args(held)) == 0 ? 0 : 1; });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(pidfile, reads_and_their_trace) {
    // The trace gives the number the text holds, when it holds any, and
    // then the lock holders; the result is the child whose claim its
    // controller holds, which the text names: text that another process
    // wrote over the controller's names no verified child.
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
        std::optional<instance> running;
        if (c.held) running.emplace(path);
        pid_t holder = running ? running->child : 0;
        pid_t controller = running ? running->controller.pid : 0;
        if (c.text != "=") std::ofstream(path, std::ios::trunc) << c.text;
        log_debug_flag = true;
        int pid = 0;
        std::vector<std::string> log =
            messages(stderr_of([&] { pid = get_pidf(pidfile_args(path)); }));
        log_debug_flag = false;
        EXPECT_EQ(pid, c.found ? holder : -1) << c.text;
        std::vector<std::string> expected = {log.empty() ? "" : log[0]};
        const std::string text = c.text == "=" ? std::to_string(holder) + "\n" : c.text;
        if (!text.empty()) {
            std::string shown;
            for (char ch : text)
                shown += ch == '\n' ? std::string("\\n") : std::string(1, ch);
            expected.push_back("get_pidf: text \"" + shown + "\"");
        }
        if (c.pid_line == "=")
            expected.push_back("get_pidf: pid " + std::to_string(holder));
        else if (!c.pid_line.empty())
            expected.push_back(c.pid_line);
        expected.push_back("get_pidf: held by child " + std::to_string(c.found ? holder : 0) +
                           ", controller " + std::to_string(controller));
        // What the verification decided, the last line.
        const std::string verdict =
            !c.held   ? "get_pidf: no verified process holds it"
            : c.found ? "get_pidf: verified controller " + std::to_string(controller) +
                            " and its child " + std::to_string(holder) + ", the service "
                      : "get_pidf: verified controller " + std::to_string(controller) +
                            "; the text names no child of it, the service ";
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().substr(0, verdict.size()), verdict) << c.text;
        if (c.held)
            expected.push_back(log.back());
        else
            expected.push_back(verdict);
        EXPECT_EQ(log, expected) << c.text;
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0].substr(0, 10), "get_pidf: ");
        EXPECT_EQ(log[0].substr(log[0].size() - path.size()), path);
    }
}

} // namespace

namespace {

// A reader of the file in a process of its own, looking again and again
// until it is killed: its looks, and those that found no instance up, or
// one that is not a child of the controller, are counted into `counts`
// (two ints, shared with the test).
pid_t hand_over_reader(const std::string &path, int *counts) {
    pid_t pid = fork();
    if (pid == 0) {
        arg_data args = pidfile_args(path);
        for (;;) {
            pidf_holders h;
            const bool seen = read_pidf(args, h, false) == 0;
            __atomic_add_fetch(&counts[0], 1, __ATOMIC_SEQ_CST);
            if (!seen || h.controller <= 0 || !h.claimed || !h.up || h.child <= 0 || h.foreign)
                __atomic_add_fetch(&counts[1], 1, __ATOMIC_SEQ_CST);
        }
    }
    return pid;
}

} // namespace

TEST(pidfile, a_hand_over_moves_the_instance_in_one_step) {
    temp_dir t;
    const std::string path = (t.path / "svc.pid").string();
    int *counts = static_cast<int *>(
        mmap(nullptr, 4 * sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(counts, MAP_FAILED);
    int to_test[2], to_controller[2];
    ASSERT_EQ(pipe(to_test), 0);
    ASSERT_EQ(pipe(to_controller), 0);
    // The controller: an instance up in child a, then child b forked with
    // its own claim, and the instance moved between them again and again;
    // last a next child that fails: its claim released with the mark.
    const pid_t controller = fork();
    if (controller == 0) {
        const arg_data args = pidfile_args(path);
        pid_t a = 0;
        if (start_instance(args, a, true) != 0) _exit(1);
        if (claim_next_pidf(args) != 0) _exit(1);
        pid_t b = fork();
        if (b == 0) {
            pidf_in_child();
            if (!end_with_controller()) _exit(1);
            for (;;)
                pause();
        }
        pid_t steps[2] = {a, b};
        (void)!write(to_test[1], steps, sizeof steps);
        char go;
        (void)!read(to_controller[0], &go, 1);
        // A next child's claim is taken and released once a hand-over, a
        // moment apart at the least.
        for (int i = 0; i < 400; ++i) {
            if (i > 0 && claim_next_pidf(args) != 0) _exit(1);
            usleep(200);
            move_claim(args, steps[(i + 1) % 2], true);
            usleep(200);
        }
        (void)!write(to_test[1], steps, 1);
        (void)!read(to_controller[0], &go, 1);
        if (claim_next_pidf(args) != 0) _exit(1);
        release_next_claim(true);
        for (;;)
            pause();
    }
    pid_t children[2];
    ASSERT_EQ(read(to_test[0], children, sizeof children), static_cast<ssize_t>(sizeof children));
    pidf_holders h;
    ASSERT_EQ(read_pidf(pidfile_args(path), h, false), 0);
    EXPECT_EQ(h.child, children[0]);
    EXPECT_TRUE(h.up && h.next && !h.reload_failed && !h.foreign);
    pid_t reader = hand_over_reader(path, counts);
    while (__atomic_load_n(&counts[0], __ATOMIC_SEQ_CST) < 50) {
        usleep(1000);
    }
    (void)!write(to_controller[1], "g", 1);
    char done;
    ASSERT_EQ(read(to_test[0], &done, 1), 1);
    const int looks = __atomic_load_n(&counts[0], __ATOMIC_SEQ_CST);
    // After 400 moves: the last one named a, its own claim released.
    ASSERT_EQ(read_pidf(pidfile_args(path), h, false), 0);
    EXPECT_EQ(h.child, children[0]);
    EXPECT_TRUE(h.up && !h.next && !h.reload_failed);
    EXPECT_EQ(read_file(path), std::to_string(children[0]) + "\n");
    (void)!write(to_controller[1], "g", 1);
    ASSERT_TRUE(wait_until_true(
        [&] { return read_pidf(pidfile_args(path), h, false) == 0 && h.reload_failed; }));
    EXPECT_TRUE(h.up && !h.next && h.child == children[0]);
    for (pid_t p : {reader, controller}) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    EXPECT_GT(looks, 50);
    EXPECT_EQ(counts[1], 0) << "of " << counts[0] << " looks";
    munmap(counts, 4 * sizeof(int));
    for (int fd : {to_test[0], to_test[1], to_controller[0], to_controller[1]})
        close(fd);
}
