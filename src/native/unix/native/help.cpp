#include "help.h"

#include "debug.h"

#include <cstdio>

namespace {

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
    "    -cache <directory>",
    "        start from a class-data archive kept in that directory",
    "        (root's), made at the first run and whenever the JDK,",
    "        the class path or the VM options change",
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
    "    -stop",
    "        stop the service using the file given in the -pidfile option",
    "    -status",
    "        tell whether the service of the -pidfile option runs",
    "        (exit status 0 running and up, 150 running but not up,",
    "        1 dead with its pid file left, 3 not running, 4 unknown)",
    "    -reload",
    "        reload the service of the -pidfile option",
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
    fflush(stdout); // the process exits right after; a failed flush has no one to tell
}
