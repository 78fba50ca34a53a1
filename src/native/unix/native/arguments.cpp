#include "arguments.h"

#include "argfiles.h"
#include "debug.h"
#include "vesk.h"

#include <cstdlib>
#include <cstring>

namespace {

// Options that take the next word as their value, and the message for a
// missing value.
struct value_option {
    const char *word;
    std::optional<std::string> arg_data::*field;
    const char *missing;
};
const value_option value_options[] = {
    {"-jvm", &arg_data::name, "Invalid Java VM name specified"},
    {"-home", &arg_data::home, "Invalid Java Home specified"},
    {"-user", &arg_data::user, "Invalid user name specified"},
};

struct text_option {
    const char *word;
    std::string arg_data::*field;
    const char *missing;
};
const text_option text_options[] = {
    {"-pidfile", &arg_data::pidf, "Invalid PID file specified"},
    {"-outfile", &arg_data::outfile, "Invalid Output File specified"},
    {"-errfile", &arg_data::errfile, "Invalid Error File specified"},
    {"-procname", &arg_data::procname, "Invalid process name specified"},
};

// Flags set to true; `attached` also turns detaching off.
struct flag_option {
    const char *word;
    bool arg_data::*field;
    bool attached;
};
const flag_option flag_options[] = {
    {"-version", &arg_data::vers, true},     {"-stop", &arg_data::stop, false},
    {"-check", &arg_data::chck, true},       {"-nodetach", nullptr, true},
    {"-service", &arg_data::service, false}, {"-install", &arg_data::install, false},
    {"-remove", &arg_data::remove, false},
};

// Words passed to the VM unchanged when they begin with one of these.
const char *const vm_prefixes[] = {"-verbose",   "-X",          "-ea",
                                   "-agentlib:", "-agentpath:", "-javaagent:"};

// The VM's module options (Java 9 and later), each passed to the VM in its
// "--name=value" form; the java command's two-word form "--name value" is
// turned into it.
const char *const module_options[] = {
    "--add-opens",           "--add-exports",   "--add-reads",
    "--add-modules",         "--limit-modules", "--module-path",
    "--upgrade-module-path", "--patch-module",  "--enable-native-access",
};

bool starts(const char *word, const char *prefix) {
    return strncmp(word, prefix, strlen(prefix)) == 0;
}

// The value word of the option at `argi`: none when there is no next word
// or it begins with "-" (a value can never begin with "-").
std::optional<std::string> optional(int argc, char **argv, int argi) {
    if (argi + 1 >= argc || argv[argi + 1] == nullptr || argv[argi + 1][0] == '-')
        return std::nullopt;
    return std::string(argv[argi + 1]);
}

// The checks of a "-D" word; false when it is rejected.
bool property(const char *word) {
    const char *eq = strchr(word, '=');
    if (eq == nullptr)
        log_debug("Parameter -D must contain one '=' character");
    else if (eq == word + 2) {
        log_error("A property name must be specified before '='");
        return false;
    }
    return true;
}

enum class step { next, done, fail };

// Matches one option word at `x` against the tables; moves `x` past a
// consumed value.
step option(arg_data &a, int argc, char **argv, int &x) {
    const char *w = argv[x];
    for (const value_option &o : value_options)
        if (strcmp(w, o.word) == 0) {
            a.*o.field = optional(argc, argv, x);
            if (!(a.*o.field)) {
                log_error("%s", o.missing);
                return step::fail;
            }
            ++x;
            return step::next;
        }
    for (const text_option &o : text_options)
        if (strcmp(w, o.word) == 0) {
            std::optional<std::string> v = optional(argc, argv, x);
            if (!v) {
                log_error("%s", o.missing);
                return step::fail;
            }
            a.*o.field = *v;
            ++x;
            return step::next;
        }
    for (const flag_option &o : flag_options)
        if (strcmp(w, o.word) == 0) {
            if (o.field != nullptr) a.*o.field = true;
            if (o.attached) a.dtch = false;
            return step::next;
        }
    if (strcmp(w, "-cp") == 0 || strcmp(w, "-classpath") == 0) {
        std::optional<std::string> v = optional(argc, argv, x);
        if (!v) {
            log_error("Invalid classpath specified");
            return step::fail;
        }
        a.opts.push_back("-Djava.class.path=" + *v);
        ++x;
        return step::next;
    }
    if (strcmp(w, "-?") == 0 || strcmp(w, "-help") == 0 || strcmp(w, "--help") == 0) {
        a.help = true;
        a.dtch = false;
        return step::done;
    }
    if (strcmp(w, "-X") == 0) {
        log_error("Option -X currently unsupported");
        log_error("Please use \"java -X\" to see your extra VM options");
        return step::next;
    }
    if (strcmp(w, "-debug") == 0) {
        log_debug_flag = true;
        return step::next;
    }
    if (strcmp(w, "-server") == 0 || strcmp(w, "-client") == 0) {
        a.name = w + 1; // as -jvm server, -jvm client
        return step::next;
    }
    if (strcmp(w, "-wait") == 0) {
        // Without a value the earlier one stands, and is tested all the same.
        if (std::optional<std::string> v = optional(argc, argv, x)) {
            a.wait = leading_int(v->c_str());
            ++x;
        }
        if (a.wait < 10) {
            log_error("Invalid wait time specified (min=10)");
            return step::fail;
        }
        return step::next;
    }
    if (strcmp(w, "-D") == 0) {
        log_error("Parameter -D must be followed by <name>=<value>");
        return step::fail;
    }
    if (starts(w, "-D")) {
        if (!property(w)) return step::fail;
        a.opts.push_back(w);
        return step::next;
    }
    for (const char *prefix : vm_prefixes)
        if (starts(w, prefix)) {
            a.opts.push_back(w);
            return step::next;
        }
    if (strcmp(w, "--enable-preview") == 0) {
        a.opts.push_back(w);
        return step::next;
    }
    for (const char *name : module_options) {
        size_t n = strlen(name);
        if (strncmp(w, name, n) != 0) continue;
        if (w[n] == '=' && w[n + 1] != '\0') {
            a.opts.push_back(w);
            return step::next;
        }
        if (w[n] != '\0') break;
        std::optional<std::string> v = optional(argc, argv, x);
        if (!v || v->empty()) break;
        a.opts.push_back(std::string(name) + "=" + *v);
        ++x;
        return step::next;
    }
    log_error("Invalid option %s", w);
    return step::fail;
}

std::optional<arg_data> parse(int argc, char **argv) {
    arg_data a;
    const char *prog = argc > 0 && argv[0] != nullptr ? argv[0] : "vesk";
    const char *slash = strrchr(prog, '/');
    // Never destroyed: log_prog points into it until the process has ended,
    // signal handlers and exit handlers included.
    static std::string *prog_name = new std::string;
    *prog_name = slash != nullptr ? slash + 1 : prog;
    log_prog = prog_name->c_str();

    for (int x = 1; x < argc && argv[x] != nullptr; ++x) {
        bool jar = strcmp(argv[x], "-jar") == 0;
        if (argv[x][0] != '-' || jar) {
            if (jar) {
                std::optional<std::string> file = optional(argc, argv, x);
                if (!file) {
                    log_error("Invalid jar file specified");
                    return std::nullopt;
                }
                a.jar = file;
                ++x;
            } else {
                a.clas = argv[x];
            }
            for (++x; x < argc && argv[x] != nullptr; ++x)
                a.args.push_back(argv[x]);
            break;
        }
        step s = option(a, argc, argv, x);
        if (s == step::fail) return std::nullopt;
        if (s == step::done) return a;
    }
    if (!a.clas && !a.jar && !a.remove) {
        log_error("No class specified");
        return std::nullopt;
    }
    return a;
}

// The words of JDK_JAVA_OPTIONS that the VM receives: VM options only.
bool is_vm_option(const std::string &w) {
    if (w == "-cp" || w == "-classpath" || w == "--enable-preview") return true;
    if (w.rfind("-D", 0) == 0 && w.size() > 2) return true;
    for (const char *prefix : vm_prefixes)
        if (w.rfind(prefix, 0) == 0) return true;
    for (const char *name : module_options)
        if (w.rfind(name, 0) == 0) return true;
    return false;
}

// Puts the VM options of JDK_JAVA_OPTIONS before the command line's, as
// the java command does; false after an error line.
bool environment_options(arg_data &a) {
    const char *env = getenv("JDK_JAVA_OPTIONS");
    if (env == nullptr || *env == '\0') return true;
    log_debug("Picked up JDK_JAVA_OPTIONS: %s", env);
    std::vector<std::string> words = argfile_words(env);
    std::vector<char *> argv = {const_cast<char *>("JDK_JAVA_OPTIONS")};
    for (std::string &w : words)
        argv.push_back(w.data());
    arg_data from_env;
    int argc = static_cast<int>(argv.size());
    for (int x = 1; x < argc; ++x) {
        if (!is_vm_option(argv[x])) {
            log_error("Invalid option in JDK_JAVA_OPTIONS: %s", argv[x]);
            return false;
        }
        if (option(from_env, argc, argv.data(), x) != step::next) return false;
    }
    a.opts.insert(a.opts.begin(), from_env.opts.begin(), from_env.opts.end());
    return true;
}

// With -jar, the jar is the whole class path: every other is dropped.
void jar_class_path(arg_data &a) {
    if (!a.jar) return;
    const std::string cp = "-Djava.class.path=";
    std::vector<std::string> opts;
    for (std::string &o : a.opts)
        if (o.rfind(cp, 0) != 0) opts.push_back(std::move(o));
    opts.push_back(cp + *a.jar);
    a.opts = std::move(opts);
}

const char *text(const std::optional<std::string> &s) {
    return s ? s->c_str() : "null";
}

void dump(const arg_data &a) {
    log_debug("+-- DUMPING PARSED COMMAND LINE ARGUMENTS --------------");
    log_debug("| Detach:          %s", IsTrueFalse(a.dtch));
    log_debug("| Show Version:    %s", IsYesNo(a.vers));
    log_debug("| Show Help:       %s", IsYesNo(a.help));
    log_debug("| Check Only:      %s", IsEnabledDisabled(a.chck));
    log_debug("| Stop:            %s", IsTrueFalse(a.stop));
    log_debug("| Wait:            %d", a.wait);
    log_debug("| Run as service:  %s", IsYesNo(a.service));
    log_debug("| Install service: %s", IsYesNo(a.install));
    log_debug("| Remove service:  %s", IsYesNo(a.remove));
    log_debug("| JVM Name:        \"%s\"", text(a.name));
    log_debug("| Java Home:       \"%s\"", text(a.home));
    log_debug("| PID File:        \"%s\"", a.pidf.c_str());
    log_debug("| User Name:       \"%s\"", text(a.user));
    log_debug("| Extra Options:   %zu", a.opts.size());
    for (const std::string &o : a.opts)
        log_debug("|   \"%s\"", o.c_str());
    if (a.jar) log_debug("| Jar File:        \"%s\"", a.jar->c_str());
    log_debug("| Class Invoked:   \"%s\"", text(a.clas));
    log_debug("| Class Arguments: %zu", a.args.size());
    for (const std::string &o : a.args)
        log_debug("|   \"%s\"", o.c_str());
    log_debug("+-------------------------------------------------------");
}

} // namespace

std::optional<arg_data> arguments(int argc, char **argv) {
    std::optional<arg_data> a;
    if (std::optional<std::vector<std::string>> words = expand_argfiles(argc, argv)) {
        std::vector<char *> expanded = {argc > 0 ? argv[0] : nullptr};
        for (std::string &w : *words)
            expanded.push_back(w.data());
        expanded.push_back(nullptr);
        a = parse(static_cast<int>(expanded.size()) - 1, expanded.data());
        if (a && !a->stop && !a->help && !environment_options(*a)) a.reset();
        if (a) jar_class_path(*a);
    }
    if (!a) {
        log_error("Cannot parse command line arguments");
        return std::nullopt;
    }
    if (log_debug_flag) dump(*a);
    return a;
}

const char *IsYesNo(bool par) {
    return par ? "Yes" : "No";
}
const char *IsTrueFalse(bool par) {
    return par ? "True" : "False";
}
const char *IsEnabledDisabled(bool par) {
    return par ? "Enabled" : "Disabled";
}
