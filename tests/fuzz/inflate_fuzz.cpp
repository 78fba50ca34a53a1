// The DEFLATE decoder behind the jar manifest reader, on raw streams: the
// blocks of a manifest entry reach it without the zip around them, so every
// kind of block and every code table is reached directly.
#include "manifest.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr size_t max = 1 << 16;
    std::string_view in(reinterpret_cast<const char *>(data), size);
    std::optional<std::string> out = inflate_raw(in, max);
    if (out && out->size() > max) abort(); // the bound holds
    return 0;
}
