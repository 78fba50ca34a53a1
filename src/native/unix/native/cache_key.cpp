// Temporary: the key as the controller computed it so far.
#include "cache_key.h"

#include "debug.h"
#include "home.h"
#include "manifest.h"
#include "unique_fd.h"
#include "vm_plan.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string identity(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return path + " absent\n";
    char buf[256];
    snprintf(buf, sizeof buf, " %llu %llu %llu %lld.%09ld %lld.%09ld %o\n",
             static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
             static_cast<unsigned long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
             st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec,
             static_cast<unsigned>(st.st_mode));
    return path + buf;
}

bool is_wildcard(const std::string &entry) {
    return entry == "*" || entry.ends_with("/*");
}

// A class path entry "dir/*" stands for the jars in dir, as the VM expands
// it: the directory's identity, and its jars (sorted) into `jars`.
std::string wildcard_identity(const std::string &entry, std::vector<std::string> &jars) {
    std::string dir = entry.size() == 1 ? "." : entry.substr(0, entry.size() - 2);
    std::string text = identity(dir);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return text;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        std::string_view n = e->d_name;
        if (n.size() > 4 && (n.ends_with(".jar") || n.ends_with(".JAR"))) names.emplace_back(n);
    }
    closedir(d); // read-only: nothing is lost when closing fails
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        jars.push_back(dir + "/" + n);
    return text;
}

std::string hex_hash(const std::string &text) {
    uint64_t h = 14695981039346656037ULL, g = 0x9e3779b97f4a7c15ULL;
    for (unsigned char c : text) {
        h = (h ^ c) * 1099511628211ULL;
        g = (g ^ c) * 0x100000001b3ULL + 0x51ed27;
        g ^= g >> 29;
    }
    char buf[40];
    snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(h),
             static_cast<unsigned long long>(g));
    return buf;
}

// The entries of a path list, an empty one the working directory.
std::vector<std::string> split_path(const std::string &list) {
    std::vector<std::string> entries;
    for (size_t at = 0;;) {
        size_t end = list.find(':', at);
        std::string entry = list.substr(at, end == std::string::npos ? end : end - at);
        entries.push_back(entry.empty() ? "." : entry);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return entries;
}

// The option's name when it makes the VM read classes or options that the
// key cannot follow, or use an archive of its own: the archive would hold
// classes whose source the key does not cover, or clash with the command
// line's.
std::optional<std::string_view> unkeyable_option(std::string_view word) {
    for (std::string_view start :
         {"--patch-module", "-Xbootclasspath:", "-Xbootclasspath/p:", "-XX:VMOptionsFile=",
          "-XX:Flags=", "-XX:SharedArchiveFile=", "-XX:ArchiveClassesAtExit=",
          "-XX:+AutoCreateSharedArchive", "-XX:AOTCache=", "-XX:AOTCacheOutput=", "-XX:AOTMode=",
          "-XX:AOTConfiguration=", "-XX:+RecordDynamicDumpInfo", "-Xshare:dump"})
        if (word.starts_with(start))
            return start.ends_with('=') ? start.substr(0, start.size() - 1) : start;
    return std::nullopt;
}

// The identity of a jar that a boot class path or module path names; a
// module path's directory stands for the jars in it. Empty, after the
// error line, for what the key cannot follow: a directory of classes (an
// exploded module, a boot class path directory).
std::string path_identity(const std::string &entry, bool modules) {
    struct stat st;
    if (stat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return identity(entry);
    if (modules) {
        std::vector<std::string> jars;
        std::string text = wildcard_identity(entry + "/*", jars);
        DIR *d = opendir(entry.c_str());
        size_t others = 0;
        if (d != nullptr) {
            while (struct dirent *e = readdir(d)) {
                std::string_view n = e->d_name;
                if (n != "." && n != "..") ++others;
            }
            closedir(d); // read-only: nothing is lost when closing fails
        }
        if (d != nullptr && others == jars.size()) {
            for (const std::string &j : jars)
                text += identity(j);
            return text;
        }
    }
    log_error("Cannot keep a class-data archive with the directory %s of classes: running "
              "without one",
              entry.c_str());
    return {};
}

} // namespace

std::string old_key_text(const arg_data &args, const home_data &jdk) {
    std::string text = "vesk class-data key 1\n";
    text += "feature " + std::to_string(feature_version(jdk.path)) + "\n";
    text += identity(jdk.path + "/release");
    for (const home_jvm &jvm : jdk.jvms)
        text += identity(jvm.libr);
    if (args.name) text += "jvm " + *args.name + "\n";
    text += identity(loader_origin());
    std::string class_path = ".";
    for (const std::string &w : vm_option_words(args)) {
        text += "option " + w + "\n";
        if (w.rfind("-Djava.class.path=", 0) == 0) class_path = w.substr(18);
    }
    if (args.clas) text += "class " + *args.clas + "\n";
    // The jars that options other than the class path name: the VM loads
    // classes from them, and the archive holds those classes. Where vesk
    // cannot tell what an option makes the VM read, it keeps no archive.
    std::vector<std::string> agents;
    for (const std::string &w : vm_option_words(args)) {
        std::string_view word = w;
        const std::optional<std::string_view> refused = unkeyable_option(word);
        if (refused) {
            log_error("Cannot keep a class-data archive with %s: running without one",
                      std::string(*refused).c_str());
            return {};
        }
        for (std::string_view start :
             {"-Xbootclasspath/a:", "--module-path=", "--upgrade-module-path=", "-javaagent:"}) {
            if (!word.starts_with(start)) continue;
            std::string_view value = word.substr(start.size());
            if (start == "-javaagent:") {
                // The agent's jar joins the class path, options after '='.
                agents.emplace_back(value.substr(0, value.find('=')));
                continue;
            }
            const bool modules = start != "-Xbootclasspath/a:";
            for (const std::string &entry : split_path(std::string(value))) {
                std::string keyed = path_identity(entry, modules);
                if (keyed.empty()) return {};
                text += keyed;
            }
        }
    }
    std::vector<std::string> entries = split_path(class_path);
    for (std::string &a : agents) {
        // An agent's Boot-Class-Path: jars of the boot loader, keyed as
        // those of -Xbootclasspath/a.
        unique_fd jar(open(a.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat js;
        if (jar && fstat(jar.get(), &js) == 0 && S_ISREG(js.st_mode)) {
            const size_t slash = a.rfind('/');
            const std::string dir = slash == std::string::npos ? "." : a.substr(0, slash);
            std::optional<std::vector<std::string>> boot =
                manifest_class_path(jar.get(), dir, "boot-class-path");
            if (!boot) {
                log_error("Cannot read the manifest of %s for a class-data archive: running "
                          "without one",
                          a.c_str());
                return {};
            }
            for (const std::string &b : *boot) {
                std::string keyed = path_identity(b, false);
                if (keyed.empty()) return {};
                text += keyed;
            }
        }
        entries.push_back(std::move(a));
    }
    // Then the jars that a jar's manifest's Class-Path names (that of -jar,
    // or of any other jar), and theirs in turn, as the application class
    // loader follows them: the AOT cache would run the classes of a jar
    // replaced there.
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries.size() > 4096) {
            log_error("Cannot key a class-data archive for a class path of more than 4096 "
                      "jars: running without one");
            return {};
        }
        const std::string entry = entries[i];
        // The VM archives classes of jars only, and refuses to write an
        // archive at all (ending with an error) for a class path with a
        // directory that holds anything.
        struct stat st;
        if (!entry.ends_with("*") && stat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            log_error("Cannot keep a class-data archive with the directory %s on the class "
                      "path: running without one",
                      entry.c_str());
            return {};
        }
        if (is_wildcard(entry)) {
            // The directory's own identity tells a jar added or removed.
            std::vector<std::string> jars;
            text += wildcard_identity(entry, jars);
            for (std::string &j : jars)
                entries.push_back(std::move(j));
            continue;
        }
        text += identity(entry);
        unique_fd jar(open(entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat js;
        // Absent, or no file: its identity says so.
        if (!jar || fstat(jar.get(), &js) != 0 || !S_ISREG(js.st_mode)) continue;
        const size_t slash = entry.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : entry.substr(0, slash);
        std::optional<std::vector<std::string>> more = manifest_class_path(jar.get(), dir);
        if (!more) {
            log_error("Cannot read the manifest of %s for a class-data archive: running "
                      "without one",
                      entry.c_str());
            return {};
        }
        for (std::string &m : *more)
            if (std::find(entries.begin(), entries.end(), m) == entries.end())
                entries.push_back(std::move(m));
    }
    return text;
}

cache_key cache_key_as_user(const arg_data &args, const home_data &jdk,
                            const std::string &service_text, uid_t uid) {
    cache_key k;
    std::string text = old_key_text(args, jdk);
    if (text.empty()) {
        k.refusal = "(logged)";
        return k;
    }
    text += "user " + std::to_string(uid) + "\n";
    k.key = hex_hash(text);
    k.service = hex_hash(service_text).substr(0, 16);
    return k;
}
