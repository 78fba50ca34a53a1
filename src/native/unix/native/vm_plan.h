// The next child's VM, decided once by the controller before the fork and
// handed down to java_init, as the java command collects every source of
// options into one list before it creates the VM.
#pragma once

#include "arguments.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// What the child does with a class-data archive.
enum class archive_mode { none, use, train };

struct archive_plan {
    archive_mode mode = archive_mode::none;
    std::string path;                 // DIR/NAME, for the child's messages
    std::vector<std::string> options; // the VM options that name it
    // With use: the archive's inode, which the child finds mapped or not
    // (with the name at the end of `path`).
    ino_t ino = 0;
};

struct vm_plan {
    // The options the VM is created with, in the order it reads them, but
    // for the host's own hooks.
    std::vector<std::string> options;
    // Whether the launcher defines the loader's classes once the VM is up
    // (rather than a vesk-daemon.jar on a class path).
    bool define_loader = false;
    // Whether the VM's log is configured by vesk (its errors then go to
    // standard error while it is created), not by the command line.
    bool log_ours = false;
    archive_plan archive;
};

// The child's VM: the command line's options, vesk's log options unless the
// command line configures the log itself, the archive's, and where the
// loader comes from.
vm_plan plan_vm(const arg_data &args, archive_plan archive);

// The words the VM takes as options, in the order it reads them: those of
// JAVA_TOOL_OPTIONS, the command line's (JDK_JAVA_OPTIONS's among them, and
// the class path java gives when it names none: CLASSPATH's, else "."),
// those of _JAVA_OPTIONS. The variables' words split at white space.
std::vector<std::string> vm_option_words(const arg_data &args);
// The class path the VM is given in `words` (the last java.class.path
// wins); "." when none names one, as java has it.
std::string class_path_of(const std::vector<std::string> &words);
// An error line for each entry of the class path in `words` that cannot be
// found (a wildcard entry "dir/*" by its directory), looked at as the
// calling process sees them: the child calls it as the service's user,
// before the VM, which skips such an entry without a word. False when one
// was missing.
bool log_missing_class_path(const std::vector<std::string> &words);
// Whether the boolean flag "-XX:+<name>" is on in `words`: the last word
// that sets it decides; off when none does.
bool vm_flag_on(const std::vector<std::string> &words, std::string_view name);
// The options that send the VM's own warnings and errors (its log's default
// output, standard output under java) to standard error, the error file:
// none when `words` configure the VM's log (-Xlog) themselves.
std::vector<std::string> vm_log_options(const std::vector<std::string> &words);

// The library installed with this launcher: share/java/ beside the bin
// directory of an installed vesk, or the file beside vesk in a build tree.
std::optional<std::string> own_library();
// The file that the loader of a child with a class-data archive comes from,
// unless the class path names a vesk-daemon.jar: the installed library, or
// without one the launcher, which then defines its own copy.
std::string loader_origin();
// Appends `jar`, the library for services, to the VM's boot class path
// unless an entry of the class path or of the boot class path already is a
// file of that name; the class path stays as given. True when it changed
// the options.
bool add_library(std::vector<std::string> &opts, const std::string &jar);
// The library's file name, as a class path names it.
inline constexpr const char *library_name = "vesk-daemon.jar";
// Whether a class path entry's file name is the library's: library_name, or
// the versioned name a build tool gives the jar (vesk-daemon-VERSION.jar,
// VERSION beginning with a digit, or "debian" as Debian's Maven repository
// names it), of this release or another; not the jars of its sources or
// javadoc.
bool is_library_file_name(std::string_view name);
