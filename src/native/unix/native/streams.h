// The controller's file-creation mask and standard streams, set once before
// its first child and inherited by every child.
#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>

// The mask the launcher was started with; the controller sets 077, and the
// child puts this one back before the service starts.
extern mode_t envmask;
void tighten_umask(); // 077, keeping the old mask in envmask
void restore_umask(); // back to envmask

// Reopens `stream` on `outfile` when the path can be opened; otherwise says
// so on standard error and returns the stream untouched. Null when the
// reopening itself fails.
FILE *loc_freopen(const char *outfile, const char *mode, FILE *stream);

// Standard input from /dev/null; standard output and error appended to
// `outfile` and `errfile`, where "&2" (for outfile) and "&1" (for errfile)
// name the other stream, and paths that name the stream itself
// (/dev/stdout, /dev/fd/1, /proc/self/fd/1 and the same for 2) keep it as
// inherited. With -debug and no error file, output and error stay where
// they are. Called again before every new child, so that renamed output
// files are reopened (log rotation).
void set_output(const std::string &outfile, const std::string &errfile);
