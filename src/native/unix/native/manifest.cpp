/*
 * Reads the manifest of a jar through an open descriptor and turns the words of one attribute into
 * file paths. manifest_class_path gets the text from manifest_of, which goes from the zip's end
 * record to its central directory, then to the entry's local header and data, and passes
 * compressed data to inflate_raw. That decodes block after block from one bit_reader into one
 * string, which also serves as the window for back-references. Failures come back as an empty
 * optional, whereas a jar without a manifest gives an empty list.
 */
#include "manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace {

// ---------------------------------------------------------------------------
// DEFLATE (RFC 1951), canonical Huffman codes decoded a bit at a time.

struct bit_reader {
    std::string_view in;
    size_t pos = 0;
    // Bits read from `in` but not yet taken, the next one lowest. After a successful take fewer
    // than 8 remain, so 16 wanted bits never need more than 23 here.
    uint32_t buf = 0;
    int count = 0;
    // Stays set once the input runs out, so a caller may do several takes and check once
    // afterwards.
    bool failed = false;

    // `need` bits (at most 16), least significant first; 0 once the input
    // has run out (and `failed` is set).
    unsigned take(int need) {
        while (count < need) {
            if (pos == in.size()) {
                failed = true;
                return 0;
            }
            buf |= static_cast<uint32_t>(static_cast<unsigned char>(in[pos++])) << count;
            count += 8;
        }
        const unsigned v = buf & ((1u << need) - 1);
        buf >>= need;
        count -= need;
        return v;
    }
};

constexpr int max_bits = 15;

// The lengths alone define a canonical code: codes of one length are consecutive numbers, given
// out in symbol order. So counts and a sorted symbol list are enough to decode, without storing
// any code.
struct huffman {
    short count[max_bits + 1] = {}; // codes of each length
    short symbol[288] = {};         // symbols in canonical order
};

// Builds the code of `n` lengths; false for an over-subscribed set. An
// incomplete one is kept: a code that it lacks fails to decode.
bool build(huffman &h, const short *lengths, int n) {
    for (int i = 0; i < n; ++i)
        ++h.count[lengths[i]];
    if (h.count[0] == n) return true; // no codes: nothing decodes
    // `left` counts the codes still free at each length; it doubles with every added bit. The
    // fixed literal code has 24 codes of 7 bits, 152 of 8 and 112 of 9: 128-24=104, 208-152=56,
    // 112-112=0, so it is exactly full.
    int left = 1;
    for (int len = 1; len <= max_bits; ++len) {
        left = (left << 1) - h.count[len];
        if (left < 0) return false;
    }
    // Where each length's symbols begin in `symbol`. Going through the symbols in ascending order
    // then keeps them sorted within a length, as decode expects.
    short offs[max_bits + 1] = {};
    for (int len = 1; len < max_bits; ++len)
        offs[len + 1] = static_cast<short>(offs[len] + h.count[len]);
    for (int i = 0; i < n; ++i)
        if (lengths[i] != 0) h.symbol[offs[lengths[i]]++] = static_cast<short>(i);
    return true;
}

// The next symbol, or -1.
int decode(bit_reader &r, const huffman &h) {
    // `first` is the lowest code of the current length and `index` the place of its symbol. With
    // lengths 1, 2, 2 for A, B, C, the bits 1, 1 miss at length 1, which moves `first` to 2 and
    // `index` to 1; code 3 then gives symbol[1 + (3 - 2)], which is C.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= max_bits; ++len) {
        // Huffman codes come with their highest bit first, unlike the other fields, so they are
        // gathered bit by bit and not with one wider take.
        code |= static_cast<int>(r.take(1));
        if (r.failed) return -1;
        const int count = h.count[len];
        if (code - count < first) return h.symbol[index + (code - first)];
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return -1;
}

constexpr short length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr short length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr short dist_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                 33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr short dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                  6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// One block's symbols up to its end code.
bool codes(bit_reader &r, const huffman &lengths, const huffman &dists, std::string &out,
           size_t max) {
    for (;;) {
        int sym = decode(r, lengths);
        if (sym < 0) return false;
        if (sym < 256) {
            if (out.size() == max) return false;
            out.push_back(static_cast<char>(sym));
            continue;
        }
        if (sym == 256) return true;
        sym -= 257;
        // The fixed code can also produce 286 and 287, which have no entry in the length tables.
        if (sym >= 29) return false;
        // Symbol 265 becomes index 8: base 11 and one extra bit, so a length of 11 or 12.
        const size_t len = length_base[sym] + r.take(length_extra[sym]);
        const int dsym = decode(r, dists);
        if (dsym < 0 || dsym >= 30) return false;
        const size_t dist = dist_base[dsym] + r.take(dist_extra[dsym]);
        // Checks both takes above, keeps the copy from reaching before the start of the output,
        // and holds the size limit before anything is appended.
        if (r.failed || dist > out.size() || out.size() + len > max) return false;
        // Goes byte by byte because the source may overlap what is being written: distance 1 with
        // length 5 repeats the last byte five times.
        for (size_t i = 0; i < len; ++i)
            out.push_back(out[out.size() - dist]);
    }
}

bool stored(bit_reader &r, std::string &out, size_t max) {
    // Drops only the padding of the current byte: fewer than 8 bits are left over, so `pos`
    // already points at the next whole byte.
    r.buf = 0; // to the next byte
    r.count = 0;
    if (r.in.size() - r.pos < 4) return false;
    auto byte = [&](size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(r.in[i]));
    };
    const unsigned len = byte(r.pos) | byte(r.pos + 1) << 8;
    const unsigned nlen = byte(r.pos + 2) | byte(r.pos + 3) << 8;
    r.pos += 4;
    // The length is followed by its ones' complement: 5 is stored as 05 00 fa ff. A length of 0 is
    // valid and adds nothing.
    if (len != (~nlen & 0xffff) || r.in.size() - r.pos < len || out.size() + len > max)
        return false;
    out.append(r.in.substr(r.pos, len));
    r.pos += len;
    return true;
}

bool fixed(bit_reader &r, std::string &out, size_t max) {
    short lengths[288];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    huffman lens, dists;
    build(lens, lengths, 288); // a complete code: cannot fail
    std::fill(lengths, lengths + 30, 5);
    // Only 30 of the 32 five-bit codes are given out; the two others match nothing in decode, and
    // the block is refused.
    build(dists, lengths, 30);
    return codes(r, lens, dists, out, max);
}

bool dynamic(bit_reader &r, std::string &out, size_t max) {
    const int nlen = static_cast<int>(r.take(5)) + 257;
    const int ndist = static_cast<int>(r.take(5)) + 1;
    const int ncode = static_cast<int>(r.take(4)) + 4;
    // Keeps the literal and distance lengths together within 286 + 30 = 316, the size of
    // `lengths`. The fields themselves could ask for 288 and 32.
    if (r.failed || nlen > 286 || ndist > 30) return false;
    static constexpr short order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                        11, 4,  12, 3, 13, 2, 14, 1, 15};
    short lengths[316] = {};
    // Lengths that are not sent stay 0, which means the symbol has no code.
    for (int i = 0; i < ncode; ++i)
        lengths[order[i]] = static_cast<short>(r.take(3));
    huffman code_lengths;
    if (r.failed || !build(code_lengths, lengths, 19)) return false;
    std::fill(lengths, lengths + 19, 0);
    // Literal and distance lengths form one sequence, so a repeat may run across the border
    // between them; they are split only when the two codes are built.
    for (int index = 0; index < nlen + ndist;) {
        int sym = decode(r, code_lengths);
        if (sym < 0) return false;
        if (sym < 16) {
            lengths[index++] = static_cast<short>(sym);
            continue;
        }
        short len = 0;
        int repeat;
        // 16 repeats the previous length 3 to 6 times, so it cannot come first; 17 writes 3 to 10
        // zeros and 18 writes 11 to 138.
        if (sym == 16) {
            if (index == 0) return false;
            len = lengths[index - 1];
            repeat = 3 + static_cast<int>(r.take(2));
        } else if (sym == 17) {
            repeat = 3 + static_cast<int>(r.take(3));
        } else {
            repeat = 11 + static_cast<int>(r.take(7));
        }
        if (r.failed || index + repeat > nlen + ndist) return false;
        while (repeat-- > 0)
            lengths[index++] = len;
    }
    if (lengths[256] == 0) return false; // no end code
    huffman lens, dists;
    if (!build(lens, lengths, nlen) || !build(dists, lengths + nlen, ndist)) return false;
    return codes(r, lens, dists, out, max);
}

// ---------------------------------------------------------------------------
// The zip file

constexpr size_t manifest_max = 1 << 20;
// Bounds the walk over the entries, not the memory: manifest_of holds only a part of the directory
// at a time.
constexpr size_t directory_max = 64 << 20;

// The caller makes sure that at + 1 lies inside `s`. The casts to unsigned char keep bytes from
// 0x80 up from turning negative and spoiling the other byte.
unsigned le16(std::string_view s, size_t at) {
    return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
uint32_t le32(std::string_view s, size_t at) {
    return le16(s, at) | static_cast<uint32_t>(le16(s, at + 2)) << 16;
}

// `len` bytes at `offset`, all of them or none.
std::optional<std::string> read_at(int fd, off_t offset, size_t len) {
    std::string buf(len, '\0');
    // pread may return less than asked, so the loop goes on from `done`; 0 means the file ended
    // early and counts as failure. The descriptor's own position does not move.
    for (size_t done = 0; done < len;) {
        ssize_t n = pread(fd, buf.data() + done, len - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        done += static_cast<size_t>(n);
    }
    return buf;
}

bool names_manifest(std::string_view name) {
    constexpr std::string_view want = "META-INF/MANIFEST.MF";
    // Only the entry's name is folded to upper case, so the wanted name must be written in
    // capitals.
    return name.size() == want.size() &&
           std::equal(name.begin(), name.end(), want.begin(),
                      [](char a, char b) { return (a >= 'a' && a <= 'z' ? a - 32 : a) == b; });
}

// The manifest's bytes; empty for none; none when the zip cannot be read.
std::optional<std::string> manifest_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 22) return std::nullopt;
    // The end record: the last 22 bytes of a jar without a comment, else
    // somewhere in the last 64 KiB.
    std::optional<std::string> tail = read_at(fd, st.st_size - 22, 22);
    if (!tail) return std::nullopt;
    // The short read is enough only when the signature is there and the comment length is 0;
    // otherwise the longest possible comment, 65535 bytes, is allowed for.
    if (le32(*tail, 0) != 0x06054b50 || le16(*tail, 20) != 0) {
        const size_t len = static_cast<size_t>(std::min<off_t>(st.st_size, 22 + 0xffff));
        tail = read_at(fd, st.st_size - static_cast<off_t>(len), len);
        if (!tail) return std::nullopt;
    }
    const size_t tail_len = tail->size();
    size_t end = std::string::npos;
    // Searches backwards, so the last signature wins. It starts 22 bytes before the end, which
    // keeps the fields read at `end` inside `tail`.
    for (size_t at = tail_len - 22 + 1; at-- > 0;)
        if (le32(*tail, at) == 0x06054b50) {
            end = at;
            break;
        }
    if (end == std::string::npos) return std::nullopt;
    const uint32_t dir_len = le32(*tail, end + 12);
    const uint32_t dir_at = le32(*tail, end + 16);
    if (dir_len > directory_max || static_cast<off_t>(dir_at) + dir_len > st.st_size)
        return std::nullopt; // or a zip64 one, which a jar of a service is not
    // Read 64 KiB at a time: the manifest is among the first entries of a
    // jar, and a server's class path has a hundred jars, each keyed at
    // every start.
    std::string chunk;
    size_t chunk_at = 0;
    // Gives a view into `chunk`, which the next call may replace. A range that crosses the end of
    // the chunk is read again from its own start: 46 bytes at 65500 reach past 65536, so the new
    // chunk begins at 65500.
    auto view = [&](size_t off, size_t len) -> std::optional<std::string_view> {
        if (off + len > dir_len) return std::nullopt;
        if (off < chunk_at || off + len > chunk_at + chunk.size()) {
            const size_t want = std::min<size_t>(dir_len - off, std::max<size_t>(len, 1 << 16));
            std::optional<std::string> read = read_at(fd, dir_at + static_cast<off_t>(off), want);
            if (!read) return std::nullopt;
            chunk = std::move(*read);
            chunk_at = off;
        }
        return std::string_view(chunk).substr(off - chunk_at, len);
    };
    for (size_t at = 0; at + 46 <= dir_len;) {
        std::optional<std::string_view> head = view(at, 46);
        if (!head || le32(*head, 0) != 0x02014b50) return std::nullopt;
        // All fields are copied out of `head` here, because fetching the name below may replace
        // the chunk it points into.
        const unsigned method = le16(*head, 10);
        const uint32_t packed = le32(*head, 20);
        const uint32_t size = le32(*head, 24);
        const size_t name_len = le16(*head, 28);
        const size_t rest = name_len + le16(*head, 30) + le16(*head, 32);
        const uint32_t local = le32(*head, 42);
        std::optional<std::string_view> name = view(at + 46, name_len);
        if (!name || at + 46 + rest > dir_len) return std::nullopt;
        if (!names_manifest(*name)) {
            at += 46 + rest;
            continue;
        }
        // These sizes come from the file and decide how much is allocated, so they are checked
        // before the data is read.
        if (size > manifest_max || packed > manifest_max) return std::nullopt;
        std::optional<std::string> header = read_at(fd, local, 30);
        if (!header || le32(*header, 0) != 0x04034b50) return std::nullopt;
        // The local header has its own name and extra lengths, and the extra one may differ from
        // the directory's. With the 20-byte manifest name and no extra field, the data starts 50
        // bytes after `local`.
        const off_t data_at =
            static_cast<off_t>(local) + 30 + le16(*header, 26) + le16(*header, 28);
        std::optional<std::string> data = read_at(fd, data_at, packed);
        if (!data) return std::nullopt;
        if (method == 0) return data->size() == size ? data : std::nullopt;
        if (method != 8) return std::nullopt;
        std::optional<std::string> text = inflate_raw(*data, manifest_max);
        if (!text || text->size() != size) return std::nullopt;
        return text;
    }
    // The whole directory was read without finding a manifest: an empty text, not a failure.
    return std::string();
}

// A Class-Path word as the path it names: a relative URL against the jar's
// directory, %XX escapes decoded; none for another scheme's URL.
std::optional<std::string> entry_path(std::string_view word, const std::string &dir) {
    if (word.starts_with("file:")) word.remove_prefix(5);
    // Tested before the escapes are decoded, so a %3A can still put a colon into the path.
    if (word.find(':') != std::string_view::npos) return std::nullopt;
    std::string path;
    for (size_t i = 0; i < word.size(); ++i) {
        auto hex = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        // "a%20b.jar" gives 2 * 16 + 0 = 32, a space. A percent sign without two hex digits after
        // it is kept as it stands.
        if (word[i] == '%' && i + 2 < word.size() && hex(word[i + 1]) >= 0 &&
            hex(word[i + 2]) >= 0) {
            path.push_back(static_cast<char>(hex(word[i + 1]) * 16 + hex(word[i + 2])));
            i += 2;
        } else {
            path.push_back(word[i]);
        }
    }
    if (path.empty()) return std::nullopt;
    // With the directory /opt/app, "lib/x.jar" becomes /opt/app/lib/x.jar. Parts such as ".." are
    // left in the path.
    return path[0] == '/' ? path : dir + "/" + path;
}

} // namespace

// `max` limits the output of all blocks together. Input after the last block is ignored; input
// that ends inside a block gives none.
std::optional<std::string> inflate_raw(std::string_view in, size_t max) {
    bit_reader r{in};
    std::string out;
    for (bool last = false; !last;) {
        last = r.take(1) != 0;
        const unsigned type = r.take(2);
        if (r.failed) return std::nullopt;
        bool ok = type == 0   ? stored(r, out, max)
                  : type == 1 ? fixed(r, out, max)
                  : type == 2 ? dynamic(r, out, max)
                              : false;
        if (!ok) return std::nullopt;
    }
    return out;
}

// `attribute` must be in lower case, since only the manifest's letters are folded: "class-path"
// matches "Class-Path". The descriptor stays open and remains the caller's.
std::optional<std::vector<std::string>> manifest_class_path(int fd, const std::string &dir,
                                                            std::string_view attribute) {
    std::optional<std::string> manifest = manifest_of(fd);
    if (!manifest) return std::nullopt;
    // The main section: lines up to the first empty one, a line that
    // begins with a space continuing the one before.
    std::vector<std::string> lines;
    std::string_view text = *manifest;
    while (!text.empty()) {
        size_t end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        if (end == std::string_view::npos) {
            text = {};
        } else {
            // Lines may end in CR, LF or both; the pair counts as one end, or its second half
            // would look like the empty line that closes the section.
            text.remove_prefix(end + (text.substr(end, 2) == "\r\n" ? 2 : 1));
        }
        if (line.empty()) break;
        // Only the one leading space is dropped, so a path broken in the middle of a word is
        // joined again without a gap.
        if (line[0] == ' ' && !lines.empty())
            lines.back().append(line.substr(1));
        else
            lines.emplace_back(line);
    }
    std::vector<std::string> paths;
    for (const std::string &line : lines) {
        const std::string_view name = attribute;
        // The size test comes first so that reading the character after the name stays inside the
        // line.
        if (line.size() <= name.size() || line[name.size()] != ':' ||
            !std::equal(name.begin(), name.end(), line.begin(),
                        [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + 32 : b); }))
            continue;
        std::string_view value = std::string_view(line).substr(name.size() + 1);
        while (!value.empty()) {
            size_t start = value.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            value.remove_prefix(start);
            size_t stop = value.find(' ');
            // Words that entry_path cannot turn into a path are skipped; the others keep the
            // manifest's order, duplicates included.
            if (std::optional<std::string> p = entry_path(value.substr(0, stop), dir))
                paths.push_back(std::move(*p));
            value = stop == std::string_view::npos ? std::string_view() : value.substr(stop);
        }
    }
    return paths;
}
