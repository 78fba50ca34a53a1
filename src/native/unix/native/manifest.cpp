#include "manifest.h"
#include "debug.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

namespace {

// ---------------------------------------------------------------------------
// zlib, loaded at run time: only a -cache service's jars are read, and only a
// deflated manifest needs it. The header gives the types and constants; no
// function of it is linked.

struct zlib_api {
    void *handle;
    decltype(&::zlibVersion) version;
    decltype(&::inflateInit2_) init;
    decltype(&::inflate) inflate;
    decltype(&::inflateEnd) end;
};

std::optional<zlib_api> open_zlib(const char *library) {
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        log_error("Cannot load %s to read deflated jar manifests (%s)", library, dlerror());
        return std::nullopt;
    }
    zlib_api api{handle, nullptr, nullptr, nullptr, nullptr};
    bool found = true;
    auto bind = [&](auto &fn, const char *name) {
        if (!found) return;
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
        found = fn != nullptr;
    };
    bind(api.version, "zlibVersion");
    bind(api.init, "inflateInit2_");
    bind(api.inflate, "inflate");
    bind(api.end, "inflateEnd");
    if (!found) {
        // dlerror names the symbol.
        log_error("Cannot use %s to read deflated jar manifests (%s)", library, dlerror());
    } else if (api.version()[0] != ZLIB_VERSION[0]) {
        // zlib's own rule: its stream's layout changes with the major version.
        log_error("Cannot use %s to read deflated jar manifests (zlib %s, built for %s)", library,
                  api.version(), ZLIB_VERSION);
        found = false;
    }
    if (!found) {
        dlclose(handle); // nothing of it is in use: its failure changes nothing
        return std::nullopt;
    }
    log_debug("Loaded %s, zlib %s, to read deflated jar manifests", library, api.version());
    return api;
}

// Loaded once, at the first deflated manifest; a failure is not tried again
// (nor reported again) in the same process.
const zlib_api *zlib() {
    static const std::optional<zlib_api> api = open_zlib(zlib_library);
    return api ? &*api : nullptr;
}

// Ends the inflater's stream on every way out.
struct inflate_stream {
    const zlib_api &z;
    z_stream s{};
    bool open = false;
    ~inflate_stream() {
        if (open) z.end(&s); // frees its window; it reports only a misuse
    }
};

// ---------------------------------------------------------------------------
// The zip file (PKWARE's APPNOTE): the end record, zip64's locator and end
// record, the central directory's entries, the local header.

constexpr size_t manifest_max = 1 << 20;
constexpr uint64_t directory_max = 64 << 20;
constexpr uint32_t end_signature = 0x06054b50;
constexpr uint32_t zip64_end_signature = 0x06064b50;
constexpr uint32_t zip64_locator_signature = 0x07064b50;
constexpr uint32_t entry_signature = 0x02014b50;
constexpr uint32_t local_signature = 0x04034b50;
constexpr size_t end_len = 22, zip64_end_len = 56, zip64_locator_len = 20;
constexpr size_t entry_len = 46, local_len = 30;
// A 32-bit size or offset that zip64's extra field holds instead.
constexpr uint32_t in_zip64 = 0xffffffff;
// The end record is followed by its comment, at most this long.
constexpr size_t comment_max = 0xffff;

unsigned le16(std::string_view s, size_t at) {
    return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
uint32_t le32(std::string_view s, size_t at) {
    return le16(s, at) | static_cast<uint32_t>(le16(s, at + 2)) << 16;
}
uint64_t le64(std::string_view s, size_t at) {
    return le32(s, at) | static_cast<uint64_t>(le32(s, at + 4)) << 32;
}

struct zip_file {
    int fd;
    uint64_t size;
};

// `len` bytes at `at`, all of them or none: never any past the file's size
// as fstat gave it.
std::optional<std::string> read_at(const zip_file &zip, uint64_t at, uint64_t len) {
    if (at > zip.size || len > zip.size - at || len > std::numeric_limits<size_t>::max())
        return std::nullopt;
    std::string buf(static_cast<size_t>(len), '\0');
    for (size_t done = 0; done < buf.size();) {
        ssize_t n =
            pread(zip.fd, buf.data() + done, buf.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt; // an error, or a file cut short since fstat
        done += static_cast<size_t>(n);
    }
    return buf;
}

// The end record in `tail`, the file's last bytes: the last signature whose
// comment ends the file, else (bytes padded after the comment) the last one
// whose comment fits. A signature inside a comment ends no file.
struct end_found {
    size_t at;
    bool exact;
};
std::optional<end_found> end_in(std::string_view tail) {
    std::optional<end_found> loose;
    for (size_t at = tail.size() - end_len + 1; at-- > 0;) {
        if (le32(tail, at) != end_signature) continue;
        const size_t after = tail.size() - at - end_len, comment = le16(tail, at + 20);
        if (comment == after) return end_found{at, true};
        if (comment < after && !loose) loose = end_found{at, false};
    }
    return loose;
}

struct zip_end {
    uint64_t at;
    std::string record;
};
std::optional<zip_end> find_end(const zip_file &zip) {
    // A jar's comment is empty or short: the last bytes hold the record, and
    // zip64's two before it, at the cost of one small read per jar (a
    // server's class path has a hundred jars, each keyed at every start).
    for (uint64_t want : {uint64_t{512}, uint64_t{end_len + comment_max}}) {
        const uint64_t len = std::min(zip.size, want);
        std::optional<std::string> tail = read_at(zip, zip.size - len, len);
        if (!tail) return std::nullopt;
        std::optional<end_found> found = end_in(*tail);
        if (found && (found->exact || len == zip.size || len == end_len + comment_max))
            return zip_end{zip.size - len + found->at, tail->substr(found->at, end_len)};
        if (len == zip.size) return std::nullopt;
    }
    return std::nullopt;
}

// Where the central directory ends (the record after it), how long it is and
// the offset the records give for it, those of zip64's end record when the
// locator before the end record leads to one.
struct directory_record {
    uint64_t end;
    uint64_t len;
    uint64_t said_at;
};

std::optional<directory_record> zip64_end(const zip_file &zip, uint64_t end_at) {
    if (end_at < zip64_locator_len) return std::nullopt;
    const uint64_t locator_at = end_at - zip64_locator_len;
    std::optional<std::string> locator = read_at(zip, locator_at, zip64_locator_len);
    if (!locator || le32(*locator, 0) != zip64_locator_signature) return std::nullopt;
    // The record lies just before the locator. Bytes in front of the zip
    // move it from where the locator says (that offset, as every other, is
    // the zip's own): looked for first where a record without extensible
    // data would end at the locator, then where the locator says, if a
    // record there ends at it.
    std::optional<std::string> record;
    if (locator_at >= zip64_end_len) {
        record = read_at(zip, locator_at - zip64_end_len, zip64_end_len);
        if (record &&
            (le32(*record, 0) != zip64_end_signature || le64(*record, 4) != zip64_end_len - 12))
            record.reset();
    }
    uint64_t record_at = locator_at - zip64_end_len;
    if (!record) {
        record_at = le64(*locator, 8);
        record = read_at(zip, record_at, zip64_end_len);
        if (!record || le32(*record, 0) != zip64_end_signature || record_at > locator_at ||
            locator_at - record_at < zip64_end_len ||
            le64(*record, 4) != locator_at - record_at - 12)
            return std::nullopt;
    }
    return directory_record{record_at, le64(*record, 40), le64(*record, 48)};
}

// The central directory: where it is, how long, and how many bytes lie in
// front of the zip (the difference between where it is and where the
// records say it is), which every offset in the zip leaves out.
struct zip_directory {
    uint64_t at;
    uint64_t len;
    uint64_t prefix;
};

std::optional<zip_directory> find_directory(const zip_file &zip) {
    std::optional<zip_end> end = find_end(zip);
    if (!end) return std::nullopt;
    const uint32_t len = le32(end->record, 12), said_at = le32(end->record, 16);
    directory_record dir{end->at, len, said_at};
    if (std::optional<directory_record> wide = zip64_end(zip, end->at)) {
        // The end record's own values, where it has them, agree.
        if ((len != in_zip64 && len != wide->len) ||
            (said_at != in_zip64 && said_at != wide->said_at))
            return std::nullopt;
        dir = *wide;
    } else if (len == in_zip64 || said_at == in_zip64) {
        return std::nullopt; // a zip64 whose records are lost
    }
    // (Entry counts of 0xffff need no zip64: the entries are walked, not counted.)
    if (dir.len > directory_max || dir.len > dir.end) return std::nullopt;
    const uint64_t at = dir.end - dir.len;
    if (dir.said_at > at) return std::nullopt;
    return zip_directory{at, dir.len, at - dir.said_at};
}

// Takes the 64-bit values of the `fields` that hold in_zip64 from zip64's
// extended information in `extra` (an entry's extra field), in the order
// they are stored there; false when one is missing or the field is damaged.
bool widen(std::string_view extra, std::initializer_list<uint64_t *> fields) {
    bool needed = false;
    for (const uint64_t *f : fields)
        needed = needed || *f == in_zip64;
    if (!needed) return true;
    for (size_t at = 0; at + 4 <= extra.size();) {
        const unsigned id = le16(extra, at), len = le16(extra, at + 2);
        if (len > extra.size() - at - 4) return false;
        if (id == 0x0001) {
            size_t pos = at + 4;
            for (uint64_t *f : fields) {
                if (*f != in_zip64) continue;
                if (pos + 8 > at + 4 + len) return false;
                *f = le64(extra, pos);
                pos += 8;
            }
            return true;
        }
        at += 4 + len;
    }
    return false;
}

bool names_manifest(std::string_view name) {
    constexpr std::string_view want = "META-INF/MANIFEST.MF";
    // Only the entry's name is folded to upper case, so the wanted name must be written in
    // capitals.
    return name.size() == want.size() &&
           std::equal(name.begin(), name.end(), want.begin(),
                      [](char a, char b) { return (a >= 'a' && a <= 'z' ? a - 32 : a) == b; });
}

struct manifest_entry {
    unsigned method;
    uint64_t packed;
    uint64_t size;
    uint64_t local; // the local header's offset, as the zip gives it
};

// The manifest's entry in the central directory; a method of ~0u when
// there is none; none when the directory cannot be read. Of two entries of
// that name the last counts, as for java's JarFile and the VM's own zip
// reader: a key read from the first would miss the jars the VM follows.
std::optional<manifest_entry> find_manifest(const zip_file &zip, const zip_directory &dir) {
    // Read 64 KiB at a time.
    std::string chunk;
    uint64_t chunk_at = 0;
    auto view = [&](uint64_t off, uint64_t len) -> std::optional<std::string_view> {
        if (off > dir.len || len > dir.len - off) return std::nullopt;
        if (off < chunk_at || off + len > chunk_at + chunk.size()) {
            const uint64_t want = std::min(dir.len - off, std::max<uint64_t>(len, 1 << 16));
            std::optional<std::string> read = read_at(zip, dir.at + off, want);
            if (!read) return std::nullopt;
            chunk = std::move(*read);
            chunk_at = off;
        }
        return std::string_view(chunk).substr(static_cast<size_t>(off - chunk_at),
                                              static_cast<size_t>(len));
    };
    manifest_entry found{~0u, 0, 0, 0};
    for (uint64_t at = 0; at + entry_len <= dir.len;) {
        std::optional<std::string_view> head = view(at, entry_len);
        if (!head || le32(*head, 0) != entry_signature) return std::nullopt;
        manifest_entry e{le16(*head, 10), le32(*head, 20), le32(*head, 24), le32(*head, 42)};
        const size_t name_len = le16(*head, 28), extra_len = le16(*head, 30);
        const size_t rest = name_len + extra_len + le16(*head, 32);
        std::optional<std::string_view> name = view(at + entry_len, name_len);
        if (!name || at + entry_len + rest > dir.len) return std::nullopt;
        if (!names_manifest(*name)) {
            at += entry_len + rest;
            continue;
        }
        std::optional<std::string_view> extra = view(at + entry_len + name_len, extra_len);
        if (!extra || !widen(*extra, {&e.size, &e.packed, &e.local})) return std::nullopt;
        found = e;
        at += entry_len + rest;
    }
    return found;
}

// The manifest's bytes; empty for none; none when the zip cannot be read.
std::optional<std::string> manifest_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(end_len))
        return std::nullopt;
    const zip_file zip{fd, static_cast<uint64_t>(st.st_size)};
    std::optional<zip_directory> dir = find_directory(zip);
    if (!dir) return std::nullopt;
    std::optional<manifest_entry> e = find_manifest(zip, *dir);
    if (!e) return std::nullopt;
    if (e->method == ~0u) return std::string();
    if (e->size > manifest_max || e->packed > manifest_max || e->local > zip.size - dir->prefix)
        return std::nullopt;
    const uint64_t local = dir->prefix + e->local;
    std::optional<std::string> header = read_at(zip, local, local_len);
    if (!header || le32(*header, 0) != local_signature) return std::nullopt;
    const size_t name_len = le16(*header, 26), extra_len = le16(*header, 28);
    const uint64_t data_at = local + local_len + name_len + extra_len;
    // Unless a descriptor after the data holds them, the local header's
    // sizes are the directory's.
    if ((le16(*header, 6) & 8) == 0) {
        uint64_t packed = le32(*header, 18), size = le32(*header, 22);
        if (packed == in_zip64 || size == in_zip64) {
            std::optional<std::string> extra =
                read_at(zip, local + local_len + name_len, extra_len);
            if (!extra || !widen(*extra, {&size, &packed})) return std::nullopt;
        }
        if (packed != e->packed || size != e->size) return std::nullopt;
    }
    std::optional<std::string> data = read_at(zip, data_at, e->packed);
    if (!data) return std::nullopt;
    if (e->method == 0) return data->size() == e->size ? data : std::nullopt;
    if (e->method != 8) return std::nullopt;
    std::optional<std::string> text = inflate_raw(*data, manifest_max);
    if (!text || text->size() != e->size) return std::nullopt;
    return text;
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

std::optional<std::string> inflate_raw(std::string_view in, size_t max) {
    const zlib_api *z = zlib();
    if (!z || in.size() > UINT_MAX) return std::nullopt;
    inflate_stream stream{*z};
    z_stream &s = stream.s;
    // Raw DEFLATE (negative window bits): a zip entry has no zlib header.
    if (z->init(&s, -15, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK)
        return std::nullopt;
    stream.open = true;
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    // One byte past the bound tells a stream that goes past it from one that
    // ends there; the buffer grows as the output does.
    const size_t cap = max < std::numeric_limits<size_t>::max() ? max + 1 : max;
    std::string out;
    size_t done = 0;
    for (;;) {
        if (done == out.size()) {
            if (out.size() == cap) return std::nullopt; // past the bound
            // A manifest deflates to about a quarter of its size.
            const size_t grown =
                out.empty() ? std::max<size_t>(4096, in.size() < cap / 4 ? 4 * in.size() : cap)
                : out.size() < cap / 2 ? 2 * out.size()
                                       : cap;
            out.resize(std::min(grown, cap));
        }
        s.next_out = reinterpret_cast<Bytef *>(out.data() + done);
        s.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - done, UINT_MAX));
        const uInt room = s.avail_out;
        const int rc = z->inflate(&s, Z_NO_FLUSH);
        done += room - s.avail_out;
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR with room to spare: the input ended inside the stream.
        if (rc != Z_OK) return std::nullopt;
    }
    // Bytes after the stream's end are no part of it; nor is the byte past
    // the bound that its last call wrote.
    if (s.avail_in != 0 || done > max) return std::nullopt;
    out.resize(done);
    return out;
}

bool zlib_loads(const char *library) {
    std::optional<zlib_api> api = open_zlib(library);
    if (api) dlclose(api->handle); // only this check's reference: inflate_raw holds its own
    return api.has_value();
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
