// The JVM host against the installed JDK's real VM, and the service child's
// whole life around it. Each test creates the VM in a forked process, since
// a process can host one VM only, and checks how that process ends and what
// the service recorded.
#include "child.h"
#include "debug.h"
#include "java.h"
#include "pidfile.h"
#include "reports.h"
#include "vesk.h"

#include "capture.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What one forked run left behind. in_child fills it after the process has been reaped, so no
// field changes later. An exit status fits in 0 to 255, so a death by signal, stored as 1000 plus
// its number, can't be mistaken for one: SIGABRT, 6 on Linux, gives 1006.
struct outcome {
    pid_t pid = 0;
    int status = -1; // exit status, or 1000 + signal
    std::string out, err;
    std::vector<std::string> record;
};

// A file that can't be opened reads as an empty string. The tests rely on it: a service that
// recorded nothing has no record file, and its record then comes out empty.
std::string slurp(const std::filesystem::path &p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A newline at the end adds no empty entry: "start\nstop\n" gives two lines. A last line without
// its newline counts as well, so a line read while it is being written may come out cut short.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// GoogleTest builds a new fixture for each test, so `args`, `jdk` and the directory start afresh
// there. Inside one test they persist: a loop over cases keeps whatever an earlier round set in
// `args` unless it sets it again.
struct vm_test : testing::Test {
    temp_dir tmp;
    arg_data args;
    home_data jdk;

    void SetUp() override {
        std::optional<home_data> h = home(VESK_TEST_JDK);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // empty `jdk`.
        ASSERT_TRUE(h);
        jdk = *h;
        // The class path must stay the first option, since some tests replace it through
        // `opts[0]`. The record and the VM's error file are directed into the test's own
        // directory, where the checks look for them.
        args.opts = {std::string("-Djava.class.path=") + VESK_TEST_JAR + ":" + VESK_TEST_CLASSES,
                     "-Dvesk.test.record=" + (tmp.path / "record").string(),
                     "-XX:ErrorFile=" + (tmp.path / "hs_err.log").string(), "-Xshare:auto"};
    }

    // Sets the class and replaces the arguments, so a call without `a` clears those of an earlier
    // case. Other settings, such as `chck` and `vers`, stay as they are.
    void service(const std::string &clas, std::vector<std::string> a = {}) {
        args.clas = clas;
        args.args = std::move(a);
    }

    // Runs `body` in a forked process with its standard streams in files;
    // `meanwhile` runs here with the process's pid before it is waited for.
    outcome in_child(const std::function<int()> &body,
                     const std::function<void(pid_t)> &meanwhile = nullptr) {
        std::string out = (tmp.path / "out").string(), err = (tmp.path / "err").string();
        std::filesystem::remove(tmp.path / "record"); // each run records afresh
        // The child gets a copy of the test's memory: it sees `args` as they are at this moment,
        // and what `body` changes there is lost to the test. Results come back through the exit
        // status and the files.
        pid_t pid = fork();
        if (pid == 0) {
            // One test may run several children over the same two files, so O_TRUNC drops what the
            // previous one wrote.
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Redirecting the descriptors, not the C or C++ streams, also catches what the VM and
            // Java code write to standard output and error.
            dup2(o, 1);
            dup2(e, 2);
            int code = body();
            // _exit writes out no stdio buffers, and stdout is fully buffered once it is a file,
            // so without this flush buffered output would be lost. _exit itself is used to skip
            // the exit handlers and static destructors inherited from the test program.
            fflush(nullptr);
            _exit(code);
        }
        // The child hasn't been waited for yet, so even if it has ended its pid is still taken,
        // and a signal sent from here can't reach an unrelated process.
        if (meanwhile) meanwhile(pid);
        int st = 0;
        waitpid(pid, &st, 0);
        outcome r;
        r.pid = pid;
        // Without WUNTRACED, waitpid returns for a process that has ended, not for one that has
        // stopped. If it didn't exit it was killed by a signal, and WTERMSIG applies.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
        r.out = slurp(out);
        r.err = slurp(err);
        r.record = lines(slurp(tmp.path / "record"));
        return r;
    }

    // Waits until the service has recorded `line`, or the log has it, or
    // process `pid` has ended (at most 30 s); true when the line came.
    bool wait_for_line(const std::string &line, pid_t pid) {
        // 3000 rounds with a sleep of 10 ms make the 30 s; the time spent reading the files comes
        // on top.
        for (int i = 0; i < 3000; ++i) {
            std::vector<std::string> r = lines(slurp(tmp.path / "record"));
            std::vector<std::string> m = messages(slurp(tmp.path / "err"));
            // The record and the log's messages are searched as one list. A whole line has to
            // match, so one caught half written is simply found in a later round.
            r.insert(r.end(), m.begin(), m.end());
            if (std::find(r.begin(), r.end(), line) != r.end()) return true;
            // With WNOHANG, waitid also returns 0 when the child is still running, and then leaves
            // no pid in `info`. Zeroing it first and comparing si_pid tells the two cases apart.
            siginfo_t info = {};
            // WNOWAIT leaves the ended child waitable. Without it the status would be consumed
            // here and the waitpid in in_child would find no child.
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid)
                return false;
            usleep(10000);
        }
        return false;
    }

    // The service child, as main sets it up without -user.
    int child() {
        // Works on a copy of `args`, and the plan is made from that same copy, so the setup and
        // the plan agree. No controller's work is done here; a test that needs a held pid file
        // calls hold_pidf itself.
        service_setup setup;
        setup.args = args;
        setup.jdk = jdk;
        return service_child(setup, plan_vm(setup.args, {}));
    }

    // The service child's real life, as the controller forks it; once the
    // service has recorded `running` (or the log has it), the request `sig`
    // comes from outside.
    outcome life(const std::string &running = "", int sig = SIGTERM) {
        // Names a pid file that the child is not expected to create;
        // each_service_form_lives_and_ends_through_system_exit checks that it stays absent.
        args.pidf = (tmp.path / "pid").string();
        return in_child([&] { return child(); },
                        [&](pid_t pid) {
                            // With an empty `running` no signal is sent, and the child must end by
                            // itself, as a check, a version request or a failed load does. If the
                            // child ends before the line comes, wait_for_line returns false and
                            // its own status is what gets reported.
                            if (!running.empty() && wait_for_line(running, pid)) kill(pid, sig);
                        });
    }
};

TEST_F(vm_test, each_service_form_lives_and_ends_through_system_exit) {
    struct form_case {
        std::string clas;
        int sig; // the request from outside once started; 0 for none
        int code;
        std::vector<std::string> record;
    };
    // The program's main runs on a thread of its own, and its end is a stop.
    const form_case cases[] = {
        {"DaemonService", SIGTERM, exit_ok, {"init a b", "start", "stop", "destroy"}},
        {"DaemonService", SIGINT, exit_ok, {"init a b", "start", "stop", "destroy"}},
        {"ReflectiveService", SIGHUP, exit_reload, {"init a b", "start", "stop", "destroy"}},
        {"MainProgram", 0, exit_ok, {"main main false a b", "hook"}},
    };
    for (const form_case &c : cases) {
        service(c.clas, {"a", "b"});
        // MainProgram has signal 0, so it gets no request and its own end is tested. The others
        // are signalled once "start" is in the record.
        outcome r = c.sig != 0 ? life("start", c.sig) : life();
        EXPECT_EQ(r.status, c.code) << c.clas << r.err;
        // The whole record is compared, so a step that is missing, repeated or out of order fails
        // the case.
        EXPECT_EQ(r.record, c.record) << c.clas;
        // The controller claims the file: the child alone creates none.
        EXPECT_FALSE(std::filesystem::exists(args.pidf)) << c.clas;
    }
}

TEST_F(vm_test, a_child_whose_controller_has_gone_creates_no_vm) {
    // The controller ends before its child has tied its life to it.
    args.pidf = (tmp.path / "pid").string();
    service("DaemonService");
    // The process under test is a grandchild, which this process can't wait for. Its result
    // therefore travels through a pipe in place of an exit status.
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t controller = fork();
    if (controller == 0) {
        // The controller takes the pid file before it forks, as a real one would have; a failure
        // here shows up as a nonzero `status` below.
        if (hold_pidf(args) != 0) _exit(1);
        // Read before the fork: a child asking for its parent's pid afterwards might already get
        // the one that adopted it, and would then wait on the wrong process.
        const pid_t own = getpid();
        if (fork() == 0) {
            // getppid changes once the controller has ended and the child has been adopted.
            // Waiting for that makes the order certain: child() starts with its controller already
            // gone.
            while (getppid() == own)
                usleep(1000);
            int code = child();
            (void)!write(result[1], &code, sizeof code);
            _exit(0);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(controller, &status, 0), controller);
    EXPECT_EQ(status, 0);
    // This process must give up its own write end. Otherwise, if the grandchild died without
    // writing, the read below would block forever instead of returning 0 and failing the
    // assertion.
    close(result[1]);
    int code = -1;
    ASSERT_EQ(read(result[0], &code, sizeof code), static_cast<ssize_t>(sizeof code));
    close(result[0]);
    EXPECT_EQ(code, exit_pidfile);
    // The code arrives after child() has returned, so the record is final by now. The directory is
    // new to this test, so no earlier run can have left one.
    EXPECT_TRUE(lines(slurp(tmp.path / "record")).empty()) << "no VM, no service";
}

TEST_F(vm_test, failing_service_methods) {
    struct fail_case {
        std::string phase;
        int status;
        std::string line;
    };
    const fail_case cases[] = {
        {"init", exit_load_failed, "Cannot load daemon"},
        {"start", exit_start_failed, "Cannot start daemon"},
        {"stop", exit_stop_failed, "Cannot stop daemon"},
    };
    for (const fail_case &c : cases) {
        // The argument names the method that has to fail: "fail:stop" lets the service start, and
        // the SIGTERM from life then brings on the failing stop.
        service("DaemonService", {"fail:" + c.phase});
        outcome r = life("start");
        EXPECT_EQ(r.status, c.status) << c.phase;
        // Both the exception's message and its stack frame must reach standard error, so the cause
        // isn't hidden behind the launcher's own line, which comes last.
        EXPECT_NE(r.err.find(c.phase + " failed on purpose"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\tat DaemonService." + c.phase), std::string::npos) << r.err;
        EXPECT_EQ(messages(r.err).back(), c.line);
    }
    service("NoSuchClass");
    outcome r = life();
    EXPECT_EQ(r.status, exit_load_failed);
    EXPECT_NE(r.err.find("java.lang.ClassNotFoundException: NoSuchClass"), std::string::npos);
}

TEST_F(vm_test, calls_out_of_order_are_refused) {
    service("DaemonService");
    // Loading is left out on purpose. Code 1 means that the VM couldn't be set up and 2 that a
    // call was accepted; java_stop is reached because java_start returns false.
    outcome r = in_child([&] {
        if (!java_init(args, jdk, plan_vm(args, {}))) return 1;
        if (java_start() || java_stop()) return 2;
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // The status alone doesn't show who refused. These two messages come from the loader, so both
    // calls got as far as Java code.
    EXPECT_NE(r.err.find("DaemonLoader.start: no service is loaded"), std::string::npos);
    EXPECT_NE(r.err.find("DaemonLoader.stop: the service was not started"), std::string::npos);
}

TEST_F(vm_test, check_runs_no_code_of_the_service) {
    struct check_case {
        std::string clas;
        bool ok;
    };
    // A class that merely exists isn't enough: java.lang.String can be loaded and still fails the
    // check, as does a name that can't be found.
    const check_case cases[] = {{"DaemonService", true}, {"ReflectiveService", true},
                                {"MainProgram", true},   {"NotAService", false},
                                {"NoSuchClass", false},  {"java.lang.String", false}};
    for (const check_case &c : cases) {
        service(c.clas);
        args.chck = true;
        outcome r = life();
        EXPECT_EQ(r.status, c.ok ? exit_ok : exit_check_failed) << c.clas << r.err;
        // The same service classes do record their steps when they are run, so an empty record
        // shows that none of those steps was taken.
        EXPECT_TRUE(r.record.empty()) << c.clas;
        if (c.ok) {
            EXPECT_EQ(r.out, "Service \"" + c.clas + "\" checked successfully\n");
        } else {
            EXPECT_EQ(messages(r.err).back(),
                      "An error was detected checking the " + c.clas + " daemon");
        }
    }
}

TEST_F(vm_test, version_lines_shaped_like_java_version) {
    service("DaemonService");
    args.vers = true;
    outcome r = life();
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    // rfind with position 0 tests for a prefix. The text after "17" is left open, so an update of
    // that JDK still passes; for the third line the start is left open too.
    EXPECT_EQ(out[0].rfind("java version \"17", 0), 0u) << out[0];
    EXPECT_EQ(out[1].rfind("OpenJDK Runtime Environment (build 17", 0), 0u) << out[1];
    EXPECT_NE(out[2].find("(build 17"), std::string::npos) << out[2];
}

TEST_F(vm_test, a_second_jdk_is_used_when_named) {
    const char *other = "/usr/lib/jvm/temurin-25-jdk-amd64";
    std::optional<home_data> h = home(other);
    // Either way of having no second VM skips the test: no Java home at that path, or a home
    // without a VM library.
    if (!h || h->jvms.empty()) GTEST_SKIP() << "no second JDK installed";
    jdk = *h;
    args.name = "server";
    // && binds tighter than ?:, so 0 means that the VM was created and that the version was
    // printed as well.
    outcome r =
        in_child([&] { return java_init(args, jdk, plan_vm(args, {})) && java_version() ? 0 : 1; });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("java version \"25", 0), 0u) << r.out;
}

TEST_F(vm_test, the_services_own_requests_end_its_child) {
    struct request_case {
        std::string clas, arg;
        int status;
        std::vector<std::string> lines; // in this order among the log's
    };
    const request_case cases[] = {
        {"DaemonService",
         "request:shutdown@start",
         exit_ok,
         {"Shutdown requested (reload is 0)", "Killing self with TERM signal",
          "Shutdown or reload requested: exiting"}},
        {"DaemonService",
         "request:reload@start",
         exit_reload,
         {"Shutdown requested (reload is 1)", "Killing self with HUP signal",
          "Shutdown or reload requested: exiting"}},
        {"MainForms",
         "throw",
         exit_start_failed,
         {"Service failed: java.lang.IllegalStateException: boom",
          "Shutdown or reload requested: exiting"}},
        {"MainForms",
         "return",
         exit_ok,
         {"Service ended: its main returned and no thread of its own is left",
          "Shutdown or reload requested: exiting"}},
    };
    for (const request_case &c : cases) {
        service(c.clas, {c.arg});
        // Set before the fork, so the child inherits it. It is a global of the test program and
        // has to be cleared again, or later tests would find debug lines among their messages.
        log_debug_flag = true;
        outcome r = life();
        log_debug_flag = false;
        EXPECT_EQ(r.status, c.status) << c.arg << r.err;
        std::vector<std::string> m = messages(r.err);
        auto at = m.begin();
        for (const std::string &line : c.lines) {
            // Each search starts where the last line was found, so the lines must come in this
            // order, with others allowed between them. A missing line leaves `at` at the end, and
            // the ones after it fail too.
            at = std::find(at, m.end(), line);
            EXPECT_NE(at, m.end()) << c.arg << ": " << line << "\n" << r.err;
        }
    }
}

// A crash, in the service's start or after it: the VM writes its error
// file, the abort hook tells the controller and returns, and the VM
// aborts the process. An abort while the VM is created ends the child
// with its own code.
TEST_F(vm_test, a_vm_crash_is_told_and_aborts) {
    for (const std::vector<std::string> &crasher_args :
         {std::vector<std::string>{}, std::vector<std::string>{"instart"}}) {
        SCOPED_TRACE(crasher_args.empty() ? "after the start" : "in the start");
        // The channel must exist before life forks, since the child gets it by inheritance.
        ASSERT_TRUE(child_channel_open());
        // Removes the first round's error file, so that the check below can't be satisfied by it
        // in the second round.
        std::filesystem::remove(tmp.path / "hs_err.log");
        service("Crasher", crasher_args);
        outcome r = life(); // the crash comes from the service's thread
        // This process takes the controller's part after the child has forked and ended, then
        // reads the reports the child left in the channel.
        child_channel_in_controller();
        child_reports reports;
        hear_reports(child_channel_fd(), reports);
        child_channel_close();
        EXPECT_EQ(r.status, 1000 + SIGABRT) << r.err;
        EXPECT_TRUE(reports.crashed);
        EXPECT_TRUE(std::filesystem::exists(tmp.path / "hs_err.log")) << "written before the hook";
        // The crash leaves no room for an orderly end: neither "stop" nor "destroy" follows
        // "start".
        EXPECT_EQ(r.record, std::vector<std::string>{"start"});
    }
    // An abort while the VM is created is no crash: a fresh VM would abort
    // again.
    args.opts.push_back("-javaagent:" + (tmp.path / "missing.jar").string());
    service("Crasher", {});
    outcome r = life();
    // An ordinary exit status here, not 1000 + SIGABRT: the process isn't killed by the signal in
    // this case.
    EXPECT_EQ(r.status, exit_vm_aborted) << r.err;
    EXPECT_NE(r.err.find("Java VM aborted while it was created"), std::string::npos) << r.err;
    EXPECT_TRUE(r.record.empty());
}

TEST_F(vm_test, vm_creation_failures) {
    // The VM refuses an option it doesn't know, and creation returns an error, which java_init
    // reports as false without ending the process.
    args.opts.push_back("-XX:+NoSuchVmOptionAtAll");
    outcome r = in_child([&] {
        return java_init(args, jdk, plan_vm(args, {})) ? int(exit_ok) : int(exit_vm_failed);
    });
    EXPECT_EQ(r.status, exit_vm_failed);
    EXPECT_EQ(messages(r.err).back(), "Cannot create Java VM");

    // A vesk-daemon.jar on the class path holds the loader, in place of the
    // launcher's own copy: here an empty zip, which holds none.
    temp_dir t;
    // A zip with no entries is just its 22-byte end record: a signature of 4 bytes and 18 zero
    // bytes. The zeros are built separately because a string made from a plain literal would stop
    // at the first one.
    const std::string empty_zip("PK\x05\x06" + std::string(18, '\0'));
    args.opts = {"-Djava.class.path=" + std::string(VESK_TEST_CLASSES) + ":" +
                 t.file("vesk-daemon.jar", empty_zip)};
    r = in_child([&] {
        return java_init(args, jdk, plan_vm(args, {})) ? int(exit_ok) : int(exit_vm_failed);
    });
    EXPECT_EQ(r.status, exit_vm_failed);
    EXPECT_EQ(
        messages(r.err),
        std::vector<std::string>{"Cannot find daemon loader org/vesk/daemon/support/DaemonLoader"});
}

TEST_F(vm_test, libraries_that_are_no_vm) {
    // A library without the entry point, built by the tests.
    std::optional<home_data> stub = home(VESK_TEST_STUB_HOME);
    // With a single VM library in the home there is nothing to choose, so the failure must come
    // from this one.
    ASSERT_TRUE(stub && stub->jvms.size() == 1);
    outcome r = in_child([&] {
        return java_init(args, *stub, plan_vm(args, {})) ? int(exit_ok) : int(exit_vm_failed);
    });
    EXPECT_EQ(r.status, exit_vm_failed);
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"Cannot find JVM library entry point"});

    // A file that the loader cannot load.
    tmp.file("bad/lib/server/libjvm.so", "not an ELF file");
    // The file's name and place are enough for home() to list it. Its content matters later, when
    // java_init tries to load it.
    std::optional<home_data> bad = home((tmp.path / "bad").c_str());
    ASSERT_TRUE(bad && bad->jvms.size() == 1);
    r = in_child([&] {
        return java_init(args, *bad, plan_vm(args, {})) ? int(exit_ok) : int(exit_vm_failed);
    });
    EXPECT_EQ(r.status, exit_vm_failed);
    std::vector<std::string> m = messages(r.err);
    // Fatal, because the next lines index both messages. The second is checked for the library's
    // path alone, which leaves the rest of its wording open.
    ASSERT_EQ(m.size(), 2u) << r.err;
    EXPECT_EQ(m[0], "Cannot dynamically link to " + bad->jvms[0].libr);
    EXPECT_NE(m[1].find(bad->jvms[0].libr), std::string::npos) << m[1];
}

TEST_F(vm_test, debug_dump_of_the_creation_arguments) {
    // Replaces the options of SetUp, whose paths differ from run to run, with a single known one,
    // so that the dump can be compared line by line.
    args.opts = {"-Djava.class.path=" + std::string(VESK_TEST_JAR)};
    log_debug_flag = true;
    outcome r = in_child([&] {
        return java_init(args, jdk, plan_vm(args, {})) ? int(exit_ok) : int(exit_vm_failed);
    });
    log_debug_flag = false;
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> m = messages(r.err);
    auto at =
        std::find(m.begin(), m.end(), "+-- DUMPING JAVA VM CREATION ARGUMENTS -----------------");
    // Fatal, since the range built next would otherwise start at the end of the list and run past
    // it.
    ASSERT_NE(at, m.end()) << r.err;
    // The VM's own warnings sent to standard error follow the command line's.
    EXPECT_EQ(std::vector<std::string>(at, at + 8),
              (std::vector<std::string>{
                  "+-- DUMPING JAVA VM CREATION ARGUMENTS -----------------",
                  "| Version:                       0x010004",
                  "| Ignore Unrecognized Arguments: False",
                  "| Extra options:                 5",
                  "|   \"-Djava.class.path=" + std::string(VESK_TEST_JAR) + "\" (0x00000000)",
                  "|   \"-Xlog:disable\" (0x00000000)",
                  "|   \"-Xlog:all=warning:stderr:uptime,level,tags\" (0x00000000)",
                  "+-------------------------------------------------------",
              }));
    // This line shows that the run went on beyond the dump, to binding the loader's native
    // methods.
    EXPECT_NE(std::find(m.begin(), m.end(), "Native methods registered"), m.end());
}

// The loaders other than the one shipped (tests/java/loaders/README).
std::string loader_jar(const std::string &name) {
    // The directories tell the loaders apart, while the file keeps the name vesk-daemon.jar: a
    // class path entry counts as the library by its file name.
    return std::string(VESK_TEST_LOADERS) + "/" + name + "/vesk-daemon.jar";
}

TEST_F(vm_test, a_loader_of_the_previous_release_still_runs_its_service) {
    // As an application bundles it: on the class path, so vesk's own is not
    // appended. It lacks `ended`, `form` and `mainClass`.
    args.opts[0] = "-Djava.class.path=" + loader_jar("previous") + ":" + VESK_TEST_CLASSES;
    service("DaemonService", {"a"});
    log_debug_flag = true;
    outcome r = life("start");
    log_debug_flag = false;
    EXPECT_EQ(r.status, exit_ok) << r.err;
    EXPECT_EQ(r.record, (std::vector<std::string>{"init a", "start", "stop", "destroy"}));
    std::vector<std::string> m = messages(r.err);
    for (const char *line : {"No native method ended in the loader: not bound",
                             "Native methods registered", "Service form: not told by this loader",
                             "Daemon started successfully", "Daemon destroyed successfully"})
        EXPECT_NE(std::find(m.begin(), m.end(), line), m.end()) << line << "\n" << r.err;
    // The missing `ended` is mentioned in the log but not as an error, because the service can run
    // without it.
    EXPECT_EQ(r.err.find(" error: "), std::string::npos) << r.err;

    // Only -jar needs what it lacks: the manifest's reader.
    args.jar = (tmp.path / "app.jar").string();
    // The debug flag is off again and no signal is sent, so the one expected error is the whole of
    // the log.
    r = life();
    EXPECT_EQ(r.status, exit_load_failed);
    EXPECT_EQ(messages(r.err),
              std::vector<std::string>{"Cannot find Daemon Loader \"mainClass\" entry point"});
}

TEST_F(vm_test, a_missing_entry_point_fails_the_step_that_needs_it) {
    // A loader with only `shutdown`, `load` and `start`.
    args.opts[0] = "-Djava.class.path=" + loader_jar("bare") + ":" + VESK_TEST_CLASSES;
    service("DaemonService");
    struct step_case {
        bool vers, chck;
        int status;
        std::string line;
    };
    // With `vers` or `chck` set the child fails before a service runs. With neither, the service
    // starts, and the missing `stop` shows once a signal asks for the end.
    const step_case cases[] = {
        {true, false, exit_pidfile, "Cannot found Daemon Loader \"version\" entry point"},
        {false, true, exit_check_failed, "Cannot found Daemon Loader \"check\" entry point"},
        {false, false, exit_stop_failed, "Cannot found Daemon Loader \"stop\" entry point"},
    };
    for (const step_case &c : cases) {
        args.vers = c.vers;
        args.chck = c.chck;
        log_debug_flag = true; // for the line that says the service runs
        // In the first two cases this line doesn't come: the child ends, wait_for_line notices,
        // and no signal is sent.
        outcome r = life("Waiting for a signal to be delivered");
        log_debug_flag = false;
        EXPECT_EQ(r.status, c.status) << c.line << "\n" << r.err;
        std::vector<std::string> m = messages(r.err);
        EXPECT_NE(std::find(m.begin(), m.end(), c.line), m.end()) << r.err;
        // Equal positions mean that the first error in the log is the expected one. The next check
        // searches from one character further on, so a second error of any kind fails the case.
        EXPECT_EQ(r.err.find(" error: "), r.err.find(" error: " + c.line)) << r.err;
        EXPECT_EQ(r.err.find(" error: ", r.err.find(" error: ") + 1), std::string::npos) << r.err;
    }
}

// Choosing a library loads nothing, so this runs in the test's own process, with paths that need
// not exist.
TEST(java_library, choice_of_the_vm) {
    home_data data;
    data.path = "/jdk";
    arg_data args;
    EXPECT_EQ(messages(stderr_of([&] { EXPECT_EQ(java_library(args, data), nullptr); })),
              std::vector<std::string>{"Cannot find any VM in Java Home /jdk"});
    data.jvms = {{std::nullopt, "/jdk/a.so"}, {"server", "/jdk/s1.so"}, {"server", "/jdk/s2.so"}};
    // Without a name the first entry wins, whether it has a name or not. With "server" the first
    // of the two entries so named wins, s1.so and not s2.so.
    EXPECT_STREQ(java_library(args, data), "/jdk/a.so");
    args.name = "server";
    EXPECT_STREQ(java_library(args, data), "/jdk/s1.so");
    // The word "null" is a name like any other: it doesn't select the entry that has no name, and
    // the call returns nullptr.
    args.name = "null";
    EXPECT_EQ(messages(stderr_of([&] { EXPECT_EQ(java_library(args, data), nullptr); })),
              std::vector<std::string>{"Invalid JVM name specified null"});
}

} // namespace

namespace {

// Runs add_library over a table of option lists. When the library isn't named yet, its jar is
// expected as a -Xbootclasspath/a: option of its own at the end, with the given options left
// unchanged, even where one such option is already there.
TEST(own_library, joins_the_class_path_unless_named) {
    const std::string jar = "/usr/share/java/vesk-daemon.jar";
    const std::string cp = "-Djava.class.path=";
    const std::string boot = "-Xbootclasspath/a:";
    struct cp_case {
        std::vector<std::string> opts, expected;
    };
    // Only an entry that is a file of the library's name counts.
    temp_dir t;
    const std::string file = t.file("x/vesk-daemon.jar", "PK");
    const std::string dir = t.file("d/vesk-daemon.jar/inside");
    // Cuts "/inside" off, which leaves the path of a directory that bears the library's name.
    const std::string directory = dir.substr(0, dir.rfind('/'));
    const std::string missing = (t.path / "nothing/vesk-daemon.jar").string();
    // As a build tool names it, from its repository or in an application's
    // lib directory.
    const std::string versioned = t.file("lib/vesk-daemon-0.1.0.jar", "PK");
    const std::string sources = t.file("lib/vesk-daemon-0.1.0-sources.jar", "PK");
    // When the class path is given twice, the last one counts: `file` in the first and app.jar in
    // the second still gets the library added. An entry in the boot class path counts as well,
    // whatever the class path holds.
    const cp_case cases[] = {
        {{cp + "app.jar:" + versioned}, {cp + "app.jar:" + versioned}},
        {{cp + sources}, {cp + sources, boot + jar}},
        {{}, {boot + jar}},
        {{"-Dx=1"}, {"-Dx=1", boot + jar}},
        {{cp + "a.jar"}, {cp + "a.jar", boot + jar}},
        {{cp + "a.jar", "-Dx=1", cp + "b"}, {cp + "a.jar", "-Dx=1", cp + "b", boot + jar}},
        {{cp + file + ":app.jar"}, {cp + file + ":app.jar"}},
        {{cp + "app.jar:" + missing}, {cp + "app.jar:" + missing, boot + jar}},
        {{cp + directory}, {cp + directory, boot + jar}},
        {{cp + file, cp + "app.jar"}, {cp + file, cp + "app.jar", boot + jar}},
        {{cp + "my-vesk-daemon.jar"}, {cp + "my-vesk-daemon.jar", boot + jar}},
        {{cp}, {cp, boot + jar}},
        {{boot + "a.jar"}, {boot + "a.jar", boot + jar}},
        {{boot + "a.jar:" + file, cp + "app.jar"}, {boot + "a.jar:" + file, cp + "app.jar"}},
    };
    for (const cp_case &c : cases) {
        // add_library changes the list in place, so it gets a copy and the original stays for
        // comparison.
        std::vector<std::string> opts = c.opts;
        bool changed = add_library(opts, jar);
        EXPECT_EQ(opts, c.expected);
        // The return value must be true exactly when the list was changed.
        EXPECT_EQ(changed, opts != c.opts);
    }
}

TEST(own_library, names_of_the_library) {
    struct name_case {
        const char *name;
        bool library;
    };
    // Besides the plain name, "vesk-daemon-" plus a suffix plus ".jar" can count. "0.1.0",
    // "1.2.0-SNAPSHOT" and "debian" pass; an empty suffix, "tools" and versions ending in
    // "-sources" or "-javadoc" don't. No file is created, since the name alone decides here.
    const name_case cases[] = {
        {"vesk-daemon.jar", true},
        {"vesk-daemon-0.1.0.jar", true},
        {"vesk-daemon-0.0.9.jar", true},
        {"vesk-daemon-1.2.0-SNAPSHOT.jar", true},
        {"vesk-daemon-0.1.0-sources.jar", false},
        {"vesk-daemon-0.1.0-javadoc.jar", false},
        {"vesk-daemon-debian.jar", true},
        {"vesk-daemon-tools.jar", false},
        {"vesk-daemon-.jar", false},
        {"vesk-daemon-0.1.0.zip", false},
        {"vesk-daemon-0.1.0", false},
        {"my-vesk-daemon-0.1.0.jar", false},
        {"vesk-daemon", false},
        {"", false},
    };
    for (const name_case &c : cases)
        EXPECT_EQ(is_library_file_name(c.name), c.library) << c.name;
}

} // namespace
