// The parsed command line.
#pragma once

#include "listen.h"
#include "readiness.h"
#include "restart_policy.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct arg_data {
    std::string pidf = "/var/run/vesk.pid"; // pid file
    std::optional<std::string> user;        // "-user": run the service as this user
    std::optional<std::string> name;        // "-jvm": the VM to use; none: the home's first
    std::optional<std::string> home;        // "-home": the Java home
    std::vector<std::string> opts;          // VM options, in command-line order
    std::optional<std::string> clas;        // the service class
    std::optional<std::string> jar;         // "-jar": the class path and the manifest's main class
    std::vector<std::string> args;          // the service class's arguments
    bool dtch = true;                       // detach and run in the background
    bool vers = false;                      // "-version": show the Java version only
    bool help = false;                      // "-help": print the help page only
    bool chck = false;                      // "-check": check the service only
    bool stop = false;                      // "-stop": stop the running instance
    bool status = false;                    // "-status": tell whether an instance runs
    bool reload = false;                    // "-reload": reload the running instance
    bool reopen = false;                    // "-reopen": the instance reopens its output files
    int wait = 0;                           // "-wait": seconds to wait for the start
    std::optional<ready_rule> ready;        // "-ready": when the service is up; none: by its form
    std::optional<listen_address> listen;   // "-listen": the socket the controller binds
    int watchdog = 0;                       // "-watchdog": seconds without a heartbeat; 0 none
    restart_policy policy;                  // "-backoff" and "-restarts"
    bool nohandover = false; // "-nohandover": a reload stops the old child before the next starts
    std::optional<std::string> cache;   // "-cache": the class-data archives' directory
    bool install = false;               // recorded and dumped only
    bool remove = false;                // recorded and dumped; no class needed
    bool service = false;               // recorded and dumped only
    std::string outfile = "/dev/null";  // target of standard output
    std::string errfile = "/dev/null";  // target of standard error
    std::string procname = "vesk.exec"; // the executor's argv[0]
    bool showversion = false;           // "-showversion": show the version, then run
    // The words the executor is handed after its argv[0]: JDK_JAVA_OPTIONS's
    // and the command line's, every "@file" read once and expanded here.
    std::vector<std::string> words;
};

// The options, one row per word: the parser, the argument-file expansion
// and JDK_JAVA_OPTIONS read this table and nothing else. A new option is a
// new row (and, for a new kind of value or effect, a case of its store).

// The longest "-watchdog", in seconds: about eleven days.
constexpr int max_watchdog_seconds = 1000000;

// How an option takes its value.
enum class option_value {
    none,          // the word alone
    next,          // the next word, which cannot begin with "-"
    optional_next, // the next word, when one follows that does not begin with "-"
    attached,      // the rest of the word: the row's word is a prefix
    joined,        // "word=value", or the next word as with `next`
};

// Whose word it is: the launcher's own, or one for the VM and its run,
// which JDK_JAVA_OPTIONS may hold as well.
enum class option_side { launcher, vm };

// What the parser makes of the option and its value.
enum class option_store {
    flag,       // `flag` = true; `foreground` also turns detaching off
    text,       // `text` = the value
    maybe_text, // `maybe` = the value
    wait,       // `wait` = the value read as a number, at least 10
    ready,      // `ready` = the rule the value names
    listen,     // `listen` = the address the value names
    watchdog,   // `watchdog` = the value read as a whole number of seconds, at least 1
    backoff,    // `policy`'s pause, from "FIRST[:MAX]"
    restarts,   // `policy`'s limit, from "N[/SECONDS]"
    help,       // the help page only: the parse ends here
    debug,      // debugging on, from here
    vm_name,    // `name` = the word without its "-"
    jar,        // the jar: the words after it are the service's
    class_path, // the VM option "-Djava.class.path=<value>"
    vm_word,    // the word to the VM unchanged
    property,   // "-D<name>=<value>": checked, then to the VM
    x_alone,    // "-X" alone: a warning, and nothing to the VM
    module,     // the VM option "<word>=<value>"
};

struct option_row {
    const char *word;
    option_value value;
    option_side side;
    option_store store;
    const char *missing = nullptr; // the error for a missing value ("Invalid option" if none)
    bool arg_data::*flag = nullptr;
    std::string arg_data::*text = nullptr;
    std::optional<std::string> arg_data::*maybe = nullptr;
    bool foreground = false; // implies -nodetach
};

extern const std::span<const option_row> option_table;

// The row a word given where an option may stand is: an exact word, then
// "word=value" of a joined row, then the first row whose attached word
// begins it. Null when there is none.
const option_row *find_option(std::string_view word);

// Whether `word`, as an option, takes the next word as its value (when
// that does not begin with "-").
bool takes_next_word(std::string_view word);

// The environment variable by which the front end tells the executor that
// its words are already expanded and hold JDK_JAVA_OPTIONS's: it reads no
// file and no variable again. The executor removes it at once.
constexpr const char *expanded_marker = "VESK_WORDS_EXPANDED";

// Parses the process's argument vector, its "@file" words expanded, with
// the VM options of JDK_JAVA_OPTIONS before the command line's (not for
// -stop). Sets `log_prog` from argv[0] and `log_debug_flag` on "-debug".
// Null after logging the reason and "Cannot parse command line arguments";
// with debugging on, the record is dumped. With `expanded_marker` in the
// environment (the front end's executor) the words are taken as they are.
std::optional<arg_data> arguments(int argc, char **argv);

const char *IsYesNo(bool par);
const char *IsTrueFalse(bool par);
const char *IsEnabledDisabled(bool par);
