// The placeholder substitution: input = template NUL placeholder NUL
// replacement NUL, followed by a buffer length byte. The result must match a
// plain reference and nothing may be written past the buffer.
#include "replace.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string reference(const std::string &old, const std::string &mch, const std::string &rpl) {
    if (mch.empty()) return old;
    std::string out;
    size_t from = 0;
    for (size_t at = old.find(mch); at != std::string::npos; at = old.find(mch, from)) {
        out += old.substr(from, at - from) + rpl;
        from = at + mch.size();
    }
    return out + old.substr(from);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> parts(1);
    size_t i = 0;
    for (; i < size && parts.size() <= 3; ++i) {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back() += static_cast<char>(data[i]);
    }
    if (parts.size() < 4) return 0;
    int len = i < size ? data[i] : 64;
    std::vector<char> buf(static_cast<size_t>(len) + 1, '#');
    int r = replace(buf.data(), len, parts[0].c_str(), parts[1].c_str(), parts[2].c_str());
    std::string want = reference(parts[0], parts[1], parts[2]);
    if (buf[static_cast<size_t>(len)] != '#') abort(); // written past len
    if (want.size() + 1 <= static_cast<size_t>(len)) {
        if (r != 0 || want != buf.data()) abort();
    } else if (r != static_cast<int>(want.size() + 1)) {
        abort();
    }
    return 0;
}
