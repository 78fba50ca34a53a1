// The parsed command line.
#pragma once

#include <optional>
#include <string>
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
    int wait = 0;                           // "-wait": seconds to wait for the start
    bool install = false;                   // recorded and dumped only
    bool remove = false;                    // recorded and dumped; no class needed
    bool service = false;                   // recorded and dumped only
    std::string outfile = "/dev/null";      // target of standard output
    std::string errfile = "/dev/null";      // target of standard error
    std::string procname = "vesk.exec";     // the executor's argv[0]
};

// Parses the process's argument vector, its "@file" words expanded, with
// the VM options of JDK_JAVA_OPTIONS before the command line's (not for
// -stop). Sets `log_prog` from argv[0] and `log_debug_flag` on "-debug".
// Null after logging the reason and "Cannot parse command line arguments";
// with debugging on, the record is dumped.
std::optional<arg_data> arguments(int argc, char **argv);

const char *IsYesNo(bool par);
const char *IsTrueFalse(bool par);
const char *IsEnabledDisabled(bool par);
