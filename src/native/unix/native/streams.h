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

enum class redirect_result { done, unable, refused };

// Points `stream` (standard output or error) at `outfile`, appending and
// creating it. When it cannot be opened, says "Unable to redirect to FILE"
// on standard error and leaves the stream where it was (unable). Refused,
// after an error line naming the reason: a symbolic link at the path when
// root runs vesk and others may write the directory, a FIFO that nobody
// reads, or anything but a regular file, a character device or a FIFO.
redirect_result loc_freopen(const char *outfile, FILE *stream);

// Standard input from /dev/null; standard output and error appended to
// `outfile` and `errfile`, where "&2" (for outfile) and "&1" (for errfile)
// name the other stream, and paths that name the stream itself
// (/dev/stdout, /dev/fd/1, /proc/self/fd/1 and the same for 2) keep it as
// inherited. With -debug and no error file, output and error stay where
// they are. Called again before every new child, so that renamed output
// files are reopened (log rotation).
// False when a path was refused (after its error line).
bool set_output(const std::string &outfile, const std::string &errfile);
