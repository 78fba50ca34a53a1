// The controller's file-creation mask and standard streams, set before its
// first child (the files opened again before every later one) and inherited
// by every child.
#pragma once

#include "unique_fd.h"

#include <cstdio>
#include <string>
#include <sys/types.h>

// The mask the launcher was started with; the controller sets 077, and the
// child puts this one back before the service starts.
extern mode_t envmask;
void tighten_umask(); // 077, keeping the old mask in envmask
void restore_umask(); // back to envmask

enum class redirect_result { done, unable, refused };

// Opens `outfile` for appending, creating it 0666 less the umask when it is
// missing, into `fd` (done). Every component of the path is looked at on
// the way, and no symbolic link is followed by the kernel: vesk follows a
// link only when root or the launcher's own user made it. Refused, after
// the error line "Refusing to write to FILE: <what it is>": a directory on
// the way that another user may write to (a sticky one like /tmp is
// fine: its entries of root stay root's), a link another user made, and at
// the end anything but a regular file with one name that belongs to root,
// the launcher's user or `service` (the service's user), a FIFO of theirs
// that someone reads, or a character device. When it cannot be opened
// (a missing directory, no permission), says "Unable to redirect to FILE"
// on standard error (unable).
redirect_result open_output(const char *outfile, uid_t service, unique_fd &fd);

// Whether the directories on the way to `path` (all of it but its last
// component) are walked as open_output walks them: false after its line
// "Refusing to write to FILE: <why>" for a directory that another user may
// write to or a link that another user made. A way that cannot be walked
// (a missing directory) is not refused: opening the file tells. The line
// begins with `refusal` instead when one is given.
bool fixed_way(const char *path, const char *refusal = "Refusing to write to");

// Standard input from /dev/null; standard output and error appended to
// `outfile` and `errfile` (opened by open_output), where "&2" (for
// outfile) and "&1" (for errfile) name the other stream, and paths that
// name an inherited stream (/dev/stdout, /dev/fd/1, /proc/self/fd/1 and
// the same for 2) copy that stream as vesk was started with it, never
// opening the path. With -debug and no error file, output and error stay
// where they are. Called again before every new child, so that renamed
// output files are reopened (log rotation); the inherited streams stay.
// False when a path was refused (after its error line). With `opened`,
// whether every file to open was (false when one stayed where it was).
bool set_output(const std::string &outfile, const std::string &errfile, uid_t service,
                bool *opened = nullptr);

// The child, handed its controller's reopened output files: `out` and `err`
// take the places of standard output and error. dup2 swaps what a number
// names in one step, so each write(2) of the service's goes whole to the old
// file or the new one, never torn between them.
void put_outputs(int out, int err);
