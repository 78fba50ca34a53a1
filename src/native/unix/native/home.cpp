#include "home.h"

#include "debug.h"
#include "location.h"
#include "replace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>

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

struct file_closer {
    void operator()(FILE *f) const {
        fclose(f); // read-only: nothing is lost when closing fails
    }
};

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
    char line[path_size], with_home[path_size], lib[path_size];
    while (fgets(line, sizeof line, file.get()) != nullptr) {
        const char *name = vm_name(line);
        if (*name == '\0') continue;
        log_debug("Found VM %s definition in configuration", name);
        bool found = false;
        for (const char *const *t = location_jvm_configured; *t != nullptr && !found; ++t) {
            int r = replace(with_home, sizeof with_home, *t, "$JAVA_HOME", data.path.c_str());
            if (r != 0) {
                log_error("Can't replace home in VM library (%d)", r);
                return false;
            }
            r = replace(lib, sizeof lib, with_home, "$VM_NAME", name);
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
