#include "help.h"

#include "debug.h"

#include <cstdio>

namespace {

// Has to end with the "Available JVMs:" line, since help() prints the VM names directly after the
// last entry. Entries carry no newline; the loop adds it, and an empty string gives a blank line.
const char *const page_head[] = {
    "",
    "Where options include:",
    "",
    "    -jvm <JVM name>",
    "        use a specific Java Virtual Machine. Available JVMs:",
};

const char *const page_body[] = {
    "    -cp / -classpath <directories and zip/jar files>",
    "        set search path for service classes and resouces",
    "    -home <directory>",
    "        set the path of your JDK or JRE installation (or set",
    "        the JAVA_HOME environment variable)",
    "    -version",
    "        show the current Java environment version (to check",
    "        correctness of -home and -jvm. Implies -nodetach)",
    "    -help / -?",
    "        show this help page (implies -nodetach)",
    "    -nodetach",
    "        don't detach from parent process and become a daemon",
    "    -debug",
    "        verbosely print debugging information",
    "    -check",
    "        only check service (implies -nodetach)",
    "    -user <user>",
    "        user used to run the daemon (defaults to current user)",
    "    -verbose[:class|gc|jni]",
    "        enable verbose output",
    "    -outfile </full/path/to/file>",
    "        Location for output from stdout (defaults to /dev/null)",
    "        Use the value '&2' to simulate '1>&2'",
    "    -errfile </full/path/to/file>",
    "        Location for output from stderr (defaults to /dev/null)",
    "        Use the value '&1' to simulate '2>&1'",
    "    -pidfile </full/path/to/file>",
    "        Location for output from the file containing the pid of vesk",
    "        (defaults to /var/run/vesk.pid)",
    "    -D<name>=<value>",
    "        set a Java system property",
    "    -X<option>",
    "        set Virtual Machine specific option",
    "    -procname <procname>",
    "        use the specified process name (works only for Linux)",
    "    -wait <waittime>",
    "        wait waittime seconds for the service to start",
    "        waittime should multiple of 10 (min=10)",
    "    -stop",
    "        stop the service using the file given in the -pidfile option",
    "",
};

// The words that came after the page above, which stays as it was.
const char *const page_added[] = {
    "More options:",
    "",
    "    -cache <directory>",
    "        start from a class-data archive kept in that directory",
    "        (root's), made at the first run and whenever the JDK,",
    "        the class path or the VM options change",
    "    -ready <start|listen|listen=PORT>",
    "        when the service is up for -wait: once start returned, once",
    "        it listens (the default for a main; one that listens on",
    "        nothing after 2 s), or once it listens on that port",
    "    -listen <[address:]port>",
    "        bind this TCP socket before the service starts, keep it",
    "        across reloads and hand it to the service as its standard",
    "        input (System.inheritedChannel()); a reload then starts",
    "        the next VM while the old one serves, and stops the old one",
    "        once the next is up (twice the memory meanwhile)",
    "    -nohandover",
    "        with a listening socket: reload by stopping the old VM",
    "        before the next one starts",
    "    -watchdog <seconds>",
    "        restart the service when its VM sends no heartbeat for that",
    "        long (stopped, starved of memory, threads deadlocked), after",
    "        a thread dump to its output",
    "    -backoff <first>[:<max>]",
    "        pause first seconds before a restart, doubled for each",
    "        restart in a row up to max (default 60); without it, 60 s",
    "        after a service that lived less than 60 s",
    "    -restarts <n>[/<seconds>]",
    "        give up (exit status 121) rather than restart more than n",
    "        times within seconds (default 600)",
    "    -status",
    "        tell whether the service of the -pidfile option runs",
    "        (exit status 0 running and up, 150 running but not up,",
    "        151 up but the service says it is not ready,",
    "        1 dead with its pid file left, 3 not running, 4 unknown)",
    "    -reload",
    "        reload the service of the -pidfile option and wait until it",
    "        is up again (as -wait; 60 s unless -wait is given)",
    "    -reopen",
    "        have the service of the -pidfile option reopen its -outfile",
    "        and -errfile (log rotation), without a restart",
    "    -jar <jar file>",
    "        run the Main-Class of the jar's manifest, the jar its class path",
    "    --class-path <directories and zip/jar files>",
    "        the same as -cp (also --class-path=<value>); without either, the",
    "        CLASSPATH environment variable, else the working directory",
    "    --help",
    "        the same as -help",
    "    -server / -client",
    "        the same as -jvm server / -jvm client",
    "    -showversion",
    "        show the Java environment's version, then start the service",
    "    -X",
    "        unsupported: \"java -X\" shows the VM's extra options",
    "    -ea[:...] / -agentlib:<name> / -agentpath:<path> / -javaagent:<jar>",
    "        passed to the Virtual Machine unchanged",
    "    --enable-preview",
    "        allow the service classes to use preview features",
    "    --add-opens / --add-exports / --add-reads / --add-modules <value>",
    "    --limit-modules / --module-path / --upgrade-module-path <value>",
    "    --patch-module / --enable-native-access <value>",
    "        the module options, as \"--name value\" or \"--name=value\"",
    "    -service / -install / -remove",
    "        accepted and ignored (shown by -debug)",
    "",
};

} // namespace

void help(const home_data &data) {
    printf("Usage: %s [-options] class [args...]\n", log_prog);
    for (const char *line : page_head)
        printf("%s\n", line);
    printf("           ");
    for (const home_jvm &jvm : data.jvms)
        printf(" '%s'", jvm.name ? jvm.name->c_str() : "null");
    printf("\n");
    for (const char *line : page_body)
        printf("%s\n", line);
    for (const char *line : page_added)
        printf("%s\n", line);
    fflush(stdout); // the process exits right after; a failed flush has no one to tell
}
