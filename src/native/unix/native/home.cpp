#include "home.h"

#include "debug.h"
#include "location.h"
#include "replace.h"

#include "leading_int.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int path_size = 1024;

bool checkdir(const char *path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

const char *text(const std::optional<std::string> &s) {
    return s ? s->c_str() : "null";
}

// The first library of the default search list that exists.
std::optional<std::string> default_library(const char *path, bool &failed) {
    char buf[path_size];
    for (const char *const *t = location_jvm_default; *t != nullptr; ++t) {
        int r = replace(buf, sizeof buf, *t, "$JAVA_HOME", path);
        if (r != 0) {
            log_error("Error replacing values for JVM library (%d)", r);
            failed = true;
            return std::nullopt;
        }
        log_debug("Attempting to locate VM library %s", buf);
        if (checkfile(buf)) return std::string(buf);
    }
    return std::nullopt;
}

// One candidate directory: its record, or none when it cannot serve as a home.
std::optional<home_data> build(const char *path) {
    if (path == nullptr) return std::nullopt;
    log_debug("Attempting to locate Java Home in %s", path);
    if (!checkdir(path)) {
        log_debug("Path %s is not a directory", path);
        return std::nullopt;
    }
    home_data data;
    data.path = path;
    char buf[path_size];
    for (const char *const *t = location_jvm_cfg; *t != nullptr; ++t) {
        int r = replace(buf, sizeof buf, *t, "$JAVA_HOME", path);
        if (r != 0) {
            log_error("Error replacing values for jvm.cfg (%d)", r);
            return std::nullopt;
        }
        log_debug("Attempting to locate VM configuration file %s", buf);
        if (checkfile(buf)) {
            log_debug("Found VM configuration file at %s", buf);
            data.cfgf = buf;
            break;
        }
    }
    if (!data.cfgf) {
        log_debug("VM configuration file not found");
        bool failed = false;
        std::optional<std::string> lib = default_library(path, failed);
        if (failed) return std::nullopt;
        if (lib) data.jvms.push_back({std::nullopt, *lib});
        return data;
    }
    if (!parse(data)) log_error("Cannot parse VM configuration file %s", data.cfgf->c_str());
    return data;
}

// The ELF machine of this build; 0 accepts any.
#if defined(__x86_64__)
constexpr int this_machine = EM_X86_64;
#elif defined(__i386__)
constexpr int this_machine = EM_386;
#elif defined(__aarch64__)
constexpr int this_machine = EM_AARCH64;
#elif defined(__arm__)
constexpr int this_machine = EM_ARM;
#elif defined(__powerpc64__)
constexpr int this_machine = EM_PPC64;
#elif defined(__powerpc__)
constexpr int this_machine = EM_PPC;
#elif defined(__s390x__)
constexpr int this_machine = EM_S390;
#elif defined(__riscv)
constexpr int this_machine = EM_RISCV;
#else
constexpr int this_machine = 0;
#endif

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) close(fd); // read-only: nothing is lost
    }
};

// Whether the shared library at `path` was built for this build's
// processor, word size and byte order: a home of another architecture
// (multiarch systems install several) has libraries this process cannot load.
bool library_for_this_build(const std::string &path) {
    fd_closer f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    unsigned char h[20];
    if (f.fd < 0 || read(f.fd, h, sizeof h) != static_cast<ssize_t>(sizeof h)) return false;
    if (memcmp(h, ELFMAG, SELFMAG) != 0) return false;
    if (h[EI_CLASS] != (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32)) return false;
    bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    if (h[EI_DATA] != (little ? ELFDATA2LSB : ELFDATA2MSB)) return false;
    int machine = little ? h[18] | h[19] << 8 : h[18] << 8 | h[19];
    return this_machine == 0 || machine == this_machine;
}

// A home found by the distribution's conventions counts only when one of
// its VM libraries can be loaded by this build.
std::optional<home_data> usable(const std::string &path) {
    std::optional<home_data> data = build(path.c_str());
    if (!data) return std::nullopt;
    for (const home_jvm &jvm : data->jvms)
        if (library_for_this_build(jvm.libr)) return data;
    log_debug("Java Home %s has no VM library for this build", path.c_str());
    return std::nullopt;
}

// The home of the first `java` command on PATH, its links resolved
// (/usr/bin/java -> /etc/alternatives/java -> <home>/bin/java).
std::optional<std::string> java_command_home() {
    const char *path = getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest = path;
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty()) continue; // an empty entry is the working directory: not a place to trust
        std::string java = std::string(dir) + "/java";
        if (!checkfile(java.c_str()) || access(java.c_str(), X_OK) != 0) continue;
        std::unique_ptr<char, decltype(&free)> real(realpath(java.c_str(), nullptr), &free);
        if (!real) {
            log_debug("Attempting the java command %s (%m)", java.c_str());
            return std::nullopt;
        }
        log_debug("Attempting the java command %s (%s)", java.c_str(), real.get());
        std::string_view target = real.get();
        constexpr std::string_view tail = "/bin/java";
        if (target.size() <= tail.size() || target.substr(target.size() - tail.size()) != tail)
            return std::nullopt;
        return std::string(target.substr(0, target.size() - tail.size()));
    }
    return std::nullopt;
}

struct file_closer {
    void operator()(FILE *f) const {
        fclose(f); // read-only: nothing is lost when closing fails
    }
};

struct dir_closer {
    void operator()(DIR *d) const {
        closedir(d); // read-only: nothing is lost when closing fails
    }
};

} // namespace

int feature_version(const std::string &home) {
    std::unique_ptr<FILE, file_closer> release(fopen((home + "/release").c_str(), "re"));
    char *line = nullptr; // getline's buffer, grown as it needs
    size_t size = 0;
    int version = 0;
    while (release && getline(&line, &size, release.get()) >= 0) {
        std::string_view text = line;
        if (!text.starts_with("JAVA_VERSION=")) continue;
        std::string value(text.substr(13));
        value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
        if (value.rfind("1.", 0) == 0) value = value.substr(2);
        version = std::max(0, leading_int(value.c_str()));
        break;
    }
    free(line);
    return version;
}

namespace {

// Of the homes under `root`, the one with the highest feature version that
// has a VM library for this build; by name among equal versions.
std::optional<home_data> newest_under(const char *root) {
    log_debug("Searching %s for the newest Java Home", root);
    std::unique_ptr<DIR, dir_closer> dir(opendir(root));
    if (!dir) {
        log_debug("Cannot read %s (%m)", root);
        return std::nullopt;
    }
    std::vector<std::pair<int, std::string>> homes;
    while (struct dirent *e = readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = std::string(root) + "/" + name;
        if (!checkdir(path.c_str())) continue;
        homes.push_back({feature_version(path), path});
    }
    std::sort(homes.begin(), homes.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    for (const auto &[version, path] : homes) {
        log_debug("Java Home candidate %s, feature version %d", path.c_str(), version);
        if (std::optional<home_data> data = usable(path)) return data;
    }
    return std::nullopt;
}

// Where distributions put Java, after the fixed list: the java command's
// home, the distribution's default homes, then the newest home installed.
std::optional<home_data> distribution_home() {
    if (std::optional<std::string> home = java_command_home())
        if (std::optional<home_data> data = usable(*home)) return data;
    for (const char *const *h = location_home_distribution; *h != nullptr; ++h)
        if (std::optional<home_data> data = usable(*h)) return data;
    return newest_under(location_jvm_root);
}

std::optional<home_data> find(const char *path) {
    if (path == nullptr) {
        log_debug("Home not specified on command line, using environment");
        path = getenv("JAVA_HOME");
    }
    std::optional<home_data> data;
    if (path == nullptr) {
        log_debug("Home not on command line or in environment, searching");
        for (const char *const *h = location_home; *h != nullptr && !data; ++h)
            data = build(*h);
        if (!data) data = distribution_home();
    } else {
        data = build(path);
    }
    if (data) log_debug("Java Home located in %s", data->path.c_str());
    return data;
}

void dump(const home_data &data) {
    log_debug("+-- DUMPING JAVA HOME STRUCTURE ------------------------");
    log_debug("| Java Home:       \"%s\"", data.path.c_str());
    log_debug("| Java VM Config.: \"%s\"", text(data.cfgf));
    log_debug("| Found JVMs:      %zu", data.jvms.size());
    for (const home_jvm &jvm : data.jvms) {
        log_debug("| JVM Name:        \"%s\"", text(jvm.name));
        log_debug("|                  \"%s\"", jvm.libr.c_str());
    }
    log_debug("+-------------------------------------------------------");
}

// The VM name of one configuration line, cut in place; empty when the line
// names none.
char *vm_name(char *line) {
    if (char *hash = strchr(line, '#')) *hash = '\0';
    while (*line == ' ' || *line == '\t' || *line == '-')
        ++line;
    size_t n = strlen(line);
    while (n > 0 && strchr("\r\n\t ", line[n - 1]) != nullptr)
        line[--n] = '\0';
    if (char *blank = strchr(line, ' ')) *blank = '\0';
    return line;
}

} // namespace

bool checkfile(const char *path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<home_data> home(const char *path) {
    std::optional<home_data> data = find(path);
    if (!data) {
        log_error("Cannot locate Java Home");
        return std::nullopt;
    }
    if (log_debug_flag) dump(*data);
    return data;
}

bool parse(home_data &data) {
    const char *cfgf = data.cfgf->c_str();
    std::unique_ptr<FILE, file_closer> file(fopen(cfgf, "re"));
    if (!file) {
        log_debug("Can't open %s\n", cfgf);
        return false;
    }
    char line[path_size], lib[path_size];
    while (fgets(line, sizeof line, file.get()) != nullptr) {
        const char *name = vm_name(line);
        if (*name == '\0') continue;
        log_debug("Found VM %s definition in configuration", name);
        bool found = false;
        for (const char *const *t = location_jvm_configured; *t != nullptr && !found; ++t) {
            int r = replace(lib, sizeof lib, *t, "$JAVA_HOME", data.path.c_str());
            if (r != 0) {
                log_error("Can't replace home in VM library (%d)", r);
                return false;
            }
            // Both placeholders in one pass over the template: the home's
            // path and the VM's name go in as they are, never searched again.
            r = replace_pair(lib, sizeof lib, *t, "$JAVA_HOME", data.path.c_str(), "$VM_NAME",
                             name);
            if (r != 0) {
                log_error("Can't replace name in VM library (%d)", r);
                return false;
            }
            log_debug("Checking library %s", lib);
            found = checkfile(lib);
        }
        if (!found) {
            log_debug("Cannot locate library for VM %s (skipping)", name);
            continue;
        }
        if (data.jvms.size() == home_max_jvms) {
            log_debug("Too many VMs in %s, skipping VM %s", cfgf, name);
            continue;
        }
        data.jvms.push_back({std::string(name), std::string(lib)});
    }
    // A read error ends the file early, like an unreadable one.
    return ferror(file.get()) == 0;
}
