// The pid file, which names the process hosting the running service, and
// that process's start marker, which says the service has started.
#pragma once

#include "arguments.h"

#include <string>
#include <sys/types.h>

// At most this many bytes of a pid file are read.
constexpr size_t pid_text_size = 80;

// The pid at the start of a pid file's text; -1 unless the text begins with
// a positive decimal number that fits a pid (such text names no process).
int pid_in(const char *text);

// Whether a signal can be sent to `pid`; false for pids that are not > 0.
bool alive(int pid);

// Reads the pid file without following a link at its end: -2 when it cannot
// be opened, else the pid it names (not probed), or -1 when it names none.
// With `trace`, the debug lines of get_pidf.
int read_pidf(const arg_data &args, bool trace);

// The pid named in the pid file when that process is alive, else -1.
int get_pidf(const arg_data &args);

// The child's claim: 0 claimed (or nothing to claim in -version and -check
// modes), exit_running when another live process is named, -1 when the
// file cannot be opened, locked or written (after an error line).
int check_pid(const arg_data &args);

// The controller's removal after its child has ended; never in -version and
// -check modes.
void remove_pidf(const arg_data &args);

// -stop: SIGTERM to the running service, then up to ten polls six seconds
// apart until it is gone. 0 once gone, -1 otherwise.
int stop_child(const arg_data &args);

// The start marker of process `pid`: "/tmp/<pid>.vesk_up".
std::string tmp_file_path(pid_t pid);
// Creates and removes the calling process's marker.
void create_tmp_file();
void remove_tmp_file();
// 0 when the marker of the process named by the pid file exists.
int check_tmp_file(const arg_data &args);
