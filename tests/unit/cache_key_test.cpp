#include "cache_key.h"
#include "monotonic.h"
#include "signals.h"

#include "capture.h"

#include <csignal>
#include <cstdint>
#include <dirent.h>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// ---------------------------------------------------------------------------
// Tiny jars, written byte by byte: stored entries, no compression.

uint32_t crc32_of(std::string_view data) {
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put16(std::string &out, unsigned v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string &out, uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

struct zip_entry {
    std::string name, data;
};

// A zip of `entries`, stored; `prefix` bytes before it with the offsets
// left as they were (as a launcher script put in front of a jar leaves
// them).
std::string zip_of(const std::vector<zip_entry> &entries, const std::string &prefix = "") {
    std::string body, directory;
    for (const zip_entry &e : entries) {
        const uint32_t offset = static_cast<uint32_t>(body.size());
        const uint32_t crc = crc32_of(e.data);
        const auto size = static_cast<uint32_t>(e.data.size());
        put32(body, 0x04034b50);
        for (unsigned v : {10u, 0u, 0u, 0u, 0x21u})
            put16(body, v); // version, flags, method, time, date
        put32(body, crc);
        put32(body, size);
        put32(body, size);
        put16(body, static_cast<unsigned>(e.name.size()));
        put16(body, 0);
        body += e.name + e.data;
        put32(directory, 0x02014b50);
        for (unsigned v : {0x031eu, 10u, 0u, 0u, 0u, 0x21u})
            put16(directory, v); // made by, version, flags, method, time, date
        put32(directory, crc);
        put32(directory, size);
        put32(directory, size);
        put16(directory, static_cast<unsigned>(e.name.size()));
        for (unsigned v : {0u, 0u, 0u, 0u})
            put16(directory, v); // extra, comment, disk, internal attributes
        put32(directory, 0);     // external attributes
        put32(directory, offset);
        directory += e.name;
    }
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<unsigned>(entries.size()));
    put16(end, static_cast<unsigned>(entries.size()));
    put32(end, static_cast<uint32_t>(directory.size()));
    put32(end, static_cast<uint32_t>(body.size()));
    put16(end, 0);
    return prefix + body + directory + end;
}

std::string manifest(const std::string &class_path) {
    std::string m = "Manifest-Version: 1.0\r\n";
    if (!class_path.empty()) m += "Class-Path: " + class_path + "\r\n";
    return m + "\r\n";
}

// A jar whose manifest names `class_path`, with a class file of `payload`.
std::string jar_bytes(const std::string &class_path, const std::string &payload = "v1",
                      const std::string &prefix = "") {
    return zip_of({{"META-INF/MANIFEST.MF", manifest(class_path)}, {"p/C.class", payload}}, prefix);
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Rewrites `path` in place (the same inode, the same size), with its mtime
// moved by `mtime_step` seconds (0: left as it was, so that only the change
// time tells).
void rewrite_in_place(const std::string &path, const std::string &bytes, int mtime_step) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(static_cast<off_t>(bytes.size()), st.st_size);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += mtime_step;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Puts a copy of `path` in its place by rename: a new inode, the same bytes
// and mtime.
void replace_by_rename(const std::string &path) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const std::string copy = path + ".new";
    write_file(copy, read_file(path));
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
    ASSERT_EQ(rename(copy.c_str(), path.c_str()), 0);
}

// A Java home of files only: the key looks at them, no VM is run.
key_source source_in(const temp_dir &d, const std::string &class_path,
                     std::vector<std::string> words = {}) {
    key_source s;
    const std::string jdk = (d.path / "jdk").string();
    d.file("jdk/release", "JAVA_VERSION=\"17.0.1\"\n");
    s.libraries = {d.file("jdk/lib/server/libjvm.so", "not a library")};
    s.jdk = jdk;
    s.loader = d.file("vesk-daemon.jar", "loader");
    words.push_back("-Djava.class.path=" + class_path);
    s.words = std::move(words);
    s.clas = "p.Main";
    s.uid = getuid();
    return s;
}

std::string at(const temp_dir &d, const std::string &rel) {
    return (d.path / rel).string();
}

// Spellings of one file's name (`count` of them, all different strings):
// "./" and ".//" in every order before it.
std::vector<std::string> spellings(const std::string &name, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string s;
        for (int bit = 0; bit < 13; ++bit)
            s += (i >> bit & 1) ? ".//" : "./";
        out.push_back(s + name);
    }
    return out;
}

std::string joined(const std::vector<std::string> &words) {
    std::string out;
    for (const std::string &w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

long long far_deadline() {
    return now_ms() + 60000;
}

enum class outcome {
    same,       // both situations give one key
    different,  // the change gives another key
    refused,    // the first situation gives no key, for `refusal`
    consistent, // both refused for the jar's manifest, or two different keys
};

struct key_case {
    const char *name;
    std::function<key_source(const temp_dir &)> before;
    std::function<void(const temp_dir &, key_source &)> change;
    outcome expect;
    std::function<std::string(const temp_dir &)> refusal = nullptr;
};

void nothing(const temp_dir &, key_source &) {}

const key_case key_cases[] = {
    {"an unrelated file beside the jar",
     [](const temp_dir &d) {
         write_file(at(d, "app.jar"), jar_bytes(""));
         return source_in(d, at(d, "app.jar"));
     },
     [](const temp_dir &d, key_source &) { d.file("notes.txt", "x"); }, outcome::same},
    {"a jar rewritten in place, same size, new mtime",
     [](const temp_dir &d) {
         write_file(at(d, "app.jar"), jar_bytes("", "v1"));
         return source_in(d, at(d, "app.jar"));
     },
     [](const temp_dir &d, key_source &) {
         rewrite_in_place(at(d, "app.jar"), jar_bytes("", "v2"), 1);
     },
     outcome::different},
    {"a jar rewritten in place, same size, old mtime",
     [](const temp_dir &d) {
         write_file(at(d, "app.jar"), jar_bytes("", "v1"));
         return source_in(d, at(d, "app.jar"));
     },
     [](const temp_dir &d, key_source &) {
         rewrite_in_place(at(d, "app.jar"), jar_bytes("", "v2"), 0);
     },
     outcome::different},
    {"a jar replaced by rename, same bytes and mtime",
     [](const temp_dir &d) {
         write_file(at(d, "app.jar"), jar_bytes(""));
         return source_in(d, at(d, "app.jar"));
     },
     [](const temp_dir &d, key_source &) { replace_by_rename(at(d, "app.jar")); },
     outcome::different},
    {"a jar named by a manifest's Class-Path rewritten",
     [](const temp_dir &d) {
         write_file(at(d, "app.jar"), jar_bytes("lib/dep.jar"));
         d.file("lib/dep.jar", jar_bytes("", "v1"));
         return source_in(d, at(d, "app.jar"));
     },
     [](const temp_dir &d, key_source &) {
         rewrite_in_place(at(d, "lib/dep.jar"), jar_bytes("", "v2"), 0);
     },
     outcome::different},
    {"dir/* with a jar added",
     [](const temp_dir &d) {
         d.file("lib/a.jar", jar_bytes(""));
         return source_in(d, at(d, "lib") + "/*");
     },
     [](const temp_dir &d, key_source &) { d.file("lib/b.jar", jar_bytes("")); },
     outcome::different},
    {"dir/*, the same jars",
     [](const temp_dir &d) {
         d.file("lib/a.jar", jar_bytes(""));
         d.file("lib/b.jar", jar_bytes(""));
         return source_in(d, at(d, "lib") + "/*");
     },
     nothing, outcome::same},
    {"a Class-Path cycle, a to b to a",
     [](const temp_dir &d) {
         write_file(at(d, "a.jar"), jar_bytes("b.jar"));
         write_file(at(d, "b.jar"), jar_bytes("./a.jar", "v1"));
         return source_in(d, at(d, "a.jar"));
     },
     nothing, outcome::same},
    {"a Class-Path cycle, its second jar rewritten",
     [](const temp_dir &d) {
         write_file(at(d, "a.jar"), jar_bytes("b.jar"));
         write_file(at(d, "b.jar"), jar_bytes("./a.jar", "v1"));
         return source_in(d, at(d, "a.jar"));
     },
     [](const temp_dir &d, key_source &) {
         rewrite_in_place(at(d, "b.jar"), jar_bytes("./a.jar", "v2"), 0);
     },
     outcome::different},
    {"a jar naming itself",
     [](const temp_dir &d) {
         write_file(at(d, "p.jar"), jar_bytes("./p.jar p.jar"));
         return source_in(d, at(d, "p.jar"));
     },
     nothing, outcome::same},
    {"one jar named twice, once through a link",
     [](const temp_dir &d) {
         write_file(at(d, "lib.jar"), jar_bytes(""));
         EXPECT_EQ(symlink("lib.jar", at(d, "link.jar").c_str()), 0);
         write_file(at(d, "app.jar"), jar_bytes("lib.jar link.jar lib.jar"));
         return source_in(d, at(d, "app.jar") + ":" + at(d, "lib.jar"));
     },
     nothing, outcome::same},
    {"a FIFO named by a Class-Path",
     [](const temp_dir &d) {
         EXPECT_EQ(mkfifo(at(d, "pipe").c_str(), 0600), 0);
         write_file(at(d, "app.jar"), jar_bytes("pipe /dev/null"));
         return source_in(d, at(d, "app.jar"));
     },
     nothing, outcome::same},
    {"--patch-module",
     [](const temp_dir &d) {
         write_file(at(d, "app.jar"), jar_bytes(""));
         return source_in(d, at(d, "app.jar"), {"--patch-module=java.base=" + at(d, "patch")});
     },
     nothing, outcome::refused,
     [](const temp_dir &) {
         return "Cannot keep a class-data archive with --patch-module: running without one";
     }},
    {"-XX:SharedArchiveFile",
     [](const temp_dir &d) {
         write_file(at(d, "app.jar"), jar_bytes(""));
         return source_in(d, at(d, "app.jar"), {"-XX:SharedArchiveFile=" + at(d, "own.jsa")});
     },
     nothing, outcome::refused,
     [](const temp_dir &) {
         return "Cannot keep a class-data archive with -XX:SharedArchiveFile: running without one";
     }},
    {"a directory on the class path",
     [](const temp_dir &d) {
         d.file("classes/p/C.class", "x");
         write_file(at(d, "app.jar"), jar_bytes(""));
         return source_in(d, at(d, "app.jar") + ":" + at(d, "classes"));
     },
     nothing, outcome::refused,
     [](const temp_dir &d) {
         return "Cannot keep a class-data archive with the directory " + at(d, "classes") +
                " on the class path: running without one";
     }},
    {"a directory named by a Class-Path",
     [](const temp_dir &d) {
         d.file("classes/p/C.class", "x");
         write_file(at(d, "app.jar"), jar_bytes("classes"));
         return source_in(d, at(d, "app.jar"));
     },
     nothing, outcome::refused,
     [](const temp_dir &d) {
         return "Cannot keep a class-data archive with the directory " + at(d, "classes") +
                " on the class path: running without one";
     }},
    {"a jar that is no zip",
     [](const temp_dir &d) {
         write_file(at(d, "app.jar"), "not a zip at all, but long enough to be looked at");
         return source_in(d, at(d, "app.jar"));
     },
     nothing, outcome::refused,
     [](const temp_dir &d) {
         return "Cannot read the manifest of " + at(d, "app.jar") +
                " for a class-data archive: running without one";
     }},
    // Bytes before the zip (a launcher script put in front of a jar, its
    // offsets left as they were). The reader of today cannot read such a
    // jar and the key is refused; a reader that takes the prefix into
    // account makes it a key like any other, which must follow the
    // Class-Path. Either way the same for both situations.
    {"a jar with bytes before the zip",
     [](const temp_dir &d) {
         write_file(at(d, "app.jar"), jar_bytes("dep.jar", "v1", "#!/bin/sh\nexec java -jar $0\n"));
         write_file(at(d, "dep.jar"), jar_bytes("", "v1"));
         return source_in(d, at(d, "app.jar"));
     },
     [](const temp_dir &d, key_source &) {
         rewrite_in_place(at(d, "dep.jar"), jar_bytes("", "v2"), 0);
     },
     outcome::consistent},
    {"an option added",
     [](const temp_dir &d) {
         write_file(at(d, "app.jar"), jar_bytes(""));
         return source_in(d, at(d, "app.jar"));
     },
     [](const temp_dir &, key_source &s) { s.words.insert(s.words.begin(), "-Xmx64m"); },
     outcome::different},
    {"another service user",
     [](const temp_dir &d) {
         write_file(at(d, "app.jar"), jar_bytes(""));
         return source_in(d, at(d, "app.jar"));
     },
     [](const temp_dir &, key_source &s) { s.uid += 1; }, outcome::same},
    {"a VM library replaced",
     [](const temp_dir &d) {
         write_file(at(d, "app.jar"), jar_bytes(""));
         return source_in(d, at(d, "app.jar"));
     },
     [](const temp_dir &, key_source &s) { replace_by_rename(s.libraries[0]); },
     outcome::different},
};

} // namespace

// First in this file: ctest runs each test in a process of its own, where
// nothing has loaded the library before. The controller never maps it,
// only its helper does.
TEST(cache_key, the_library_is_mapped_in_the_helper_only) {
    if (read_file("/proc/self/maps").find("libnettle") != std::string::npos)
        GTEST_SKIP() << "an earlier test of this process loaded the library";
    temp_dir d;
    write_file(at(d, "app.jar"), jar_bytes(""));
    const cache_key k = cache_key_as_user(source_in(d, at(d, "app.jar")), "s", false, 0, 0, 10000);
#ifdef VESK_TEST_EMULATED
    if (k.key.empty()) GTEST_SKIP() << "no libnettle.so.8 for the emulated processor";
#endif
    EXPECT_EQ(k.refusal, "");
    EXPECT_EQ(k.key.size(), 64u);
    EXPECT_EQ(read_file("/proc/self/maps").find("libnettle"), std::string::npos);
}

// Each case: two situations, the key text of each read in this process.
// (The user is not in the text: the helper adds it to what it hashes.)
TEST(cache_key, the_key_follows_what_the_vm_reads) {
    for (const key_case &c : key_cases) {
        SCOPED_TRACE(c.name);
        temp_dir d;
        key_source src = c.before(d);
        const key_text first = cache_key_text(src, far_deadline());
        if (c.expect == outcome::refused) {
            EXPECT_EQ(first.text, "");
            EXPECT_EQ(first.refusal, c.refusal(d));
            EXPECT_FALSE(first.late);
            continue;
        }
        // Stable: read again, the same text.
        const key_text again = cache_key_text(src, far_deadline());
        EXPECT_EQ(again.text, first.text);
        EXPECT_EQ(again.refusal, first.refusal);
        c.change(d, src);
        const key_text second = cache_key_text(src, far_deadline());
        if (c.expect == outcome::consistent) {
            const std::string unread = "Cannot read the manifest of " + at(d, "app.jar") +
                                       " for a class-data archive: running without one";
            if (!first.refusal.empty()) {
                EXPECT_EQ(first.refusal, unread);
                EXPECT_EQ(second.refusal, unread);
            } else {
                EXPECT_EQ(second.refusal, "");
                EXPECT_NE(first.text, second.text);
            }
            continue;
        }
        ASSERT_EQ(first.refusal, "");
        ASSERT_EQ(second.refusal, "");
        ASSERT_NE(first.text, "");
        // A cycle ends where it closes, not where a path grows too long.
        EXPECT_LT(std::count(first.text.begin(), first.text.end(), '\n'), 30) << first.text;
        if (c.expect == outcome::same)
            EXPECT_EQ(first.text, second.text);
        else
            EXPECT_NE(first.text, second.text);
    }
}

// What the key names but never opens: a FIFO and a device are in the text
// with their types.
TEST(cache_key, what_is_no_file_is_named_by_its_type) {
    temp_dir d;
    ASSERT_EQ(mkfifo(at(d, "pipe").c_str(), 0600), 0);
    write_file(at(d, "app.jar"), jar_bytes("pipe /dev/null absent.jar"));
    const key_text k = cache_key_text(source_in(d, at(d, "app.jar")), far_deadline());
    ASSERT_EQ(k.refusal, "");
    EXPECT_NE(k.text.find("\n" + at(d, "pipe") + " fifo "), std::string::npos) << k.text;
    EXPECT_NE(k.text.find("\n/dev/null character-device "), std::string::npos) << k.text;
    EXPECT_NE(k.text.find("\n" + at(d, "absent.jar") + " absent\n"), std::string::npos) << k.text;
}

// A writer blocked in its open of a FIFO that a Class-Path names stays
// blocked: the key never opens the FIFO for reading (which would let the
// writer on). Also as root's helper.
TEST(cache_key, a_fifo_is_never_opened) {
#ifdef VESK_TEST_EMULATED
    GTEST_SKIP() << "the emulator's system call numbers are the host's";
#endif
    temp_dir d;
    const std::string fifo = at(d, "pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    write_file(at(d, "app.jar"), jar_bytes("pipe"));
    int opened[2];
    ASSERT_EQ(pipe2(opened, O_CLOEXEC), 0);
    fflush(nullptr);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        (void)write(opened[1], fd >= 0 ? "o" : "f", 1);
        _exit(0);
    }
    close(opened[1]);
    // Blocked in its open: /proc shows the system call it sleeps in.
    const std::string syscall_file = "/proc/" + std::to_string(writer) + "/syscall";
    const std::string in_open = std::to_string(SYS_openat) + " ";
    EXPECT_TRUE(wait_until_true([&] { return read_file(syscall_file).starts_with(in_open); }));
    const key_source src = source_in(d, at(d, "app.jar"));
    const key_text k = cache_key_text(src, far_deadline());
    EXPECT_EQ(k.refusal, "");
    const cache_key helper = cache_key_as_user(src, "service", false, 0, 0, 10000);
    EXPECT_EQ(helper.refusal, "");
    EXPECT_EQ(helper.key.size(), 64u);
    // Had the FIFO been opened, the writer would be on its way: given time,
    // it says so.
    struct pollfd p = {opened[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "the writer was let on";
    EXPECT_TRUE(read_file(syscall_file).starts_with(in_open));
    kill(writer, SIGKILL);
    int status;
    waitpid(writer, &status, 0);
    close(opened[0]);
}

// One jar reached by 4000 names is read once: its 16 MiB central
// directory would otherwise cost seconds (it cost root half a minute at
// 64 MiB).
TEST(cache_key, a_jar_reached_by_many_names_is_read_once) {
    temp_dir d;
    std::vector<zip_entry> entries;
    for (int i = 0; i < 2000; ++i)
        entries.push_back({"filler/" + std::to_string(i) + std::string(8300, 'x'), ""});
    entries.push_back({"META-INF/MANIFEST.MF", manifest("")});
    write_file(at(d, "big.jar"), zip_of(entries));
    write_file(at(d, "app.jar"), jar_bytes(joined(spellings("big.jar", 4000))));
    const long long start = now_ms();
    const key_text k = cache_key_text(source_in(d, at(d, "app.jar")), now_ms() + 1500);
    const long long took = now_ms() - start;
    // Read once, and refused at the 65th name that reaches it again: a
    // training VM would open it for each.
    EXPECT_FALSE(k.late);
    EXPECT_TRUE(k.refusal.starts_with("Cannot keep a class-data archive with a class path that "
                                      "reaches one file more than 64 times ("))
        << k.refusal;
    std::printf("refused 4000 names of a jar with a 16 MiB central directory in %lld ms\n", took);
    // A few names of one file, as links and cycles make them, are keyed.
    write_file(at(d, "app.jar"), jar_bytes(joined(spellings("big.jar", 64))));
    const key_text few = cache_key_text(source_in(d, at(d, "app.jar")), far_deadline());
    EXPECT_EQ(few.refusal, "");
}

TEST(cache_key, refuses_a_class_path_too_long_and_a_deadline_passed) {
    temp_dir d;
    // Names of a file that is not there: none is read, each counts.
    write_file(at(d, "app.jar"), jar_bytes(joined(spellings("absent.jar", 4200))));
    const key_source src = source_in(d, at(d, "app.jar"));
    key_text k = cache_key_text(src, far_deadline());
    EXPECT_EQ(k.text, "");
    EXPECT_EQ(k.refusal, "Cannot key a class-data archive for a class path of more than 4096 jars: "
                         "running without one");
    EXPECT_FALSE(k.late);
    k = cache_key_text(src, now_ms() - 1);
    EXPECT_EQ(k.text, "");
    EXPECT_EQ(k.refusal, "Cannot key a class-data archive within 0 ms: running without one");
    EXPECT_TRUE(k.late);
}

TEST(cache_key, sha256_of_known_texts) {
    std::optional<std::string> empty = sha256_hex("");
#ifdef VESK_TEST_EMULATED
    if (!empty) GTEST_SKIP() << "no libnettle.so.8 for the emulated processor";
#endif
    EXPECT_EQ(empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(std::string(1000, 'a')),
              "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

// The helper, as the controller's own user: the hash of the text read in
// this process with the user, and the service's name; the helper reaped.
TEST(cache_key, the_helper_hashes_the_text_and_the_user) {
    if (!sha256_hex("")) GTEST_SKIP() << "no libnettle.so.8";
    temp_dir d;
    write_file(at(d, "app.jar"), jar_bytes(""));
    key_source src = source_in(d, at(d, "app.jar"));
    src.uid = 4321;
    const cache_key k = cache_key_as_user(src, "the service's text", false, 0, 0, 10000);
    EXPECT_EQ(k.refusal, "");
    EXPECT_FALSE(k.interrupted);
    EXPECT_EQ(k.key, sha256_hex(cache_key_text(src, far_deadline()).text + "user 4321\n"));
    EXPECT_EQ(k.service, sha256_hex("the service's text")->substr(0, 16));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a helper left unreaped";

    // A refusal comes back as the one line logged.
    src.words.push_back("-Xshare:dump");
    std::string err;
    err = stderr_of([&] {
        const cache_key refused = cache_key_as_user(src, "s", false, 0, 0, 10000);
        EXPECT_EQ(refused.key, "");
        EXPECT_EQ(refused.refusal,
                  "Cannot keep a class-data archive with -Xshare:dump: running without one");
    });
    EXPECT_EQ(messages(err), std::vector<std::string>{"Cannot keep a class-data archive with "
                                                      "-Xshare:dump: running without one"});
}

namespace {

// The children of this process's main thread, as /proc lists them.
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    std::istringstream in(read_file("/proc/self/task/" + std::to_string(getpid()) + "/children"));
    for (pid_t pid; in >> pid;)
        out.push_back(pid);
    return out;
}

char state_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

} // namespace

// A helper that takes too long is killed at the deadline, and one that is
// still at work when a stop or reload comes is given up at once: killed
// and reaped both times, the request left for the controller's loop. The
// helper is held up for sure by stopping it (it keys a class path of 3000
// jars meanwhile, which it cannot finish first).
TEST(cache_key, a_helper_held_up_is_killed) {
    if (!sha256_hex("")) GTEST_SKIP() << "no libnettle.so.8";
    if (access(("/proc/self/task/" + std::to_string(getpid()) + "/children").c_str(), R_OK) != 0)
        GTEST_SKIP() << "no /proc/PID/task/TID/children";
    temp_dir d;
    d.file("lib/j0.jar", jar_bytes(""));
    for (int i = 1; i < 3000; ++i)
        write_file(at(d, "lib/j" + std::to_string(i) + ".jar"), jar_bytes(""));
    const key_source src = source_in(d, at(d, "lib") + "/*");
    struct held_case {
        int request; // 0: none, the deadline ends the wait
        int budget_ms;
    } cases[] = {{0, 500}, {SIGTERM, 60000}, {SIGHUP, 60000}};
    for (const held_case &c : cases) {
        SCOPED_TRACE(c.request);
        forked_result r = run_forked([&] {
            // A session of its own: a group that an exit outside leaves
            // orphaned while the helper is stopped would have the kernel
            // end the helper with SIGHUP; this one is orphaned from the
            // start, which never counts.
            if (setsid() < 0) return 9;
            if (!install_forwarder()) return 1;
            std::atomic<pid_t> helper{0};
            std::thread stopper([&] {
                sigset_t all;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, nullptr); // requests go to the waiting thread
                const long long until = now_ms() + 10000;
                while (helper.load() == 0 && now_ms() < until)
                    for (pid_t pid : children())
                        if (kill(pid, SIGSTOP) == 0) helper.store(pid);
                while (helper.load() != 0 && state_of(helper.load()) != 'T' && now_ms() < until)
                    usleep(1000);
                if (c.request != 0) kill(getpid(), c.request);
            });
            const long long start = now_ms();
            const cache_key k = cache_key_as_user(src, "s", false, 0, 0, c.budget_ms);
            const long long took = now_ms() - start;
            stopper.join();
            if (helper.load() == 0) return 2;
            if (kill(helper.load(), 0) == 0 || errno != ESRCH) return 3; // reaped
            if (c.request == 0) {
                if (k.refusal !=
                    "Cannot key a class-data archive within 500 ms: running without one")
                    return 4;
                if (took < 500 || took > 5000) return 5;
            } else {
                if (!k.interrupted || !k.key.empty() || !k.refusal.empty()) return 6;
                if (controller_request.load() != c.request) return 7;
                if (took > 5000) return 8;
            }
            return 0;
        });
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

TEST(cache_key, a_request_before_the_helper_starts_none) {
    controller_request.store(SIGTERM);
    const cache_key k = cache_key_as_user(key_source{}, "s", false, 0, 0, 10000);
    controller_request.store(0);
    EXPECT_TRUE(k.interrupted);
    EXPECT_EQ(k.key, "");
    const pid_t waited = waitpid(-1, nullptr, WNOHANG);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(waited, -1) << "a helper was started";
}

// Root's helper as nobody: a jar only root may read is looked at, not read,
// so what its manifest names is not in the key (the VM, as nobody, cannot
// read it either); still a key. Root itself follows it.
TEST(cache_key, the_helper_reads_as_the_service_user) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!sha256_hex("")) GTEST_SKIP() << "no libnettle.so.8";
    temp_dir d;
    ASSERT_EQ(chmod(d.path.c_str(), 0755), 0);
    write_file(at(d, "app.jar"), jar_bytes("secret.jar"));
    write_file(at(d, "secret.jar"), jar_bytes("deep.jar"));
    write_file(at(d, "deep.jar"), jar_bytes("", "v1"));
    for (const char *f : {"app.jar", "deep.jar"})
        ASSERT_EQ(chmod(at(d, f).c_str(), 0644), 0);
    ASSERT_EQ(chmod(at(d, "secret.jar").c_str(), 0600), 0);
    key_source src = source_in(d, at(d, "app.jar"));
    src.uid = 65534;
    auto as_nobody = [&] { return cache_key_as_user(src, "s", true, 65534, 65534, 10000); };
    auto as_root = [&] { return cache_key_as_user(src, "s", false, 0, 0, 10000); };
    const cache_key nobody1 = as_nobody(), root1 = as_root();
    ASSERT_EQ(nobody1.refusal, "");
    ASSERT_EQ(root1.refusal, "");
    EXPECT_EQ(nobody1.key.size(), 64u);
    EXPECT_NE(nobody1.key, root1.key);
    rewrite_in_place(at(d, "deep.jar"), jar_bytes("", "v2"), 0);
    const cache_key nobody2 = as_nobody(), root2 = as_root();
    EXPECT_EQ(nobody2.key, nobody1.key) << "nobody followed a jar it cannot read";
    EXPECT_NE(root2.key, root1.key) << "root did not follow the jar";
    // Readable by all, it is followed as nobody too.
    ASSERT_EQ(chmod(at(d, "secret.jar").c_str(), 0644), 0);
    const cache_key nobody3 = as_nobody();
    rewrite_in_place(at(d, "deep.jar"), jar_bytes("", "v3"), 0);
    const cache_key nobody4 = as_nobody();
    EXPECT_NE(nobody4.key, nobody3.key);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a helper left unreaped";
}
