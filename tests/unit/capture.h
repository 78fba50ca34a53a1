// Helpers for the unit tests: what a call writes to descriptor 2, and
// private temporary directories.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

inline std::string stderr_of(const std::function<void()> &f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// The messages of the log lines in `text`, without their heads.
inline std::vector<std::string> messages(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find(" error: ");
        if (at == std::string::npos) at = line.find(" debug: ");
        out.push_back(at == std::string::npos ? line : line.substr(at + 8));
    }
    return out;
}

struct temp_dir {
    std::filesystem::path path;
    temp_dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
    // Creates a file (and its directories) with the given content.
    std::string file(const std::string &rel, const std::string &content = "") const {
        std::filesystem::path p = path / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << content;
        return p.string();
    }
};

// Runs `f` in a forked process, for code that changes process-wide state
// (signal dispositions, masks, standard streams). The process's standard
// error goes to a file; returns its exit status (f's result, or 128 + the
// signal that ended it) and that text.
struct forked_result {
    int status;
    std::string err;
};
inline forked_result run_forked(const std::function<int()> &f) {
    char path[] = "/tmp/vesk-forked-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {-1, "mkstemp failed"};
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 2);
        int code = f();
        fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    close(fd);
    unlink(path);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, text.str()};
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls `predicate` for up to ten seconds; false when it never held.
inline bool wait_until_true(const std::function<bool()> &predicate) {
    for (int i = 0; i < 1000; ++i) {
        if (predicate()) return true;
        usleep(10000);
    }
    return false;
}
