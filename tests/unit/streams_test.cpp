#include "debug.h"
#include "streams.h"

#include "capture.h"

#include <sys/stat.h>

namespace {

// Runs set_output in a process of its own, in a private directory whose
// files "orig.out" and "orig.err" stand for the inherited streams; then
// writes "O" to standard output and "E" to standard error.
forked_result redirect(const temp_dir &t, const std::string &out, const std::string &err,
                       bool debug = false) {
    return run_forked([&] {
        if (chdir(t.path.c_str()) != 0) return 10;
        int o = open("orig.out", O_WRONLY | O_CREAT | O_APPEND, 0600);
        int e = open("orig.err", O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) return 11;
        log_debug_flag = debug;
        tighten_umask();
        if (!set_output(out, err)) return 20;
        fputs("O", stdout);
        fflush(stdout);
        fputs("E", stderr);
        fflush(stderr);
        return 0;
    });
}

std::string text_of(const temp_dir &t, const std::string &name) {
    std::string path = (t.path / name).string();
    return access(path.c_str(), F_OK) == 0 ? read_file(path) : "(none)";
}

TEST(streams, the_forms_of_outfile_and_errfile) {
    struct form_case {
        std::string out, err;
        // What the named files hold afterwards.
        std::vector<std::pair<std::string, std::string>> files;
    };
    const form_case cases[] = {
        {"a.out", "a.err", {{"a.out", "O"}, {"a.err", "E"}, {"orig.out", ""}, {"orig.err", ""}}},
        {"a.out", "&1", {{"a.out", "OE"}, {"&1", "(none)"}}},
        {"&2", "a.err", {{"a.err", "OE"}, {"&2", "(none)"}}},
        {"&2", "&1", {{"orig.out", ""}, {"orig.err", ""}, {"&1", "(none)"}, {"&2", "(none)"}}},
        // The other stream's name only where it stands for it: a path here.
        {"&1", "&2", {{"&1", "O"}, {"&2", "E"}}},
        {"/dev/null", "/dev/null", {{"orig.out", ""}, {"orig.err", ""}}},
    };
    for (const form_case &c : cases) {
        temp_dir t;
        forked_result r = redirect(t, c.out, c.err);
        EXPECT_EQ(r.status, 0) << c.out << " " << c.err;
        for (const auto &[name, content] : c.files)
            EXPECT_EQ(text_of(t, name), content) << c.out << " " << c.err << ": " << name;
    }
}

TEST(streams, files_are_appended_to_and_created_0600) {
    temp_dir t;
    t.file("old.out", "before.");
    ASSERT_EQ(redirect(t, "old.out", "new.err").status, 0);
    EXPECT_EQ(text_of(t, "old.out"), "before.O");
    struct stat st;
    ASSERT_EQ(stat((t.path / "new.err").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(streams, debug_without_an_error_file_keeps_both_streams) {
    temp_dir t;
    ASSERT_EQ(redirect(t, "a.out", "/dev/null", true).status, 0);
    EXPECT_EQ(text_of(t, "a.out"), "(none)");
    EXPECT_EQ(text_of(t, "orig.out"), "O");
    EXPECT_NE(text_of(t, "orig.err").find("E"), std::string::npos);
}

TEST(streams, a_path_that_cannot_be_opened_keeps_the_stream) {
    temp_dir t;
    ASSERT_EQ(redirect(t, "missing/a.out", "a.err").status, 0);
    EXPECT_EQ(text_of(t, "orig.out"), "O");
    EXPECT_EQ(text_of(t, "a.err"), "E");
    EXPECT_EQ(text_of(t, "orig.err"), "Unable to redirect to missing/a.out\n");
}

// Paths that a less privileged user could plant for a root launcher.
TEST(streams, hostile_paths_are_refused_before_anything_is_written) {
    if (geteuid() != 0) GTEST_SKIP() << "the link rule is root's";
    temp_dir t; // made by root, but opened to everyone, like a service's log directory
    ASSERT_EQ(chmod(t.path.c_str(), 01777), 0);
    std::string precious = t.file("precious", "untouched\n");
    ASSERT_EQ(symlink(precious.c_str(), (t.path / "link.err").c_str()), 0);
    ASSERT_EQ(mkfifo((t.path / "fifo.err").c_str(), 0600), 0);
    std::filesystem::create_directory(t.path / "dir.err");
    struct hostile_case {
        std::string path, reason;
    };
    const hostile_case cases[] = {
        {"link.err", "a symbolic link in a directory others can write"},
        {"fifo.err", "a FIFO that nobody reads"},
        {"dir.err", "(none)"}, // the open fails: only "Unable to redirect"
    };
    for (const hostile_case &c : cases) {
        forked_result r = redirect(t, "a.out", (t.path / c.path).string());
        std::string err = text_of(t, "orig.err");
        if (c.reason == "(none)") {
            EXPECT_EQ(r.status, 0) << c.path;
            EXPECT_NE(err.find("Unable to redirect to"), std::string::npos) << err;
        } else {
            EXPECT_EQ(r.status, 20) << c.path;
            EXPECT_NE(
                err.find("Refusing to write to " + (t.path / c.path).string() + ": " + c.reason),
                std::string::npos)
                << err;
        }
        std::filesystem::remove(t.path / "orig.err");
    }
    EXPECT_EQ(read_file(precious), "untouched\n");

    // In a directory only root can write, an administrator's link works.
    temp_dir safe;
    ASSERT_EQ(chmod(safe.path.c_str(), 0755), 0);
    std::string target = safe.file("target");
    ASSERT_EQ(symlink(target.c_str(), (safe.path / "svc.err").c_str()), 0);
    EXPECT_EQ(redirect(safe, "a.out", (safe.path / "svc.err").string()).status, 0);
    EXPECT_EQ(read_file(target), "E");
}

} // namespace
