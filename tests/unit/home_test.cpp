/*
 * Builds small directory trees, runs home() on them and compares the path, configuration file, VM
 * list and log that come back. Each test lays out its files in a temp_dir and then calls locate,
 * which captures the messages of that one lookup. Two things outlive a call and have to be put
 * back: log_debug_flag, which locate resets, and JAVA_HOME, which its test unsets. The library
 * files are placeholders, since a lookup does not load them.
 */
#include "debug.h"
#include "home.h"

#include "capture.h"

#include <sys/stat.h>

namespace {

// The same build setting names the directory in the trees and in the expected paths, so the tests
// hold on more than one architecture.
const std::string arch = VESK_JAVA_ARCH;

// The data is empty when home() rejects the path, so a test has to assert it before looking
// inside; the log is filled either way.
struct found {
    std::optional<home_data> data;
    std::vector<std::string> log;
};

// A null path makes home() turn to JAVA_HOME. The lookup runs inside the capture, and its result
// leaves the lambda by reference, so data and messages belong to the same call.
found locate(const char *path, bool debug = false) {
    found f;
    log_debug_flag = debug;
    f.log = messages(stderr_of([&] { f.data = home(path); }));
    log_debug_flag = false;
    return f;
}

// A VM found by the default search has no name and shows up as "null" here; a test that must tell
// that from a real name looks at the field itself.
std::vector<std::string> names(const home_data &d) {
    std::vector<std::string> out;
    for (const home_jvm &j : d.jvms)
        out.push_back(j.name ? *j.name : "null");
    return out;
}

TEST(home, missing_path_or_file_is_not_a_home) {
    temp_dir t;
    std::string file = t.file("plain");
    // A plain file and an absent path end in the same three messages, because the question asked
    // is whether the path is a directory.
    for (std::string p : {file, (t.path / "missing").string()}) {
        found f = locate(p.c_str(), true);
        EXPECT_FALSE(f.data);
        EXPECT_EQ(f.log, (std::vector<std::string>{"Attempting to locate Java Home in " + p,
                                                   "Path " + p + " is not a directory",
                                                   "Cannot locate Java Home"}));
    }
}

TEST(home, java_home_from_the_environment_and_never_the_search_list) {
    temp_dir t;
    t.file("lib/server/libjvm.so");
    setenv("JAVA_HOME", t.path.c_str(), 1);
    found f = locate(nullptr);
    ASSERT_TRUE(f.data);
    EXPECT_EQ(f.data->path, t.path.string());
    setenv("JAVA_HOME", "", 1);
    EXPECT_FALSE(locate(nullptr).data) << "an empty JAVA_HOME is a path that fails";
    // The environment belongs to the process, so the variable is removed before another test can
    // pick it up.
    unsetenv("JAVA_HOME");
}

TEST(home, default_library_search_order) {
    temp_dir t;
    t.file("jre/lib/" + arch + "/client/libjvm.so");
    // Three libraries exist, and the one in classic wins over both client and lib/server. The
    // search stops at its first hit, hence a single VM.
    t.file("jre/lib/" + arch + "/classic/libjvm.so");
    t.file("lib/server/libjvm.so");
    found f = locate(t.path.c_str());
    ASSERT_TRUE(f.data);
    EXPECT_FALSE(f.data->cfgf);
    ASSERT_EQ(f.data->jvms.size(), 1u);
    EXPECT_FALSE(f.data->jvms[0].name);
    EXPECT_EQ(f.data->jvms[0].libr, (t.path / "jre/lib" / arch / "classic/libjvm.so").string());

    temp_dir modern;
    modern.file("lib/server/libjvm.so");
    found m = locate(modern.path.c_str());
    ASSERT_EQ(m.data->jvms.size(), 1u);
    EXPECT_EQ(m.data->jvms[0].libr, (modern.path / "lib/server/libjvm.so").string());

    temp_dir empty;
    found e = locate(empty.path.c_str());
    ASSERT_TRUE(e.data) << "a home without VM is still a home";
    EXPECT_TRUE(e.data->jvms.empty());
}

TEST(home, configuration_file_lines) {
    temp_dir t;
    t.file("jre/lib/" + arch + "/client/libjvm.so");
    t.file("lib/" + arch + "/server/libjvm.so");
    t.file("lib/zero/libjvm.so");
    // This file would give no usable VM, so reading it by mistake would show at once in the names.
    t.file("lib/jvm.cfg", "ignored because jre/lib/jvm.cfg comes first\n");
    t.file("jre/lib/jvm.cfg", "# comment\n"
                              "\n"
                              "  \t-- \t\n"
                              "   # indented comment\n"
                              "-client KNOWN\n"
                              "-missing KNOWN\n"
                              "server # the default\r\n"
                              "-zero\tKNOWN\n"
                              "-zero KNOWN\n"
                              "client ALIASED\n");
    found f = locate(t.path.c_str(), true);
    ASSERT_TRUE(f.data);
    EXPECT_EQ(*f.data->cfgf, (t.path / "jre/lib/jvm.cfg").string());
    // Only a space ends a name here: "-zero KNOWN" gives zero, while the tab in the line before
    // stays part of the name and no library matches. The leading dash is optional, the carriage
    // return and the trailing comment are dropped, and the repeated client is kept as a second
    // entry, which makes four.
    EXPECT_EQ(names(*f.data), (std::vector<std::string>{"client", "server", "zero", "client"}));
    EXPECT_EQ(f.data->jvms[1].libr, (t.path / "lib" / arch / "server/libjvm.so").string());
    EXPECT_EQ(f.data->jvms[2].libr, (t.path / "lib/zero/libjvm.so").string());
    auto has = [&](const std::string &m) {
        return std::find(f.log.begin(), f.log.end(), m) != f.log.end();
    };
    EXPECT_TRUE(has("Cannot locate library for VM missing (skipping)"));
    EXPECT_TRUE(has("Cannot locate library for VM zero\tKNOWN (skipping)"));
    EXPECT_TRUE(has("| Found JVMs:      4"));
}

TEST(home, configuration_file_that_cannot_be_read) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    temp_dir t;
    std::string cfg = t.file("lib/jvm.cfg", "server\n");
    t.file("lib/server/libjvm.so");
    chmod(cfg.c_str(), 0);
    found f = locate(t.path.c_str());
    ASSERT_TRUE(f.data);
    // An unreadable configuration file does not lead to the default search: lib/server/libjvm.so
    // exists, yet the list stays empty and the home is still returned.
    EXPECT_TRUE(f.data->jvms.empty());
    EXPECT_EQ(f.log, (std::vector<std::string>{"Cannot parse VM configuration file " + cfg}));
}

TEST(home, configuration_file_that_is_a_directory_is_not_one) {
    temp_dir t;
    std::filesystem::create_directories(t.path / "lib/jvm.cfg");
    t.file("lib/server/libjvm.so");
    found f = locate(t.path.c_str());
    ASSERT_TRUE(f.data);
    // With no regular file at that path the default search takes over, and its VM has no name.
    EXPECT_FALSE(f.data->cfgf);
    EXPECT_EQ(names(*f.data), std::vector<std::string>{"null"});
}

TEST(home, long_lines_binary_and_too_many_vms) {
    temp_dir t;
    std::string cfg = std::string(2500, '-') + "\n";
    // The explicit length of 9 keeps the zero byte and what follows it; built from the plain
    // literal, the string would end after "bin".
    cfg += std::string("bin\0ary\xff\n", 9);
    for (int i = 0; i < 300; ++i) {
        std::string n = "vm" + std::to_string(i);
        // An entry without a library is skipped, so each of the 300 names needs its file to count
        // towards the limit.
        t.file("lib/" + n + "/libjvm.so");
        cfg += "-" + n + " KNOWN\n";
    }
    // A name too long for the path buffers stops the reading; what was read stays.
    cfg += std::string(3000, 'n') + "\nvm0\n";
    std::string path = t.file("lib/jvm.cfg", cfg);
    found f = locate(t.path.c_str());
    ASSERT_TRUE(f.data);
    ASSERT_EQ(f.data->jvms.size(), home_max_jvms) << testing::PrintToString(f.log);
    // Finding vm254 at index 254 also shows that the dashes and the binary line added no entry,
    // since either would have shifted the names.
    EXPECT_EQ(*f.data->jvms[254].name, "vm254");
    ASSERT_EQ(f.log.size(), 2u);
    EXPECT_EQ(f.log[0].rfind("Can't replace name in VM library (", 0), 0u) << f.log[0];
    EXPECT_EQ(f.log[1], "Cannot parse VM configuration file " + path);
}

TEST(home, path_too_long_for_the_buffers) {
    temp_dir t;
    // A directory path of over 1000 characters, made in steps the kernel accepts.
    std::filesystem::path deep = t.path;
    while (deep.string().size() < 1015)
        deep /= std::string(100, 'd');
    std::filesystem::create_directories(deep);
    found f = locate(deep.c_str());
    EXPECT_FALSE(f.data);
    // The message gives the size needed: the path, the 16 characters of the suffix and the closing
    // zero byte. A path of 1015 characters would need 1032.
    size_t need = deep.string().size() + strlen("/jre/lib/jvm.cfg") + 1;
    EXPECT_EQ(f.log, (std::vector<std::string>{"Error replacing values for jvm.cfg (" +
                                                   std::to_string(need) + ")",
                                               "Cannot locate Java Home"}));
}

TEST(home, dump_of_a_default_library_home) {
    temp_dir t;
    t.file("lib/server/libjvm.so");
    found f = locate(t.path.c_str(), true);
    // The dump is the last thing logged, so its seven lines are taken from the end and the search
    // messages before it do not matter. Missing values are printed as "null".
    std::vector<std::string> tail(f.log.end() - 7, f.log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "+-- DUMPING JAVA HOME STRUCTURE ------------------------",
                        "| Java Home:       \"" + t.path.string() + "\"",
                        "| Java VM Config.: \"null\"",
                        "| Found JVMs:      1",
                        "| JVM Name:        \"null\"",
                        "|                  \"" + (t.path / "lib/server/libjvm.so").string() + "\"",
                        "+-------------------------------------------------------",
                    }));
}

TEST(home, a_placeholder_in_the_home_path_is_text) {
    temp_dir t;
    // "-home /opt/jdk$VM_NAME" must not lead to /opt/jdkserver.
    t.file("jdk$VM_NAME/lib/jvm.cfg", "-server KNOWN\n");
    t.file("jdk$VM_NAME/lib/server/libjvm.so");
    // This decoy gives a wrong substitution a real library to find, so the mistake would show as a
    // wrong path and not just as a missing VM.
    t.file("jdkserver/lib/server/libjvm.so");
    std::string home_path = (t.path / "jdk$VM_NAME").string();
    found f = locate(home_path.c_str());
    ASSERT_TRUE(f.data);
    ASSERT_EQ(f.data->jvms.size(), 1u);
    EXPECT_EQ(f.data->jvms[0].libr, home_path + "/lib/server/libjvm.so");
}

// A 32-bit build needs large-file support for this stat (the size does not
// fit 32 bits), or the library is not found at all.
TEST(home, a_library_larger_than_4_gib) {
    temp_dir t;
    std::string lib = t.file("lib/server/libjvm.so");
    // 5ULL << 30 is 5368709120 bytes, above the 4294967296 that 32 bits can count. The file gets
    // its length without its blocks, so the test needs little disk space.
    std::filesystem::resize_file(lib, 5ULL << 30); // sparse
    found f = locate(t.path.c_str());
    ASSERT_TRUE(f.data);
    ASSERT_EQ(f.data->jvms.size(), 1u);
    EXPECT_EQ(f.data->jvms[0].libr, lib);
}

} // namespace
