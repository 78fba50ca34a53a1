// The argument file reader over any text: every word it returns must be
// made of the text's own characters and the controls its escapes stand for.
#include "argfiles.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    size_t total = 0;
    for (const std::string &w : argfile_words(text))
        total += w.size();
    // Escapes and quotes only ever shrink the text.
    if (total > size) abort();
    return 0;
}
