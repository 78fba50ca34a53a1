// The JVM host: the VM created in this process, and the calls into the
// loader class. Everything but java_library runs on the thread that called
// java_init.
#pragma once

#include "arguments.h"
#include "home.h"
#include "vm_plan.h"

#include <string>
#include <string_view>
#include <vector>

// The library of the VM chosen by "-jvm" (or the home's first VM); a string
// of `jdk` itself, or null after an error line.
const char *java_library(const arg_data &args, const home_data &jdk);
// Loads the VM library, creates the VM with the plan's options and the
// host's hooks, finds the loader class (or defines it, as the plan says) and
// binds its native methods.
bool java_init(const arg_data &args, const home_data &jdk, const vm_plan &plan);

// The service class: the command line's, or with -jar the Main-Class of
// the jar's manifest (read by the loader); none after an error line.
std::optional<std::string> java_service_class(const arg_data &args);

bool java_load(const arg_data &args, const std::string &clas);
// Whether the loaded service takes the main form (a class with a static
// main and no init).
bool java_main_form();
// Whether the service has taken the socket handed to it as standard input:
// the runtime's System.inheritedChannel() was called and made a channel of
// it (read from the runtime's own record of that call). What a service of
// any other kind of code could do with descriptor 0 is not looked at.
bool java_inherited_taken();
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
