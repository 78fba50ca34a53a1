// The argument parser over an argument vector built from the input: words
// separated by NUL bytes, the first being the program name.
#include "arguments.h"
#include "debug.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back() += static_cast<char>(data[i]);
    }
    std::vector<char *> argv;
    for (std::string &w : words) {
        // "@file" words read files: the argument file reader has a harness
        // of its own, and here a word like "@/dev/zero" would never end.
        if (!w.empty() && w[0] == '@') w[0] = '#';
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    // Each input on its own: a "-debug" of the last one stays with it.
    log_debug_flag = false;
    arguments(static_cast<int>(words.size()), argv.data());
    return 0;
}
