/*
 * Checks how a jar's manifest is inflated, found and turned into a list of class path entries, and
 * that damaged input gives no value at all. Byte strings kept here, or zips that zip_of assembles,
 * go through a memory file to manifest_class_path; raw DEFLATE data goes straight to inflate_raw.
 * The damage tests find a record by its signature, overwrite one field by its offset and expect a
 * refusal, so those offsets must follow the order in which zip_of writes its fields. Where a case
 * needs inflating, the expected result depends on zlib_here, since an emulated target may have no
 * zlib.
 */
#include "manifest.h"

#include "capture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

using namespace std::string_literals;

// Raw DEFLATE data as zlib writes it, of the texts beside them.
const std::string stored =
    "\x01\x21\x00\xde\xff\x43\x6c\x61\x73\x73\x2d\x50\x61\x74\x68\x3a\x20\x6c"
    "\x69\x62\x2f\x61\x2e\x6a\x61\x72\x20\x6c\x69\x62\x2f\x62\x2e\x6a\x61\x72"
    "\x0d\x0a"s;
// The same text as `stored` in another kind of block. The s suffix matters for these binary
// literals: built from a plain char pointer, the string would end at its first zero byte.
const std::string fixed = "\x73\xce\x49\x2c\x2e\xd6\x0d\x48\x2c\xc9\xb0\x52\xc8\xc9\x4c\xd2\x4f\xd4"
                          "\xcb\x4a\x2c\x02\xb3\x92\x40\x2c\x5e\x2e\x00"s;
// What both `stored` and `fixed` inflate to, 33 bytes. It is also the manifest of stored_jar and
// deflated_jar, so a change here must be matched in fixed_paths.
const std::string fixed_text =
    "\x43\x6c\x61\x73\x73\x2d\x50\x61\x74\x68\x3a\x20\x6c\x69\x62\x2f\x61\x2e\x6a\x61\x72\x20\x6c\x69\x62\x2f\x62\x2e\x6a\x61\x72\x0d\x0a"s;
const std::string dynamic =
    "\x55\x8f\x4b\x0e\xc2\x30\x0c\x44\xf7\x3e\x85\x2f\xd0\x06\x56\x48\x59\x52"
    "\xd6\x88\x2b\xd8\x69\xd4\x16\x8a\x2a\x25\x11\x12\xb7\x07\xb7\x72\x3e\x8b"
    "\x2c\x3c\x9e\xe7\x99\x6c\x61\x32\x1f\x1f\x5f\xe6\x4e\x6f\x6f\x11\x08\xcf"
    "\x97\xfe\xe4\x86\xe0\x29\xf9\xb1\xbb\x7e\xff\xda\xa6\x1e\xa8\xe5\xdb\x32"
    "\xf9\x98\x2c\x1e\xa0\xeb\x9f\x14\xd8\x1d\xc3\xba\xb0\xc9\x90\xfa\xb0\xa1"
    "\x19\x54\xcf\x46\xa1\xe4\xed\x0d\xe4\x5c\xd3\x42\x04\x90\xcd\xb0\x52\x8c"
    "\xdd\x83\xd2\x6c\x91\xc4\xef\xca\x89\x86\x68\xe2\xea\xa1\xfc\xa7\x80\xa0"
    "\xe9\x5a\x0b\x78\x3f\x5e\xa7\x31\xeb\x92\x32\x48\xf0\x03"s;
const std::string dynamic_text =
    "\x6f\x72\x67\x2f\x76\x65\x73\x6b\x2f\x4e\x61\x6d\x65\x3a\x20\x0a\x61\x20"
    "\x31\x37\x2e\x30\x63\x43\x72\x65\x61\x74\x65\x64\x2d\x42\x79\x3a\x20\x0a"
    "\x6f\x72\x67\x2f\x76\x65\x73\x6b\x2f\x0a\x43\x72\x65\x61\x74\x65\x64\x2d"
    "\x42\x79\x3a\x20\x44\x69\x67\x65\x73\x74\x3a\x20\x4e\x61\x6d\x65\x3a\x20"
    "\x63\x2e\x6a\x61\x72\x62\x63\x4e\x61\x6d\x65\x3a\x20\x6c\x69\x62\x2f\x6f"
    "\x72\x67\x2f\x76\x65\x73\x6b\x2f\x44\x69\x67\x65\x73\x74\x3a\x20\x20\x0a"
    "\x43\x72\x65\x61\x74\x65\x64\x2d\x42\x79\x3a\x20\x62\x0a\x44\x69\x67\x65"
    "\x73\x74\x3a\x20\x6f\x72\x67\x2f\x76\x65\x73\x6b\x2f\x6c\x69\x62\x2f\x6c"
    "\x69\x62\x2f\x20\x31\x37\x2e\x30\x2e\x6a\x61\x72\x63\x43\x72\x65\x61\x74"
    "\x65\x64\x2d\x42\x79\x3a\x20\x2e\x6a\x61\x72\x0a\x31\x37\x2e\x30\x43\x6c"
    "\x61\x73\x73\x2d\x50\x61\x74\x68\x3a\x20\x61\x6c\x69\x62\x2f\x63\x20\x6f"
    "\x72\x67\x2f\x76\x65\x73\x6b\x2f\x63\x43\x72\x65\x61\x74\x65\x64\x2d\x42"
    "\x79\x3a\x20\x43\x72\x65\x61\x74\x65\x64\x2d\x42\x79\x3a\x20\x62\x43\x72"
    "\x65\x61\x74\x65\x64\x2d\x42\x79\x3a\x20\x6f\x72\x67\x2f\x76\x65\x73\x6b"
    "\x2f\x0a\x6f\x72\x67\x2f\x76\x65\x73\x6b\x2f\x63\x0a\x6c\x69\x62\x2f\x6c"
    "\x69\x62\x2f\x44\x69\x67\x65\x73\x74\x3a\x20\x0a\x62\x61\x6c\x69\x62\x2f"
    "\x43\x6c\x61\x73\x73\x2d\x50\x61\x74\x68\x3a\x20\x62\x62\x44\x69\x67\x65"
    "\x73\x74\x3a\x20\x61\x6f\x72\x67\x2f\x76\x65\x73\x6b\x2f\x61\x0a"s;
// A jar: a class, then the manifest (deflated; its Class-Path continued on
// two lines, with an escaped space, another scheme's URL and a file: one),
// and a comment after the end record.
const std::string jar = "\x50\x4b\x03\x04\x14\x00\x00\x00\x08\x00\x15\x31\x99\x5d\x94\xb1\x2b\x48"
                        "\x09\x00\x00\x00\x28\x00\x00\x00\x09\x00\x00\x00\x61\x2f\x42\x2e\x63\x6c"
                        "\x61\x73\x73\x3b\xf5\x6f\xd7\xbe\x53\x44\x60\x00\x50\x4b\x03\x04\x14\x00"
                        "\x00\x00\x08\x00\x15\x31\x99\x5d\xda\x7b\xf1\xf6\x76\x00\x00\x00\x95\x00"
                        "\x00\x00\x14\x00\x00\x00\x4d\x45\x54\x41\x2d\x49\x4e\x46\x2f\x4d\x41\x4e"
                        "\x49\x46\x45\x53\x54\x2e\x4d\x46\x55\x8c\xbb\x0e\xc2\x30\x0c\x45\xf7\x48"
                        "\xf9\x07\x2f\x8c\x89\x0b\xa3\xc7\x32\x17\x31\xb1\x1b\x94\x2a\x46\x21\xa9"
                        "\x1a\x23\x5a\xbe\x9e\x3e\x26\xb6\x7b\xae\x8e\x4e\xc7\x59\xfa\x50\xd5\xdd"
                        "\xc2\x58\xa5\x64\x82\xa3\x6f\xac\xe9\x58\xb2\x3b\x27\xae\x95\x80\x7d\x6b"
                        "\xcd\xb6\xdd\x95\x35\x12\x24\xb9\xe3\xe4\x9f\x3c\x5a\x03\x80\x65\x50\x9c"
                        "\x0f\xa7\xe6\xbb\x3e\x10\x55\x07\x42\x8c\xf8\xde\x70\x31\x7a\x49\x81\x3e"
                        "\xbb\x6e\xcd\x85\x5f\x61\x49\x62\xeb\x1f\x6b\xf1\x3f\x9c\xcb\xae\xfd\x00"
                        "\x50\x4b\x01\x02\x14\x03\x14\x00\x00\x00\x08\x00\x15\x31\x99\x5d\x94\xb1"
                        "\x2b\x48\x09\x00\x00\x00\x28\x00\x00\x00\x09\x00\x00\x00\x00\x00\x00\x00"
                        "\x00\x00\x00\x00\x80\x01\x00\x00\x00\x00\x61\x2f\x42\x2e\x63\x6c\x61\x73"
                        "\x73\x50\x4b\x01\x02\x14\x03\x14\x00\x00\x00\x08\x00\x15\x31\x99\x5d\xda"
                        "\x7b\xf1\xf6\x76\x00\x00\x00\x95\x00\x00\x00\x14\x00\x00\x00\x00\x00\x00"
                        "\x00\x00\x00\x00\x00\x80\x01\x30\x00\x00\x00\x4d\x45\x54\x41\x2d\x49\x4e"
                        "\x46\x2f\x4d\x41\x4e\x49\x46\x45\x53\x54\x2e\x4d\x46\x50\x4b\x05\x06\x00"
                        "\x00\x00\x00\x02\x00\x02\x00\x79\x00\x00\x00\xd8\x00\x00\x00\x09\x00\x61"
                        "\x20\x63\x6f\x6d\x6d\x65\x6e\x74"s;

// Raw DEFLATE data that zlib refuses, each with the reason it gives. The
// inflater of the launcher's own, before zlib, took the first three.
struct bad_stream {
    // Printed when a case fails; no test compares it with a message from zlib.
    const char *what;
    std::string data;
};
// Used twice: given directly to inflate_raw, and wrapped in a jar as its manifest. It must stay
// below `fixed`, which one entry copies while the globals of this file are initialized in order.
// Where a literal is split before "abc", the split keeps the letters, which are hex digits too,
// from being read as part of the \x escape.
const bad_stream bad_streams[] = {
    // A dynamic block whose literal/length code is incomplete ('A' of one
    // bit, the end of two): the stream "AAA" decodes all the same.
    {"invalid literal/lengths set", "\x05\xe0\x01\x09\x00\x00\x00\x80\x20\x6c\xf3\xff\xa9\x40"s},
    // The same with an incomplete code of the code lengths.
    {"invalid code lengths set", "\x05\xe0\x81\x0d\x00\x00\x00\xc0\x30\xd8\x46\xff\x9d\x12\x10"s},
    // A byte after the final block (zlib ends the stream before it).
    {"trailing data", fixed + "\0"s},
    {"invalid stored block lengths", "\x01\x03\x00\xfc\xfe"
                                     "abc"s},
    // A match of distance 1 with nothing before it.
    {"invalid distance too far back", "\x03\x02\x00"s},
    // A stored block that is not the final one, and then nothing.
    {"incomplete stream", "\x00\x03\x00\xfc\xff"
                          "abc"s},
    {"invalid block type", "\x07\x00"s},
};

// Under user-mode emulation the target's zlib may not be installed: a
// deflated manifest cannot be read there, and that is what is checked.
bool zlib_here() {
#ifdef VESK_TEST_EMULATED
    // The static keeps the first answer, so the load is tried once however many tests ask.
    static const bool here = zlib_loads(zlib_library);
    return here;
#else
    // A native build takes zlib for granted: if it is missing there, the tests fail and do not
    // settle for a refusal.
    return true;
#endif
}

// ---------------------------------------------------------------------------
// Zip files made here, byte by byte, as APPNOTE lays them out.

void put16(std::string &s, unsigned v) {
    // Low byte first, as zip wants it: 0x0314 is written as 14 03. Bits above the sixteenth are
    // dropped silently, so names, extra fields, comments and entry counts must stay below 65536.
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8 & 0xff));
}
void put32(std::string &s, uint32_t v) {
    // The low half goes first, so the signature 0x04034b50 comes out as the bytes 50 4b 03 04.
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}
void put64(std::string &s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v));
    put32(s, static_cast<uint32_t>(v >> 32));
}
// Overwrites the 32 or 64 bits at `at`.
void set32(std::string &s, size_t at, uint32_t v) {
    // Four bytes replace four, so the string keeps its length and positions found earlier stay
    // right. `at` must have four bytes after it, or the string would grow.
    std::string b;
    put32(b, v);
    s.replace(at, 4, b);
}
void set64(std::string &s, size_t at, uint64_t v) {
    std::string b;
    put64(b, v);
    s.replace(at, 8, b);
}

// The CRC-32 that zip uses, worked out bit by bit without a table. 0 - (crc & 1) is all ones when
// the lowest bit is set and zero otherwise, so the polynomial is mixed in only for a set bit. For
// empty data the result is 0, which zip_of relies on for deflated entries.
uint32_t crc32_of(std::string_view data) {
    uint32_t crc = 0xffffffff;
    for (char c : data) {
        crc ^= static_cast<unsigned char>(c);
        for (int i = 0; i < 8; ++i)
            crc = crc >> 1 ^ (0xedb88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// An aggregate whose defaults describe a stored entry, so {name, data} is enough for one. A
// deflated entry also gives method 8 and its inflated size. The order of the fields matters to
// those initializers.
struct zip_entry {
    std::string name;
    std::string data; // as stored
    unsigned method = 0;
    size_t size = 0;         // inflated; that of `data` when stored
    bool descriptor = false; // sizes in a descriptor after the data
};

enum class zip64 {
    none,
    counts, // zip64's end records, the end record's counts 0xffff (java's jar tool, 65535 entries
            // and more)
    full,   // and every size and offset in zip64's fields
};

// The zip of `entries`, with `prefix` in front of it (offsets leave it out,
// as when a launch script is put before a jar) and `comment` after its end.
std::string zip_of(const std::vector<zip_entry> &entries, zip64 form = zip64::none,
                   const std::string &prefix = "", const std::string &comment = "") {
    // The `counts` form adds zip64's end records but leaves the entries and the directory's size
    // and offset in their 32-bit fields; only `full` moves those too.
    const bool wide = form == zip64::full;
    std::string zip, dir;
    for (const zip_entry &e : entries) {
        // For a stored entry the `size` member is ignored and the data's own length counts.
        const size_t size = e.method == 0 ? e.data.size() : e.size;
        // A deflated entry gets the CRC of nothing, 0, because only its compressed bytes are at
        // hand here. The deflated cases expect their class path all the same.
        const uint32_t crc = crc32_of(e.method == 0 ? e.data : "");
        // Taken before the header is appended, and without the prefix, which is put in front only
        // at the return.
        const size_t local = zip.size();
        std::string extra;
        if (wide) {
            // The zip64 field: its id 1, the length of what follows, then the inflated size before
            // the stored one. Two sizes of 8 bytes make 16.
            put16(extra, 1);
            put16(extra, 16);
            put64(extra, size);
            put64(extra, e.data.size());
        }
        put32(zip, 0x04034b50);
        put16(zip, wide ? 45 : 20);
        // Bit 3 of the flags says that the CRC and sizes come after the data. The 32-bit fields
        // below are then zero in the local header, while the directory still has the CRC and has
        // the sizes in their usual place.
        put16(zip, e.descriptor ? 8 : 0);
        put16(zip, e.method);
        put32(zip, 0x5d993115); // a time and date
        put32(zip, e.descriptor ? 0 : crc);
        // 0xffffffff sends the reader to the zip64 field for the real value.
        put32(zip, e.descriptor ? 0 : wide ? 0xffffffff : e.data.size());
        put32(zip, e.descriptor ? 0 : wide ? 0xffffffff : size);
        put16(zip, e.name.size());
        put16(zip, extra.size());
        zip += e.name + extra + e.data;
        if (e.descriptor) {
            put32(zip, 0x08074b50);
            put32(zip, crc);
            put32(zip, e.data.size());
            put32(zip, size);
        }
        if (wide) {
            // The local header's copy of the field is already in `zip`, so the string is used
            // again for the directory's, which also has the local header's offset: 24 bytes, with
            // the offset 16 bytes in.
            extra.clear();
            put16(extra, 1);
            put16(extra, 24);
            put64(extra, size);
            put64(extra, e.data.size());
            put64(extra, local);
        }
        // Directory entries gather in a string of their own because the directory follows the data
        // of the last entry. Each has 46 fixed bytes before its name: the sizes at 20 and 24, the
        // name's length at 28 and the local header's offset at 42. The damage tests count on these
        // positions.
        put32(dir, 0x02014b50);
        put16(dir, 0x0314);
        put16(dir, wide ? 45 : 20);
        put16(dir, e.descriptor ? 8 : 0);
        put16(dir, e.method);
        put32(dir, 0x5d993115);
        put32(dir, crc);
        put32(dir, wide ? 0xffffffff : e.data.size());
        put32(dir, wide ? 0xffffffff : size);
        put16(dir, e.name.size());
        put16(dir, extra.size());
        put16(dir, 0); // comment
        put16(dir, 0); // disk
        put16(dir, 0); // attributes
        put32(dir, 0);
        put32(dir, wide ? 0xffffffff : local);
        dir += e.name + extra;
    }
    // Like the local offsets, this leaves out the prefix. With `script` in front, which is 35
    // bytes long, each recorded offset is 35 less than the real position, and the reader has to
    // make up the difference.
    const size_t dir_at = zip.size();
    zip += dir;
    if (form != zip64::none) {
        const size_t record_at = zip.size();
        put32(zip, 0x06064b50);
        // The length of the record after this field: 12 bytes of versions and disks and four
        // 8-byte numbers, 44 in all. With the signature and the field itself the record takes 56
        // bytes and ends exactly where the locator begins.
        put64(zip, 44);
        put16(zip, 0x032d);
        put16(zip, 45);
        put32(zip, 0);
        put32(zip, 0);
        put64(zip, entries.size());
        put64(zip, entries.size());
        put64(zip, dir.size());
        put64(zip, dir_at);
        // The locator, 20 bytes directly before the end record, which gives the position of
        // zip64's end record.
        put32(zip, 0x07064b50);
        put32(zip, 0);
        put64(zip, record_at);
        put32(zip, 1);
    }
    put32(zip, 0x06054b50);
    put32(zip, 0); // disks
    // Both zip64 forms write 0xffff here, even for two entries, so that the real count stands only
    // in zip64's record.
    put16(zip, form == zip64::none ? entries.size() : 0xffff);
    put16(zip, form == zip64::none ? entries.size() : 0xffff);
    put32(zip, wide ? 0xffffffff : dir.size());
    put32(zip, wide ? 0xffffffff : dir_at);
    // This length closes the 22 fixed bytes of the end record. A reader can check it against the
    // end of the file to tell a real end record from one that merely appears inside a comment.
    put16(zip, comment.size());
    return prefix + zip + comment;
}

const std::string script = "#!/bin/sh\nexec java -jar \"$0\" \"$@\"\n";
// The entries of fixed_text resolved against "/srv/app", the directory class_path_of passes.
const std::vector<std::string> fixed_paths = {"/srv/app/lib/a.jar", "/srv/app/lib/b.jar"};
// The manifest has to stay the last entry: the damage tests look for the last local header and the
// last directory entry and take them for the manifest's.
const std::vector<zip_entry> stored_jar = {
    {"a/B.class", "\xca\xfe\xba\xbe"s},
    {"META-INF/MANIFEST.MF", fixed_text},
};
// The same manifest deflated, with its sizes in a descriptor, so it is read only where zlib loads.
const std::vector<zip_entry> deflated_jar = {
    {"a/B.class", "\xca\xfe\xba\xbe"s},
    {"META-INF/MANIFEST.MF", fixed, 8, fixed_text.size(), true},
};

// Where the last signature `sig` begins in `zip`.
size_t last(const std::string &zip, uint32_t sig) {
    // Gives npos when the signature is absent. The callers add field offsets to the result
    // unchecked, and npos + 42 would wrap round to 41, so ask only for records that the zip has.
    std::string b;
    put32(b, sig);
    return zip.rfind(b);
}

// The class path of the jar `bytes`, read from a memory file.
std::optional<std::vector<std::string>> class_path_of(const std::string &bytes) {
    // No value means that the bytes are not a readable jar; an empty list means a jar without a
    // class path. The checks are EXPECT and not ASSERT because ASSERT returns without a value,
    // which this function cannot do. The write leaves the file position at the end, and the reader
    // is called without a rewind.
    int fd = memfd_create("jar", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    auto paths = manifest_class_path(fd, "/srv/app");
    close(fd);
    return paths;
}

} // namespace

TEST(manifest, inflates_each_kind_of_block) {
    for (auto [data, text] :
         {std::pair{&stored, &fixed_text}, {&fixed, &fixed_text}, {&dynamic, &dynamic_text}}) {
        EXPECT_EQ(inflate_raw(*data, 1 << 20), zlib_here() ? std::optional(*text) : std::nullopt);
        // The bound is the most it gives: exactly the text, and not one byte less.
        EXPECT_EQ(inflate_raw(*data, text->size()),
                  zlib_here() ? std::optional(*text) : std::nullopt);
        // One byte too few is a refusal and not a shortened text, with or without zlib.
        EXPECT_FALSE(inflate_raw(*data, text->size() - 1));
    }
    // A stream may hold no text: the result is then an empty string, which differs from no value,
    // and a bound of 0 is enough for it.
    EXPECT_EQ(inflate_raw("\x03\x00"s, 0), zlib_here() ? std::optional(""s) : std::nullopt);
}

TEST(manifest, refuses_data_that_is_cut_short_damaged_or_too_long) {
    for (const std::string *data : {&stored, &fixed, &dynamic}) {
        // Tries each proper prefix, from no bytes at all to all but the last one.
        for (size_t len = 0; len < data->size(); ++len)
            EXPECT_FALSE(inflate_raw(data->substr(0, len), 1 << 20)) << len;
        EXPECT_FALSE(inflate_raw(*data, 10));
    }
    std::string bad = dynamic;
    // Bits 1 and 2 of the first byte are the block type and bit 0 marks the final block. 0x55 | 6
    // is 0x57: type 2 becomes 3, and the block is still the final one.
    bad[0] = static_cast<char>(bad[0] | 6); // block type 3
    EXPECT_FALSE(inflate_raw(bad, 1 << 20));
    for (const bad_stream &b : bad_streams)
        EXPECT_FALSE(inflate_raw(b.data, 1 << 20)) << b.what;
}

TEST(manifest, reads_the_class_path_of_a_jar) {
    // Opens the memory file itself, not through class_path_of, because the same file is shortened
    // and read again below.
    int fd = memfd_create("jar", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, jar.data(), jar.size()), static_cast<ssize_t>(jar.size()));
    auto paths = manifest_class_path(fd, "/srv/app");
    if (!zlib_here()) {
        EXPECT_FALSE(paths);
    } else {
        ASSERT_TRUE(paths);
        EXPECT_EQ(*paths, (std::vector<std::string>{"/srv/app/lib/x.jar", "/opt/y z.jar",
                                                    "/srv/app/w.jar"}));
    }
    // Cut anywhere, the jar is no longer one.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(jar.size() - 30)), 0);
    // The file ended with its end record and comment, and the 30 bytes cut off reach into that
    // record, so no whole one is left. The refusal does not depend on zlib.
    EXPECT_FALSE(manifest_class_path(fd, "/srv/app"));
    close(fd);
}

TEST(manifest, reads_jars_with_bytes_in_front_and_zip64) {
    using paths = std::optional<std::vector<std::string>>;
    // What the deflated cases expect: the paths, or no value where zlib is not installed. The
    // stored cases expect their paths in either setting.
    const paths deflated = zlib_here() ? paths(fixed_paths) : std::nullopt;
    std::vector<zip_entry> no_manifest = {stored_jar[0]};
    struct {
        const char *what;
        std::string zip;
        // "No manifest" wants an empty list here and not nullopt: such a jar is valid and just
        // adds nothing to the class path.
        paths want;
    } cases[] = {
        {"stored", zip_of(stored_jar), fixed_paths},
        {"deflated, sizes in a descriptor", zip_of(deflated_jar), deflated},
        {"no manifest", zip_of(no_manifest), std::vector<std::string>{}},
        // java reads the last of two manifests, and so does the key.
        {"two manifests, the last with the class path",
         zip_of(
             {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n\n"}, stored_jar[0], stored_jar[1]}),
         fixed_paths},
        {"two manifests, the last without",
         zip_of(
             {stored_jar[1], stored_jar[0], {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n\n"}}),
         std::vector<std::string>{}},
        {"a launch script in front of a jar of the zip tool", script + jar,
         zlib_here() ? paths({"/srv/app/lib/x.jar", "/opt/y z.jar", "/srv/app/w.jar"})
                     : std::nullopt},
        {"a launch script in front", zip_of(stored_jar, zip64::none, script), fixed_paths},
        // The last end record whose comment ends the file is the zip's, as
        // for java: an end record in the comment itself only when it ends
        // the file, as the comment's last 22 bytes.
        {"a comment holding an end record",
         zip_of(stored_jar, zip64::none, script, "PK\x05\x06"s + std::string(18, '\0') + "."),
         fixed_paths},
        {"a comment ending with an end record",
         zip_of(stored_jar, zip64::none, script, "PK\x05\x06"s + std::string(18, '\0')),
         std::vector<std::string>{}},
        {"bytes after the comment", zip_of(stored_jar, zip64::none, "", "c") + "\0\0\0"s,
         fixed_paths},
        {"zip64's end records and counts", zip_of(stored_jar, zip64::counts), fixed_paths},
        {"zip64's end records, counts, script", zip_of(stored_jar, zip64::counts, script),
         fixed_paths},
        {"zip64 throughout", zip_of(stored_jar, zip64::full), fixed_paths},
        {"zip64 throughout, script, comment", zip_of(stored_jar, zip64::full, script, "c"),
         fixed_paths},
        {"zip64 throughout, deflated, script", zip_of(deflated_jar, zip64::full, script), deflated},
    };
    for (const auto &c : cases)
        EXPECT_EQ(class_path_of(c.zip), c.want) << c.what;
    // A manifest that zlib does not inflate is no manifest, and the jar no jar.
    for (const bad_stream &b : bad_streams) {
        // Method 8 with a declared inflated size of 3. The zip around the stream is well formed,
        // so the refusal has to come from the manifest's data.
        const std::vector<zip_entry> entries = {{"META-INF/MANIFEST.MF", b.data, 8, 3}};
        EXPECT_FALSE(class_path_of(zip_of(entries, zip64::none, script))) << b.what;
    }
}

TEST(manifest, refuses_lengths_and_offsets_that_leave_the_file) {
    const std::string plain = zip_of(stored_jar);
    // Has the script in front, so the zip64 cases are damaged in a file whose recorded offsets are
    // already 35 bytes off.
    const std::string wide = zip_of(stored_jar, zip64::full, script);
    // The manifest's entry in the central directory, its zip64 field, its
    // local header; the end record, zip64's end record and locator.
    auto entry = [](const std::string &z) { return last(z, 0x02014b50); };
    // Goes past the 46 fixed bytes, the 20 of the name "META-INF/MANIFEST.MF" and the 4 of the
    // field's id and length, to its first value. From there the inflated size is at 0, the stored
    // size at 8 and the local header's offset at 16; the id is at -4 and the length at -2, where
    // writing 16 leaves no room for the offset.
    auto field = [&](const std::string &z) { return entry(z) + 46 + 20 + 4; };
    auto local = [](const std::string &z) { return last(z, 0x04034b50); };
    // In the end record the directory's size is at 12 and its offset at 16.
    auto end = [](const std::string &z) { return last(z, 0x06054b50); };
    // In this record its own length is at 4, the directory's size at 40 and its offset at 48. A
    // length of 52 instead of 44 makes it end 8 bytes inside the locator.
    auto record = [](const std::string &z) { return last(z, 0x06064b50); };
    auto locator = [](const std::string &z) { return last(z, 0x07064b50); };
    struct {
        const char *what;
        // A reference, so `plain` and `wide` are shared between the cases. The last case binds a
        // temporary, which lives as long as the array only because the struct is an aggregate
        // initialized with braces; with a constructor it would dangle.
        const std::string &zip;
        // Changes a copy of the zip in place and keeps its length, so the offsets that it looks up
        // while working stay right.
        std::function<void(std::string &)> damage;
    } cases[] = {
        {"the local header at the file's end", plain,
         [&](std::string &z) { set32(z, entry(z) + 42, z.size()); }},
        {"the local header cut by the file's end", plain,
         [&](std::string &z) { set32(z, entry(z) + 42, z.size() - 10); }},
        {"the local header's name past the file's end", plain,
         [&](std::string &z) { z[local(z) + 26] = z[local(z) + 27] = '\xff'; }},
        {"the data past the file's end", plain,
         [&](std::string &z) {
             // The sizes are changed in the directory and in the local header alike, so that the
             // two still agree and only the file's end can give the damage away.
             for (size_t at : {entry(z) + 20, entry(z) + 24, local(z) + 18, local(z) + 22})
                 set32(z, at, 0xfffff);
         }},
        {"the local header's sizes not the directory's", plain,
         [&](std::string &z) { set32(z, local(z) + 22, 34); }},
        {"the directory said to be after where it is", plain,
         [&](std::string &z) { set32(z, end(z) + 16, entry(z) + 1); }},
        {"the directory longer than the file", plain,
         [&](std::string &z) { set32(z, end(z) + 12, 0x7fffffff); }},
        {"the directory longer than what is before its end", plain,
         [&](std::string &z) { set32(z, end(z) + 12, end(z) + 1); }},
        {"a name past the directory's end", plain,
         [&](std::string &z) { z[entry(z) + 28] = z[entry(z) + 29] = '\xff'; }},
        {"zip64's local header offset past the file", wide,
         [&](std::string &z) { set64(z, field(z) + 16, uint64_t{1} << 63); }},
        {"zip64's local header offset wrapping around", wide,
         [&](std::string &z) { set64(z, field(z) + 16, ~uint64_t{0} - 20); }},
        {"zip64's sizes past the file", wide,
         [&](std::string &z) {
             // Both sizes get the same value, as befits a stored entry, so it is their reach past
             // the file that is tested and not a difference between them.
             set64(z, field(z), uint64_t{1} << 40);
             set64(z, field(z) + 8, uint64_t{1} << 40);
         }},
        {"zip64's field missing", wide, [&](std::string &z) { z[field(z) - 4] = 'U'; }},
        {"zip64's field too short", wide, [&](std::string &z) { z[field(z) - 2] = 16; }},
        {"zip64's directory longer than the file", wide,
         [&](std::string &z) { set64(z, record(z) + 40, uint64_t{1} << 63); }},
        {"zip64's directory offset wrapping around", wide,
         [&](std::string &z) { set64(z, record(z) + 48, ~uint64_t{0}); }},
        {"zip64's end record not ending at the locator", wide,
         [&](std::string &z) { set64(z, record(z) + 4, 52); }},
        {"zip64's locator lost", wide, [&](std::string &z) { z[locator(z)] = 'X'; }},
        {"zip64's and the end record's offsets disagreeing", zip_of(stored_jar, zip64::counts),
         [&](std::string &z) { set32(z, end(z) + 16, entry(z) - 1); }},
    };
    for (const auto &c : cases) {
        // The zip must be readable first, or a refusal afterwards would say nothing about the
        // damage.
        ASSERT_EQ(class_path_of(c.zip), fixed_paths) << c.what << ", before the damage";
        std::string damaged = c.zip;
        c.damage(damaged);
        // Catches a case that writes the value already there or misses its field without changing
        // a byte.
        ASSERT_NE(damaged, c.zip) << c.what;
        EXPECT_FALSE(class_path_of(damaged)) << c.what;
    }
}

TEST(manifest, a_jar_cut_short_is_none) {
    for (const std::string &zip : {zip_of(stored_jar, zip64::none, script, "a comment"),
                                   zip_of(deflated_jar, zip64::full, script, "a comment")}) {
        // The whole zip has to be readable for the cuts to mean anything. The second one is
        // deflated, so without zlib it is let through unread.
        ASSERT_TRUE(class_path_of(zip) || !zlib_here());
        // Some of these cuts fall within the final comment alone. They are refused too, because
        // the end record then promises more comment than the file has.
        for (size_t len = 0; len < zip.size(); ++len)
            EXPECT_FALSE(class_path_of(zip.substr(0, len))) << len;
    }
}

TEST(manifest, a_zlib_that_does_not_load_is_said_in_one_line) {
#ifndef VESK_TEST_EMULATED
    EXPECT_TRUE(zlib_loads(zlib_library));
#endif
    EXPECT_EQ(messages(stderr_of([] { EXPECT_FALSE(zlib_loads("libvesk-absent.so.1")); })),
              std::vector<std::string>{
                  "Cannot load libvesk-absent.so.1 to read deflated jar manifests "
                  "(libvesk-absent.so.1: cannot open shared object file: No such file or "
                  "directory)"});
    // A library without zlib's functions: the loader's own text names it.
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(libc, nullptr);
    // This lookup has to fail: it shows that libc.so.6 lacks the function, and it leaves the
    // loader's error for the next line.
    ASSERT_EQ(dlsym(libc, "zlibVersion"), nullptr);
    // Read straight after the failed lookup, since dlerror gives the latest error and clears it.
    // Taking the text from the loader keeps the test free of the library's path, which differs
    // between systems.
    const std::string why = dlerror();
    EXPECT_EQ(messages(stderr_of([] { EXPECT_FALSE(zlib_loads("libc.so.6")); })),
              std::vector<std::string>{"Cannot use libc.so.6 to read deflated jar manifests (" +
                                       why + ")"});
    dlclose(libc);
}
