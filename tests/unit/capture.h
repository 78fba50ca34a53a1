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
