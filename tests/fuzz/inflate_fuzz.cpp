// The launcher's inflating of a deflated manifest, on raw streams: the
// blocks of a manifest entry reach it without the zip around them. zlib
// decodes them; what the harness holds is the launcher's use of it: the
// bound, a stream that must end with the input, the answer zlib's own
// one-call decoding gives, and that what comes out, compressed again by
// zlib, comes back the same.
#include "manifest.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr size_t max = 1 << 16;

// zlib's own answer, with all of the input and room for one byte more than
// the bound at once.
std::optional<std::string> reference(std::string_view in) {
    static unsigned char out[max + 1];
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) abort();
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out;
    s.avail_out = sizeof out;
    const int rc = inflate(&s, Z_FINISH);
    const bool whole = rc == Z_STREAM_END && s.avail_in == 0 && s.total_out <= max;
    const size_t len = s.total_out;
    inflateEnd(&s);
    if (!whole) return std::nullopt;
    return std::string(reinterpret_cast<const char *>(out), len);
}

std::string deflated(const std::string &text) {
    z_stream s{};
    if (deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) abort();
    std::string out(deflateBound(&s, text.size()), '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) abort();
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    std::optional<std::string> out = inflate_raw(in, max);
    if (out && out->size() > max) abort(); // the bound holds
    if (out != reference(in)) abort();     // zlib's answer, whole
    if (out && inflate_raw(deflated(*out), max) != out) abort();
    return 0;
}
