// The JVM host: the VM created in this process, and the calls into the
// loader class. Everything but java_library runs on the thread that called
// java_init.
#pragma once

#include "arguments.h"
#include "home.h"

#include <string>
#include <string_view>
#include <vector>

// The library of the VM chosen by "-jvm" (or the home's first VM); a string
// of `jdk` itself, or null after an error line.
const char *java_library(const arg_data &args, const home_data &jdk);
// Appends `jar`, the library for services, to the VM's boot class path
// unless an entry of the class path or of the boot class path already is a
// file of that name; the class path stays as given. True when it changed
// the options.
bool add_library(std::vector<std::string> &opts, const std::string &jar);

// The words the VM takes as options, in the order it reads them: those of
// JAVA_TOOL_OPTIONS, the command line's (JDK_JAVA_OPTIONS's among them),
// those of _JAVA_OPTIONS. The variables' words split at white space.
std::vector<std::string> vm_option_words(const arg_data &args);

// The library installed with this launcher: share/java/ beside the bin
// directory of an installed vesk, or the file beside vesk in a build tree.
std::optional<std::string> own_library();
// The file that the loader of a child with a class-data archive comes from,
// unless the class path names a vesk-daemon.jar: the installed library, or
// without one the launcher, which then defines its own copy.
std::string loader_origin();
// Whether the boolean flag "-XX:+<name>" is on in `words`: the last word
// that sets it decides; off when none does.
bool vm_flag_on(const std::vector<std::string> &words, std::string_view name);
// The options that send the VM's own warnings and errors (its log's default
// output, standard output under java) to standard error, the error file:
// none when `words` configure the VM's log (-Xlog) themselves.
std::vector<std::string> vm_log_options(const std::vector<std::string> &words);

// Loads the VM library, creates the VM with the command line's options and
// the abort hook, finds the loader class and binds its native method.
bool java_init(const arg_data &args, const home_data &jdk);

// The service class: the command line's, or with -jar the Main-Class of
// the jar's manifest (read by the loader); none after an error line.
std::optional<std::string> java_service_class(const arg_data &args);

bool java_load(const arg_data &args, const std::string &clas);
// Whether the loaded service takes the main form (a class with a static
// main and no init).
bool java_main_form();
bool java_start();
bool java_stop();
bool java_destroy();
bool java_check(const std::string &clas);
bool java_version();
// Starts the loader's heartbeat thread, which beats every `period_ms` while
// the VM runs Java code and no threads are deadlocked; false after an
// error line.
bool java_heartbeat(int period_ms);
void java_sleep(int wait);

// Ends the VM, and normally the process, as System.exit(exit) would.
bool JVM_destroy(int exit);
