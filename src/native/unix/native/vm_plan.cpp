#include "vm_plan.h"

#include "debug.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace {

constexpr std::string_view class_path_option = "-Djava.class.path=";
constexpr std::string_view boot_append_option = "-Xbootclasspath/a:";

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Whether an entry of a colon-separated path is a file named like the library.
bool names_library(std::string_view entries) {
    while (true) {
        size_t colon = entries.find(':');
        std::string_view entry = entries.substr(0, colon);
        size_t slash = entry.rfind('/');
        // Only a file of that name is the library: a path that names nothing,
        // or a directory, does not count.
        struct stat st;
        if (is_library_file_name(entry.substr(slash == std::string_view::npos ? 0 : slash + 1)) &&
            stat(std::string(entry).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return true;
        if (colon == std::string_view::npos) return false;
        entries.remove_prefix(colon + 1);
    }
}

// Whether an entry of the class path or of the boot class path in `opts`
// is a file named like the library.
bool library_named(const std::vector<std::string> &opts) {
    const std::string *class_path = nullptr; // the VM takes the last one given
    for (const std::string &o : opts) {
        if (o.rfind(class_path_option, 0) == 0) class_path = &o;
        if (o.rfind(boot_append_option, 0) == 0 &&
            names_library(std::string_view(o).substr(boot_append_option.size())))
            return true;
    }
    return class_path != nullptr &&
           names_library(std::string_view(*class_path).substr(class_path_option.size()));
}

void append_words(std::vector<std::string> &words, const char *variable) {
    const char *value = getenv(variable);
    std::string_view rest = value != nullptr ? value : "";
    for (;;) {
        size_t begin = rest.find_first_not_of(" \t\n\r\f\v");
        if (begin == std::string_view::npos) return;
        rest.remove_prefix(begin);
        size_t end = std::min(rest.find_first_of(" \t\n\r\f\v"), rest.size());
        words.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
}

// Without a class path on the command line, the one java gives the VM:
// CLASSPATH's (an empty one too), else the working directory. The VM's own
// default is the empty string.
void add_default_class_path(std::vector<std::string> &opts) {
    for (const std::string &o : opts)
        if (o.starts_with(class_path_option)) return;
    const char *variable = getenv("CLASSPATH");
    opts.push_back(std::string(class_path_option) + (variable != nullptr ? variable : "."));
}

} // namespace

bool is_library_file_name(std::string_view name) {
    if (name == library_name) return true;
    constexpr std::string_view stem = "vesk-daemon-";
    if (name.rfind(stem, 0) != 0 || !ends_with(name, ".jar")) return false;
    std::string_view version = name.substr(stem.size(), name.size() - stem.size() - 4);
    // A build tool's name for a release: the version begins with a digit,
    // or is Debian's Maven repository's own ("debian"). Its jars of sources
    // and of javadoc hold no classes.
    if (version == "debian") return true;
    return !version.empty() && version[0] >= '0' && version[0] <= '9' &&
           !ends_with(version, "-sources") && !ends_with(version, "-javadoc");
}

std::optional<std::string> own_library() {
    std::unique_ptr<char, decltype(&free)> exe(realpath("/proc/self/exe", nullptr), &free);
    if (!exe) return std::nullopt;
    std::string dir = exe.get();
    dir.resize(dir.rfind('/'));
    for (std::string jar : {dir + "/../share/java/" + library_name, dir + "/" + library_name}) {
        struct stat st;
        if (stat(jar.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return jar;
    }
    return std::nullopt;
}

std::string loader_origin() {
    if (std::optional<std::string> jar = own_library()) return *jar;
    return "/proc/self/exe";
}

// The library goes at the end of the boot class path, where the VM reads it
// itself: on the class path, the application class loader would first load
// the zip and jar machinery, and then define, verify and protect every
// class of the loader on the way to a started service.
bool add_library(std::vector<std::string> &opts, const std::string &jar) {
    if (library_named(opts)) return false;
    opts.push_back(std::string(boot_append_option) + jar);
    return true;
}

std::vector<std::string> vm_option_words(const arg_data &args) {
    std::vector<std::string> words;
    append_words(words, "JAVA_TOOL_OPTIONS");
    std::vector<std::string> own = args.opts;
    add_default_class_path(own);
    words.insert(words.end(), own.begin(), own.end());
    append_words(words, "_JAVA_OPTIONS");
    return words;
}

std::string class_path_of(const std::vector<std::string> &words) {
    std::string path = ".";
    for (const std::string &w : words)
        if (w.starts_with(class_path_option)) path = w.substr(class_path_option.size());
    return path;
}

bool log_missing_class_path(const std::vector<std::string> &words) {
    const std::string path = class_path_of(words);
    bool all = true;
    for (std::string_view rest = path;;) {
        const size_t colon = rest.find(':');
        std::string entry(rest.substr(0, colon));
        // An empty entry is the working directory, as for the VM.
        const std::string looked = entry == "*"            ? std::string(".")
                                   : entry.ends_with("/*") ? entry.substr(0, entry.size() - 2)
                                                           : entry;
        struct stat st;
        if (!looked.empty() && stat(looked.c_str(), &st) < 0) {
            all = false;
            if (errno == ENOENT || errno == ENOTDIR)
                log_error("Class path entry %s does not exist", entry.c_str());
            else
                log_error("Cannot reach class path entry %s (%m)", entry.c_str());
        }
        if (colon == std::string_view::npos) return all;
        rest.remove_prefix(colon + 1);
    }
}

bool vm_flag_on(const std::vector<std::string> &words, std::string_view name) {
    bool on = false;
    for (const std::string &w : words) {
        std::string_view word = w;
        if (word.size() == 5 + name.size() && word.substr(0, 4) == "-XX:" &&
            (word[4] == '+' || word[4] == '-') && word.substr(5) == name)
            on = word[4] == '+';
    }
    return on;
}

std::vector<std::string> vm_log_options(const std::vector<std::string> &words) {
    for (const std::string &w : words)
        if (w.rfind("-Xlog", 0) == 0) return {};
    // The default configuration less its output: the same warnings and
    // errors, decorated as under java, on standard error.
    return {"-Xlog:disable", "-Xlog:all=warning:stderr:uptime,level,tags"};
}

vm_plan plan_vm(const arg_data &args, archive_plan archive) {
    vm_plan plan;
    plan.options = args.opts;
    add_default_class_path(plan.options);
    std::vector<std::string> log_opts = vm_log_options(vm_option_words(args));
    plan.log_ours = !log_opts.empty();
    for (std::string &o : log_opts)
        plan.options.push_back(std::move(o));
    for (const std::string &o : archive.options)
        plan.options.push_back(o);
    // The loader: a vesk-daemon.jar that the class path or the boot class
    // path names holds it (an application's own copy, of this release or an
    // earlier one). Otherwise the launcher defines its own copy once the VM
    // is up, but for a child that trains or starts from a class-data
    // archive: the VM archives only classes it read from a file, and a
    // service class only with the interfaces it implements, so the library
    // goes on the boot class path then.
    if (library_named(plan.options)) {
        log_debug("The loader comes from the %s on the class path or the boot class path",
                  library_name);
    } else if (std::optional<std::string> jar =
                   archive.mode == archive_mode::none ? std::nullopt : own_library()) {
        add_library(plan.options, *jar);
        log_debug("Boot class path extended with %s", jar->c_str());
    } else {
        plan.define_loader = true;
    }
    plan.archive = std::move(archive);
    return plan;
}
