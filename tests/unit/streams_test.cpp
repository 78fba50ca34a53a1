#include "debug.h"
#include "streams.h"

#include "capture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

// Under user-mode emulation with a sysroot (qemu-ppc -L), every absolute
// path the program opens is looked up in the sysroot first, "/" included,
// so a walk from "/" walks the sysroot: only relative paths are walked
// there.
#ifdef VESK_TEST_EMULATED
constexpr bool emulated = true;
#else
constexpr bool emulated = false;
#endif

struct redirect_options {
    bool debug = false;
    int calls = 2; // the second as before a new child: files are opened again
    uid_t service = geteuid();
};

// Runs set_output in a process of its own, in a private directory whose
// files "orig.out" and "orig.err" stand for the inherited streams; then
// writes "O" to standard output and "E" to standard error.
forked_result redirect(const temp_dir &t, const std::string &out, const std::string &err,
                       redirect_options o = {}) {
    return run_forked([&] {
        if (chdir(t.path.c_str()) != 0) return 10;
        int fo = open("orig.out", O_WRONLY | O_CREAT | O_APPEND, 0600);
        int fe = open("orig.err", O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fo < 0 || fe < 0 || dup2(fo, 1) < 0 || dup2(fe, 2) < 0) return 11;
        log_debug_flag = o.debug;
        tighten_umask();
        for (int i = 0; i < o.calls; ++i)
            if (!set_output(out, err, o.service)) return 20;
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
        // Names of the inherited streams copy them as they were at the
        // first call, whatever the streams became since.
        {"/dev/stdout", "/dev/stderr", {{"orig.out", "O"}, {"orig.err", "E"}}},
        {"/dev/stderr", "/dev/stdout", {{"orig.out", "E"}, {"orig.err", "O"}}},
        {"/proc/self/fd/2", "a.err", {{"orig.err", "O"}, {"a.err", "E"}, {"orig.out", ""}}},
        {"a.out", "/dev/fd/1", {{"orig.out", "E"}, {"a.out", "O"}, {"orig.err", ""}}},
        {"/dev/fd/2", "&1", {{"orig.err", "OE"}, {"orig.out", ""}}},
        {"&2", "/dev/stdout", {{"orig.out", "OE"}, {"orig.err", ""}}},
    };
    for (const form_case &c : cases) {
        if (emulated && (c.out == "/dev/null" || (c.out == "&2" && c.err == "&1"))) continue;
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
    ASSERT_EQ(redirect(t, "a.out", "/dev/null", {.debug = true}).status, 0);
    EXPECT_EQ(text_of(t, "a.out"), "(none)");
    EXPECT_EQ(text_of(t, "orig.out"), "O");
    EXPECT_NE(text_of(t, "orig.err").find("E"), std::string::npos);
}

TEST(streams, a_path_that_cannot_be_opened_keeps_the_stream) {
    temp_dir t;
    ASSERT_EQ(redirect(t, "missing/a.out", "a.err", {.calls = 1}).status, 0);
    EXPECT_EQ(text_of(t, "orig.out"), "O");
    EXPECT_EQ(text_of(t, "a.err"), "E");
    EXPECT_EQ(text_of(t, "orig.err"), "Unable to redirect to missing/a.out\n");
}

// A layout of paths that other users shaped, or might have, for a root
// launcher; each refusal names what the path is.
TEST(streams, paths_others_may_have_shaped_are_refused_before_anything_is_written) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to face other users";
    const uid_t other = 65534; // nobody: another user than root
    temp_dir t;
    ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
    auto dir = [&](const std::string &name, mode_t mode, uid_t owner = 0) {
        std::filesystem::path p = t.path / name;
        std::filesystem::create_directory(p);
        EXPECT_EQ(chmod(p.c_str(), mode), 0);
        EXPECT_EQ(chown(p.c_str(), owner, 0), 0);
        return p.string();
    };
    auto symlink_of = [&](const std::string &target, const std::string &name, uid_t owner = 0) {
        std::string p = (t.path / name).string();
        EXPECT_EQ(symlink(target.c_str(), p.c_str()), 0);
        EXPECT_EQ(lchown(p.c_str(), owner, 0), 0);
    };
    std::string secret = dir("secret", 0700);
    std::string precious = t.file("secret/precious", "untouched\n");
    std::string shared = dir("shared", 01777);
    dir("open", 0777);
    dir("group", 0775);
    dir("fixed", 0755);
    // The service user's directory, with a root-only one in it, which it
    // then renamed away and replaced by a link to root's own directory.
    std::string app = dir("app", 0755, other);
    dir("app/logs.old", 0700);
    symlink_of("../secret", "app/logs", other);
    symlink_of("../secret/precious", "shared/link.err", other);
    symlink_of("../secret/new.err", "fixed/admin.err"); // root's own links are followed
    symlink_of("../open/via.err", "fixed/via.err");     // but not into a directory others write
    symlink_of("loop.b", "fixed/loop.a");
    symlink_of("loop.a", "fixed/loop.b");
    std::string theirs = t.file("shared/theirs.err");
    ASSERT_EQ(chown(theirs.c_str(), other, 0), 0);
    std::string two = t.file("fixed/two.err");
    ASSERT_EQ(link(two.c_str(), (t.path / "fixed/two.link").c_str()), 0);
    std::string their_fifo = (t.path / "shared/fifo.err").string();
    ASSERT_EQ(mkfifo(their_fifo.c_str(), 0600), 0);
    ASSERT_EQ(chown(their_fifo.c_str(), other, 0), 0);
    int reader = open(their_fifo.c_str(), O_RDONLY | O_NONBLOCK); // someone reads it
    ASSERT_GE(reader, 0);
    std::string lonely = (t.path / "fixed/lonely.fifo").string();
    ASSERT_EQ(mkfifo(lonely.c_str(), 0600), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string sock_path = (t.path / "fixed/sock").string();
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, sock_path.c_str(), sock_path.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    struct path_case {
        std::string path;   // from the directory of the test
        std::string reason; // "" when it is written to
        uid_t service = 0;
    };
    const std::string dir_of = "users other than root may write to the directory ";
    const path_case cases[] = {
        {"app/logs/new.err", dir_of + "app"},
        {"open/a.err", dir_of + "open"},
        {"group/a.err", dir_of + "group"},
        {"shared/link.err", "shared/link.err is a symbolic link of uid 65534"},
        {"fixed/via.err", dir_of + "open"},
        {"fixed/loop.a", "too many symbolic links"},
        {"shared/theirs.err", "a file of uid 65534"},
        {"shared/fifo.err", "a FIFO of uid 65534"},
        {"fixed/two.err", "a file with 2 links"},
        {"fixed/lonely.fifo", "a FIFO that nobody reads"},
        {"fixed/sock", "a UNIX socket"},
        {"fixed", "a directory"},
        {"fixed/", "a directory"},
        {"fixed/admin.err", ""},
        {"shared/new.err", ""},           // created anew, by root, in a sticky directory
        {"shared/theirs.err", "", other}, // the service's own file
        {"shared/fifo.err", "", other},
        {"fixed/../fixed/./plain.err", ""},
        // Absolute paths, whose messages name the directories from "/".
        {t.path.string() + "/open/b.err", dir_of + t.path.string() + "/open"},
        {"/dev/null", ""},
    };
    for (const path_case &c : cases) {
        if (emulated && c.path[0] == '/') continue;
        forked_result r = redirect(t, "a.out", c.path, {.calls = 1, .service = c.service});
        std::string err = text_of(t, "orig.err");
        if (c.reason.empty()) {
            EXPECT_EQ(r.status, 0) << c.path << ": " << err;
            EXPECT_EQ(err, "") << c.path;
        } else {
            EXPECT_EQ(r.status, 20) << c.path;
            EXPECT_EQ(messages(err),
                      std::vector<std::string>{"Refusing to write to " + c.path + ": " + c.reason})
                << c.path;
        }
        std::filesystem::remove(t.path / "orig.err");
    }
    close(reader);
    close(sock);
    EXPECT_EQ(read_file(precious), "untouched\n");
    EXPECT_EQ(text_of(t, "secret/new.err"), "E");
    EXPECT_EQ(text_of(t, "app/logs.old/new.err"), "(none)");
    struct stat st;
    ASSERT_EQ(stat((t.path / "shared/new.err").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
