// The JVM host against the installed JDK's real VM. Each test creates the VM
// in a forked process, since a process can host one VM only, and checks how
// that process ends and what the service recorded.
#include "debug.h"
#include "java.h"
#include "vesk.h"

#include "capture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// The launcher's request functions, as the native method reaches them; here
// they write what was asked to standard output.
void main_shutdown() {
    (void)!write(1, "main_shutdown\n", 14);
}
void main_reload() {
    (void)!write(1, "main_reload\n", 12);
}
void main_ended(bool failed) {
    if (failed)
        (void)!write(1, "main_ended failed\n", 18);
    else
        (void)!write(1, "main_ended\n", 11);
}

namespace {

struct outcome {
    int status = -1; // exit status, or 1000 + signal
    std::string out, err;
    std::vector<std::string> record;
};

std::string slurp(const std::filesystem::path &p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

struct vm_test : testing::Test {
    temp_dir tmp;
    arg_data args;
    home_data jdk;

    void SetUp() override {
        std::optional<home_data> h = home(VESK_TEST_JDK);
        ASSERT_TRUE(h);
        jdk = *h;
        args.opts = {std::string("-Djava.class.path=") + VESK_TEST_JAR + ":" + VESK_TEST_CLASSES,
                     "-Dvesk.test.record=" + (tmp.path / "record").string(),
                     "-XX:ErrorFile=" + (tmp.path / "hs_err.log").string(), "-Xshare:auto"};
    }

    void service(const std::string &clas, std::vector<std::string> a = {}) {
        args.clas = clas;
        args.args = std::move(a);
    }

    // Runs `body` in a forked process with its standard streams in files.
    outcome in_child(const std::function<int()> &body) {
        std::string out = (tmp.path / "out").string(), err = (tmp.path / "err").string();
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            _exit(body());
        }
        int st = 0;
        waitpid(pid, &st, 0);
        outcome r;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
        r.out = slurp(out);
        r.err = slurp(err);
        r.record = lines(slurp(tmp.path / "record"));
        return r;
    }

    // Waits until the service has recorded `first` (at most 30 s).
    void wait_for_record(const std::string &first) {
        for (int i = 0; i < 3000; ++i) {
            std::vector<std::string> r = lines(slurp(tmp.path / "record"));
            if (!r.empty() && r.front() == first) return;
            usleep(10000);
        }
    }

    // A whole service life, ending through System.exit(code); stopped once
    // the service has recorded `running`, when given.
    outcome life(int code, const std::string &running = "") {
        return in_child([&] {
            if (!java_init(args, jdk)) return int(exit_vm_failed);
            if (!java_load(args, *args.clas)) return int(exit_load_failed);
            if (!java_start()) return int(exit_start_failed);
            if (!running.empty()) wait_for_record(running);
            if (!java_stop()) return int(exit_stop_failed);
            java_destroy();
            return JVM_destroy(code) ? code : int(exit_destroy_failed);
        });
    }
};

TEST_F(vm_test, each_service_form_lives_and_ends_through_system_exit) {
    struct form_case {
        std::string clas;
        int code;
        std::vector<std::string> record;
    };
    // The program's main runs on a thread of its own: the stop waits for it.
    const form_case cases[] = {
        {"DaemonService", 0, {"init a b", "start", "stop", "destroy"}},
        {"ReflectiveService", exit_reload, {"init a b", "start", "stop", "destroy"}},
        {"MainProgram", 0, {"main main false a b", "hook"}},
    };
    for (const form_case &c : cases) {
        std::filesystem::remove(tmp.path / "record");
        service(c.clas, {"a", "b"});
        outcome r = life(c.code, c.record.front());
        EXPECT_EQ(r.status, c.code) << c.clas << r.err;
        EXPECT_EQ(r.record, c.record) << c.clas;
    }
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
        service("DaemonService", {"fail:" + c.phase});
        outcome r = life(0);
        EXPECT_EQ(r.status, c.status) << c.phase;
        EXPECT_NE(r.err.find(c.phase + " failed on purpose"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\tat DaemonService." + c.phase), std::string::npos) << r.err;
        EXPECT_EQ(messages(r.err).back(), c.line);
    }
    service("NoSuchClass");
    outcome r = life(0);
    EXPECT_EQ(r.status, exit_load_failed);
    EXPECT_NE(r.err.find("java.lang.ClassNotFoundException: NoSuchClass"), std::string::npos);
}

TEST_F(vm_test, calls_out_of_order_are_refused) {
    service("DaemonService");
    outcome r = in_child([&] {
        if (!java_init(args, jdk)) return 1;
        if (java_start() || java_stop()) return 2;
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("DaemonLoader.start: no service is loaded"), std::string::npos);
    EXPECT_NE(r.err.find("DaemonLoader.stop: the service was not started"), std::string::npos);
}

TEST_F(vm_test, check_runs_no_code_of_the_service) {
    struct check_case {
        std::string clas;
        bool ok;
    };
    const check_case cases[] = {{"DaemonService", true}, {"ReflectiveService", true},
                                {"MainProgram", true},   {"NotAService", false},
                                {"NoSuchClass", false},  {"java.lang.String", false}};
    for (const check_case &c : cases) {
        service(c.clas);
        outcome r = in_child([&] {
            if (!java_init(args, jdk)) return 1;
            return java_check(*args.clas) ? 0 : 2;
        });
        EXPECT_EQ(r.status, c.ok ? 0 : 2) << c.clas << r.err;
        EXPECT_TRUE(r.record.empty()) << c.clas;
        if (!c.ok) {
            EXPECT_EQ(messages(r.err).back(),
                      "An error was detected checking the " + c.clas + " daemon");
        }
    }
}

TEST_F(vm_test, version_lines_shaped_like_java_version) {
    service("DaemonService");
    outcome r = in_child([&] { return java_init(args, jdk) && java_version() ? 0 : 1; });
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0].rfind("java version \"17", 0), 0u) << out[0];
    EXPECT_EQ(out[1].rfind("OpenJDK Runtime Environment (build 17", 0), 0u) << out[1];
    EXPECT_NE(out[2].find("(build 17"), std::string::npos) << out[2];
}

TEST_F(vm_test, a_second_jdk_is_used_when_named) {
    const char *other = "/usr/lib/jvm/temurin-25-jdk-amd64";
    std::optional<home_data> h = home(other);
    if (!h || h->jvms.empty()) GTEST_SKIP() << "no second JDK installed";
    jdk = *h;
    args.name = "server";
    outcome r = in_child([&] { return java_init(args, jdk) && java_version() ? 0 : 1; });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("java version \"25", 0), 0u) << r.out;
}

TEST_F(vm_test, native_shutdown_reaches_the_launchers_requests) {
    for (std::string kind : {"shutdown", "reload"}) {
        service("DaemonService", {"request:" + kind + "@start"});
        log_debug_flag = true;
        outcome r = life(0);
        log_debug_flag = false;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "main_" + kind + "\n");
        std::string line =
            std::string("Shutdown requested (reload is ") + (kind == "reload" ? "1" : "0") + ")";
        std::vector<std::string> m = messages(r.err);
        EXPECT_NE(std::find(m.begin(), m.end(), line), m.end()) << r.err;
    }
}

TEST_F(vm_test, a_vm_abort_after_the_start_reloads_and_before_it_fails) {
    struct abort_case {
        std::vector<std::string> args;
        int status;
    };
    const abort_case cases[] = {{{}, exit_reload}, {{"instart"}, exit_vm_aborted}};
    for (const abort_case &c : cases) {
        std::filesystem::remove(tmp.path / "record");
        service("Crasher", c.args);
        outcome r = in_child([&] {
            if (!java_init(args, jdk) || !java_load(args, *args.clas)) return 1;
            if (!java_start()) return int(exit_start_failed);
            pause(); // the crash comes from the service's thread
            return 0;
        });
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.record, std::vector<std::string>{"start"});
        bool said = r.err.find("Java VM aborted before the service started") != std::string::npos;
        EXPECT_EQ(said, c.status == exit_vm_aborted) << r.err;
    }
}

TEST_F(vm_test, vm_creation_failures) {
    args.opts.push_back("-XX:+NoSuchVmOptionAtAll");
    outcome r = in_child([&] { return java_init(args, jdk) ? int(exit_ok) : int(exit_vm_failed); });
    EXPECT_EQ(r.status, exit_vm_failed);
    EXPECT_EQ(messages(r.err).back(), "Cannot create Java VM");

    args.opts = {"-Djava.class.path=" + std::string(VESK_TEST_CLASSES)};
    r = in_child([&] { return java_init(args, jdk) ? int(exit_ok) : int(exit_vm_failed); });
    EXPECT_EQ(r.status, exit_vm_failed);
    EXPECT_EQ(
        messages(r.err),
        std::vector<std::string>{"Cannot find daemon loader org/vesk/daemon/support/DaemonLoader"});
}

TEST_F(vm_test, libraries_that_are_no_vm) {
    // A library without the entry point, built by the tests.
    std::optional<home_data> stub = home(VESK_TEST_STUB_HOME);
    ASSERT_TRUE(stub && stub->jvms.size() == 1);
    outcome r =
        in_child([&] { return java_init(args, *stub) ? int(exit_ok) : int(exit_vm_failed); });
    EXPECT_EQ(r.status, exit_vm_failed);
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"Cannot find JVM library entry point"});

    // A file that the loader cannot load.
    tmp.file("bad/lib/server/libjvm.so", "not an ELF file");
    std::optional<home_data> bad = home((tmp.path / "bad").c_str());
    ASSERT_TRUE(bad && bad->jvms.size() == 1);
    r = in_child([&] { return java_init(args, *bad) ? int(exit_ok) : int(exit_vm_failed); });
    EXPECT_EQ(r.status, exit_vm_failed);
    std::vector<std::string> m = messages(r.err);
    ASSERT_EQ(m.size(), 2u) << r.err;
    EXPECT_EQ(m[0], "Cannot dynamically link to " + bad->jvms[0].libr);
    EXPECT_NE(m[1].find(bad->jvms[0].libr), std::string::npos) << m[1];
}

TEST_F(vm_test, debug_dump_of_the_creation_arguments) {
    args.opts = {"-Djava.class.path=" + std::string(VESK_TEST_JAR)};
    log_debug_flag = true;
    outcome r = in_child([&] { return java_init(args, jdk) ? int(exit_ok) : int(exit_vm_failed); });
    log_debug_flag = false;
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> m = messages(r.err);
    auto at =
        std::find(m.begin(), m.end(), "+-- DUMPING JAVA VM CREATION ARGUMENTS -----------------");
    ASSERT_NE(at, m.end()) << r.err;
    EXPECT_EQ(std::vector<std::string>(at, at + 6),
              (std::vector<std::string>{
                  "+-- DUMPING JAVA VM CREATION ARGUMENTS -----------------",
                  "| Version:                       0x010004",
                  "| Ignore Unrecognized Arguments: False",
                  "| Extra options:                 3",
                  "|   \"-Djava.class.path=" + std::string(VESK_TEST_JAR) + "\" (0x00000000)",
                  "+-------------------------------------------------------",
              }));
    EXPECT_NE(std::find(m.begin(), m.end(), "Native methods registered"), m.end());
}

TEST(java_library, choice_of_the_vm) {
    home_data data;
    data.path = "/jdk";
    arg_data args;
    EXPECT_EQ(messages(stderr_of([&] { EXPECT_EQ(java_library(args, data), nullptr); })),
              std::vector<std::string>{"Cannot find any VM in Java Home /jdk"});
    data.jvms = {{std::nullopt, "/jdk/a.so"}, {"server", "/jdk/s1.so"}, {"server", "/jdk/s2.so"}};
    EXPECT_STREQ(java_library(args, data), "/jdk/a.so");
    args.name = "server";
    EXPECT_STREQ(java_library(args, data), "/jdk/s1.so");
    args.name = "null";
    EXPECT_EQ(messages(stderr_of([&] { EXPECT_EQ(java_library(args, data), nullptr); })),
              std::vector<std::string>{"Invalid JVM name specified null"});
}

} // namespace

namespace {

TEST(own_library, joins_the_class_path_unless_named) {
    const std::string jar = "/usr/share/java/vesk-daemon.jar";
    const std::string cp = "-Djava.class.path=";
    struct cp_case {
        std::vector<std::string> opts, expected;
    };
    const cp_case cases[] = {
        {{}, {cp + ".:" + jar}},
        {{"-Dx=1"}, {"-Dx=1", cp + ".:" + jar}},
        {{cp + "a.jar"}, {cp + "a.jar:" + jar}},
        {{cp + "a.jar", "-Dx=1", cp + "b"}, {cp + "a.jar", "-Dx=1", cp + "b:" + jar}},
        {{cp + "/opt/x/vesk-daemon.jar:app.jar"}, {cp + "/opt/x/vesk-daemon.jar:app.jar"}},
        {{cp + "app.jar:vesk-daemon.jar"}, {cp + "app.jar:vesk-daemon.jar"}},
        {{cp + "my-vesk-daemon.jar"}, {cp + "my-vesk-daemon.jar:" + jar}},
        {{cp}, {cp + ":" + jar}},
    };
    for (const cp_case &c : cases) {
        std::vector<std::string> opts = c.opts;
        bool changed = add_library(opts, jar);
        EXPECT_EQ(opts, c.expected);
        EXPECT_EQ(changed, opts != c.opts);
    }
}

} // namespace
