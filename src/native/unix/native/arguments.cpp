#include "arguments.h"

#include "argfiles.h"
#include "debug.h"
#include "leading_int.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using side = option_side;
using value = option_value;
using store = option_store;

// `field` may be null, as for "-nodetach", whose whole effect is then `foreground`.
constexpr option_row flag(const char *word, bool arg_data::*field, bool foreground = false) {
    return {word,  value::none, side::launcher, store::flag, nullptr,
            field, nullptr,     nullptr,        foreground};
}
constexpr option_row text(const char *word, std::string arg_data::*field, const char *missing) {
    return {word, value::next, side::launcher, store::text, missing, nullptr, field};
}
// Unlike `text`, the target is an optional without a default, so later code can tell an option
// that was not given from one given an empty value.
constexpr option_row maybe(const char *word, std::optional<std::string> arg_data::*field,
                           const char *missing) {
    return {word, value::next, side::launcher, store::maybe_text, missing, nullptr, nullptr, field};
}
constexpr option_row launcher(const char *word, option_store how, bool foreground = false) {
    return {word, value::none, side::launcher, how, nullptr, nullptr, nullptr, nullptr, foreground};
}
// A word the VM takes as it is; a prefix when `how` is `attached`.
constexpr option_row vm(const char *word, option_value how = value::none) {
    return {word, how, side::vm, store::vm_word};
}
// A module option: "--name=value" or "--name value", to the VM as the first.
constexpr option_row module(const char *word) {
    return {word, value::joined, side::vm, store::module};
}

// Used both as the row's `missing` text and by launcher_option, so an absent value and a malformed
// one give the same error line.
constexpr const char *invalid_rule =
    "Invalid readiness rule specified (start, listen or listen=PORT)";

constexpr const char *invalid_listen = "Invalid listening address specified ([ADDRESS:]PORT)";
constexpr const char *invalid_watchdog = "Invalid watchdog time specified (min=1)";
constexpr const char *invalid_backoff = "Invalid back-off specified (FIRST[:MAX] seconds)";
constexpr const char *invalid_restarts = "Invalid restart limit specified (N[/SECONDS])";

const option_row rows[] = {
    // The launcher's own.
    maybe("-jvm", &arg_data::name, "Invalid Java VM name specified"),
    maybe("-home", &arg_data::home, "Invalid Java Home specified"),
    maybe("-user", &arg_data::user, "Invalid user name specified"),
    maybe("-cache", &arg_data::cache, "Invalid cache directory specified"),
    text("-pidfile", &arg_data::pidf, "Invalid PID file specified"),
    text("-outfile", &arg_data::outfile, "Invalid Output File specified"),
    text("-errfile", &arg_data::errfile, "Invalid Error File specified"),
    text("-procname", &arg_data::procname, "Invalid process name specified"),
    {"-wait", value::optional_next, side::launcher, store::wait},
    {"-ready", value::next, side::launcher, store::ready, invalid_rule},
    {"-listen", value::next, side::launcher, store::listen, invalid_listen},
    {"-watchdog", value::next, side::launcher, store::watchdog, invalid_watchdog},
    {"-backoff", value::next, side::launcher, store::backoff, invalid_backoff},
    {"-restarts", value::next, side::launcher, store::restarts, invalid_restarts},
    flag("-nohandover", &arg_data::nohandover),
    flag("-version", &arg_data::vers, true),
    flag("-check", &arg_data::chck, true),
    flag("-nodetach", nullptr, true),
    flag("-stop", &arg_data::stop),
    flag("-status", &arg_data::status),
    flag("-reload", &arg_data::reload),
    flag("-reopen", &arg_data::reopen),
    flag("-service", &arg_data::service),
    flag("-install", &arg_data::install),
    flag("-remove", &arg_data::remove),
    launcher("-help", store::help, true),
    launcher("-?", store::help, true),
    launcher("--help", store::help, true),
    launcher("-debug", store::debug),
    launcher("-server", store::vm_name),
    launcher("-client", store::vm_name),
    {"-jar", value::next, side::launcher, store::jar, "Invalid jar file specified"},
    // The java command's, for the VM and its run.
    {"-cp", value::next, side::vm, store::class_path, "Invalid classpath specified"},
    {"-classpath", value::next, side::vm, store::class_path, "Invalid classpath specified"},
    {"--class-path", value::joined, side::vm, store::class_path, "Invalid classpath specified"},
    {"-showversion", value::none, side::vm, store::flag, nullptr, &arg_data::showversion},
    {"-X", value::none, side::vm, store::x_alone},
    {"-D", value::attached, side::vm, store::property},
    vm("-X", value::attached),
    vm("-verbose", value::attached),
    vm("-ea", value::attached),
    vm("-agentlib:", value::attached),
    vm("-agentpath:", value::attached),
    vm("-javaagent:", value::attached),
    vm("--enable-preview"),
    module("--add-opens"),
    module("--add-exports"),
    module("--add-reads"),
    module("--add-modules"),
    module("--limit-modules"),
    module("--module-path"),
    module("--upgrade-module-path"),
    module("--patch-module"),
    module("--enable-native-access"),
};

// The value word of the option at `argi`: none when there is no next word
// or it begins with "-" (a value can never begin with "-").
std::optional<std::string> optional(int argc, char **argv, int argi) {
    // The bounds test comes first because environment_options passes a vector with no null at its
    // end. An empty next word is still a value here, since its first character is the terminator
    // and not "-".
    if (argi + 1 >= argc || argv[argi + 1] == nullptr || argv[argi + 1][0] == '-')
        return std::nullopt;
    return std::string(argv[argi + 1]);
}

// The checks of a "-D" word; false when it is rejected.
bool property(const char *word) {
    // The word is known to begin with "-D", so index 2 is the first character of the name or the
    // terminator. "-D" and "-D=x" are rejected, while "-Dname" without "=" gets only a debug line
    // and goes on to the VM.
    if (word[2] == '\0') {
        log_error("Parameter -D must be followed by <name>=<value>");
        return false;
    }
    const char *eq = strchr(word, '=');
    if (eq == nullptr)
        log_debug("Parameter -D must contain one '=' character");
    else if (eq == word + 2) {
        log_error("A property name must be specified before '='");
        return false;
    }
    return true;
}

// `done` ends the parse successfully at once, leaving the remaining words unread; `fail` means the
// error has already been logged, or that a row has a store its side does not handle.
enum class step { next, done, fail };

// The launcher's half: what its own options set in the record.
step launcher_option(arg_data &a, const option_row &row, const char *word,
                     const std::optional<std::string> &v) {
    if (row.foreground) a.dtch = false;
    switch (row.store) {
    case store::flag:
        if (row.flag != nullptr) a.*row.flag = true;
        return step::next;
    case store::text:
        a.*row.text = *v;
        return step::next;
    case store::maybe_text:
        a.*row.maybe = v;
        return step::next;
    case store::wait:
        // Without a value the earlier one stands, and is tested all the same.
        if (v) a.wait = leading_int(v->c_str());
        if (a.wait < 10) {
            log_error("Invalid wait time specified (min=10)");
            return step::fail;
        }
        return step::next;
    case store::ready:
        a.ready = ready_rule_of(*v);
        if (!a.ready) {
            log_error("%s", invalid_rule);
            return step::fail;
        }
        return step::next;
    case store::listen:
        a.listen = listen_address_of(*v);
        if (!a.listen) {
            log_error("%s", invalid_listen);
            return step::fail;
        }
        return step::next;
    case store::watchdog: {
        // A whole number: "10s" or "1.5" is refused rather than read in part.
        char *end = nullptr;
        errno = 0;
        long seconds = strtol(v->c_str(), &end, 10);
        if (errno != 0 || end == v->c_str() || *end != '\0' || seconds < 1 ||
            seconds > max_watchdog_seconds) {
            log_error("%s", invalid_watchdog);
            return step::fail;
        }
        a.watchdog = static_cast<int>(seconds);
        return step::next;
    }
    case store::backoff:
    case store::restarts:
        if (!(row.store == store::backoff ? parse_backoff : parse_restarts)(*v, a.policy)) {
            log_error("%s", row.missing);
            return step::fail;
        }
        return step::next;
    case store::help:
        a.help = true;
        return step::done;
    case store::debug:
        log_debug_flag = true;
        return step::next;
    case store::vm_name:
        a.name = word + 1; // as -jvm server, -jvm client
        return step::next;
    default:
        return step::fail; // no launcher row stores otherwise
    }
}

// The VM's half: the options the VM receives, and the run's own.
step vm_option(arg_data &a, const option_row &row, const char *word,
               const std::optional<std::string> &v) {
    switch (row.store) {
    case store::flag:
        // No null test as in launcher_option: the one VM row with this store, "-showversion",
        // names a field. A new VM flag row must do so too.
        a.*row.flag = true;
        return step::next;
    case store::class_path:
        // Each class path option adds another entry and none replaces an earlier one;
        // jar_class_path later drops them all when a jar was given.
        a.opts.push_back("-Djava.class.path=" + *v);
        return step::next;
    case store::property:
        if (!property(word)) return step::fail;
        a.opts.push_back(word);
        return step::next;
    case store::x_alone:
        // The messages are errors, but the parse goes on and the word is left out of the VM's
        // options.
        log_error("Option -X currently unsupported");
        log_error("Please use \"java -X\" to see your extra VM options");
        return step::next;
    case store::vm_word:
        a.opts.push_back(word);
        return step::next;
    case store::module:
        // Built from the row's word and not from the word given, so "--add-reads a=b" and
        // "--add-reads=a=b" both become the single option "--add-reads=a=b".
        a.opts.push_back(std::string(row.word) + "=" + *v);
        return step::next;
    default:
        return step::fail; // no VM row stores otherwise
    }
}

// The value of the option `row` at `x`, moving `x` past a value word;
// false after the error line for a missing one.
bool option_value_of(const option_row &row, int argc, char **argv, int &x,
                     std::optional<std::string> &v) {
    const char *w = argv[x];
    // find_option matched the row, so `w` begins with the row's word and w[n] is within the
    // string, at worst its terminator.
    size_t n = strlen(row.word);
    switch (row.value) {
    case value::none:
        return true;
    case value::attached:
        v = std::string(w + n);
        return true;
    case value::optional_next:
        v = optional(argc, argv, x);
        if (v) ++x;
        return true;
    case value::next:
    case value::joined:
        // Only a joined row can get here with "=": a `next` row matches the exact word alone, so
        // its w[n] is the terminator and the value is the following word.
        if (w[n] == '=') {
            v = std::string(w + n + 1);
        } else {
            v = optional(argc, argv, x);
            if (v) ++x;
        }
        // A joined value may not be empty; a next word may.
        if (v && (row.value == value::next || !v->empty())) return true;
        // "--class-path" with nothing usable after it logs the row's own message, whereas
        // "--class-path=" logs "Invalid option --class-path=". Module rows have no message and use
        // the second form in both cases.
        if (row.missing != nullptr && w[n] == '\0')
            log_error("%s", row.missing);
        else
            log_error("Invalid option %s", w);
        return false;
    }
    return false;
}

// Matches one option word at `x` against the table; moves `x` past a
// consumed value.
step option(arg_data &a, int argc, char **argv, int &x) {
    // Taken before option_value_of moves `x`, so that `w` remains the option word when `x` already
    // stands on its value.
    const char *w = argv[x];
    const option_row *row = find_option(w);
    if (row == nullptr) {
        log_error("Invalid option %s", w);
        return step::fail;
    }
    std::optional<std::string> v;
    if (!option_value_of(*row, argc, argv, x, v)) return step::fail;
    return row->side == side::launcher ? launcher_option(a, *row, w, v) : vm_option(a, *row, w, v);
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
        const option_row *row = argv[x][0] == '-' ? find_option(argv[x]) : nullptr;
        if (argv[x][0] != '-' || (row != nullptr && row->store == store::jar)) {
            if (row != nullptr) {
                std::optional<std::string> file;
                if (!option_value_of(*row, argc, argv, x, file)) return std::nullopt;
                a.jar = file;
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
    // The commands on a running instance need no class.
    if (!a.clas && !a.jar && !a.remove && !a.stop && !a.status && !a.reload && !a.reopen) {
        log_error("No class specified");
        return std::nullopt;
    }
    return a;
}

// The words of JDK_JAVA_OPTIONS as java makes them: white space separates
// them and quotes group, with no comments and no escapes; an "@file" word
// is expanded. Null after an error line.
std::optional<std::vector<std::string>> environment_words(const char *env) {
    std::vector<std::string> words;
    for (const char *p = env; *p != '\0';) {
        if (isspace(static_cast<unsigned char>(*p))) {
            ++p;
            continue;
        }
        std::string word;
        // Quotes may open in the middle of a word and are removed: -Da="b c"d yields the one word
        // "-Da=b cd". An empty pair of quotes alone yields an empty word, which is still kept.
        while (*p != '\0' && !isspace(static_cast<unsigned char>(*p))) {
            if (*p != '"' && *p != '\'') {
                word += *p++;
                continue;
            }
            // Searches for the same quote character only, so a single quote inside double quotes
            // is ordinary text, and the other way round.
            const char *close = strchr(p + 1, *p);
            if (close == nullptr) {
                log_error("Unmatched quote in environment variable JDK_JAVA_OPTIONS");
                return std::nullopt;
            }
            word.append(p + 1, close);
            p = close + 1;
        }
        words.push_back(std::move(word));
    }
    return expand_argfiles(words);
}

// Puts the VM options of JDK_JAVA_OPTIONS before the command line's, as
// the java command does, and before the executor's words; false after an
// error line.
bool environment_options(arg_data &a) {
    const char *env = getenv("JDK_JAVA_OPTIONS");
    if (env == nullptr || *env == '\0') return true;
    log_debug("Picked up JDK_JAVA_OPTIONS: %s", env);
    std::optional<std::vector<std::string>> words = environment_words(env);
    if (!words) return false;
    // Slot 0 stands in for the program name so that option sees the usual layout. The pointers
    // added next lead into the strings of `words`, which must stay unchanged until the loop has
    // ended.
    std::vector<char *> argv = {const_cast<char *>("JDK_JAVA_OPTIONS")};
    for (std::string &w : *words)
        argv.push_back(w.data());
    // A separate record collects these options, so they can be placed in front as one block in
    // their own order. Only `opts` and `showversion` are carried over, which are the two fields
    // vm_option writes.
    arg_data from_env;
    int argc = static_cast<int>(argv.size());
    for (int x = 1; x < argc; ++x) {
        const option_row *row = argv[x][0] == '-' ? find_option(argv[x]) : nullptr;
        // A class name, a launcher option such as "-user" and "-jar" are all refused here. A value
        // word is never tested, since option has moved `x` past it: in "-cp lib" only "-cp" is
        // looked up.
        if (row == nullptr || row->side != side::vm) {
            log_error("Invalid option in JDK_JAVA_OPTIONS: %s", argv[x]);
            return false;
        }
        if (option(from_env, argc, argv.data(), x) != step::next) return false;
    }
    a.opts.insert(a.opts.begin(), from_env.opts.begin(), from_env.opts.end());
    a.showversion = a.showversion || from_env.showversion;
    // The words go in front just as the options did, so the executor, which parses this list
    // without reading the variable, ends up with the same order of VM options.
    a.words.insert(a.words.begin(), words->begin(), words->end());
    return true;
}

// With -jar, the jar is the whole class path: every other is dropped.
void jar_class_path(arg_data &a) {
    // Must run after environment_options, or a class path from the variable would survive. Entries
    // are dropped by their prefix, so one written directly as "-Djava.class.path=..." goes too.
    if (!a.jar) return;
    const std::string cp = "-Djava.class.path=";
    std::vector<std::string> opts;
    for (std::string &o : a.opts)
        if (o.rfind(cp, 0) != 0) opts.push_back(std::move(o));
    opts.push_back(cp + *a.jar);
    a.opts = std::move(opts);
}

// The pointer leads into `s` and is valid only as long as that string is alive and unchanged.
const char *text(const std::optional<std::string> &s) {
    return s ? s->c_str() : "null";
}

std::string ready_text(const std::optional<ready_rule> &r) {
    if (!r) return "by the service's form";
    if (r->kind == ready_kind::start) return "start";
    // Port 0 stands for a rule without a port: it prints "listen", while port 8080 prints
    // "listen=8080".
    return r->port == 0 ? "listen" : "listen=" + std::to_string(r->port);
}

void dump(const arg_data &a) {
    log_debug("+-- DUMPING PARSED COMMAND LINE ARGUMENTS --------------");
    log_debug("| Detach:          %s", IsTrueFalse(a.dtch));
    log_debug("| Show Version:    %s", IsYesNo(a.vers));
    log_debug("| Show Help:       %s", IsYesNo(a.help));
    log_debug("| Check Only:      %s", IsEnabledDisabled(a.chck));
    log_debug("| Stop:            %s", IsTrueFalse(a.stop));
    log_debug("| Wait:            %d", a.wait);
    log_debug("| Ready:           %s", ready_text(a.ready).c_str());
    log_debug("| Listen:          %s", a.listen ? a.listen->text.c_str() : "no");
    log_debug("| Watchdog:        %d", a.watchdog);
    const restart_policy &p = a.policy;
    log_debug("| Back-off:        %s",
              p.first_ms < 0
                  ? "60 s after a life under 60 s"
                  : (seconds_text(p.first_ms) + " s doubling to " + seconds_text(p.max_ms) + " s")
                        .c_str());
    log_debug(
        "| Restarts:        %s",
        p.restarts < 0
            ? "no limit"
            : (std::to_string(p.restarts) + " within " + seconds_text(p.window_ms) + " s").c_str());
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
    // The front end's executor: the words are expanded, and hold the
    // variable's already. Removed so that no process after it sees it.
    const bool expanded = getenv(expanded_marker) != nullptr;
    if (expanded) (void)unsetenv(expanded_marker); // fails only for an invalid name
    std::vector<std::string> given;
    for (int x = 1; x < argc && argv[x] != nullptr; ++x)
        given.emplace_back(argv[x]);
    std::optional<arg_data> a;
    std::optional<std::vector<std::string>> words =
        expanded ? std::optional(std::move(given)) : expand_argfiles(given);
    if (words) {
        std::vector<char *> vector = {argc > 0 ? argv[0] : nullptr};
        for (std::string &w : *words)
            vector.push_back(w.data());
        vector.push_back(nullptr);
        a = parse(static_cast<int>(vector.size()) - 1, vector.data());
        if (a) a->words = std::move(*words);
        if (a && !expanded && !a->stop && !a->status && !a->reload && !a->reopen && !a->help &&
            !environment_options(*a))
            a.reset();
        if (a) jar_class_path(*a);
    }
    if (!a) {
        log_error("Cannot parse command line arguments");
        return std::nullopt;
    }
    if (log_debug_flag) dump(*a);
    return a;
}

const std::span<const option_row> option_table = rows;

// Three passes in a fixed order: "-X" stops at the exact row, "--module-path=lib" is found in the
// second pass, and "-Xmx1g" only in the third. With attached rows tried first, "-X" alone would be
// sent to the VM.
const option_row *find_option(std::string_view word) {
    for (const option_row &r : rows)
        if (r.value != value::attached && word == r.word) return &r;
    // The length is tested before the "=" is read, because indexing a string_view at its size is
    // undefined.
    for (const option_row &r : rows)
        if (r.value == value::joined && word.starts_with(r.word) && word.size() > strlen(r.word) &&
            word[strlen(r.word)] == '=')
            return &r;
    for (const option_row &r : rows)
        if (r.value == value::attached && word.starts_with(r.word)) return &r;
    return nullptr;
}

// Must agree with option_value_of, as the argument-file expansion uses it to tell a value from the
// class name. "--add-opens" gives true, but "--add-opens=x" gives false because it carries its
// value already.
bool takes_next_word(std::string_view word) {
    const option_row *r = find_option(word);
    if (r == nullptr) return false;
    return r->value == value::next || r->value == value::optional_next ||
           (r->value == value::joined && word == r->word);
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
