// The key of a -cache class-data archive: a SHA-256 over the JDK build,
// the identity (type, device, inode, size, mtime, ctime) of every class
// path entry, of the jars that their manifests' Class-Path names (followed
// further), of the boot class path, module path and agent jars and of the
// loader's file, every VM option word and the service's user. The archive's
// file name holds it, so an archive whose key does not match is never named
// to a VM.
//
// The files are the service's, and so is the way there: the key is read in
// a process of its own, as the service's user and within a budget, so that
// root never opens what a Class-Path names and no class path can hold the
// controller back. Every file is looked at through an O_PATH descriptor
// first and opened for reading (through that very descriptor) only when it
// is a regular file or a directory: a FIFO, a socket or a device is never
// opened, only named in the key with its type.
#pragma once

#include "arguments.h"
#include "home.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// The class path entries the key follows at most (those of the command
// line, of wildcards and of manifests together, each path once).
constexpr size_t key_max_entries = 4096;

// How long a controller waits for a key before each child: the key of a
// class path of two hundred jars takes about 4 ms, helper included.
constexpr int key_budget_ms = 5000;
// At most this many class path names may reach a file that another name
// reached before (a cycle, a link): each costs a training VM an opening.
constexpr size_t key_max_repeats = 64;

// What the key covers that is not read from files: the command line and the JDK.
struct key_source {
    std::vector<std::string> words; // the VM option words, in the order the VM reads them
    std::optional<std::string> clas, jar, jvm; // the service class, -jar, -jvm name
    std::string jdk;                           // the Java home's path
    std::vector<std::string> libraries;        // its VM libraries
    std::string loader;                        // the loader's file (loader_origin)
    uid_t uid = 0;                             // the service's user
};
key_source key_source_of(const arg_data &args, const home_data &jdk, uid_t uid);

// The key's text, read in this process with its rights; or why none can be
// kept, as the one error line to log. `late` when the deadline (now_ms()'s
// clock) passed first; the refusal then says how long there was.
struct key_text {
    std::string text;
    std::string refusal;
    bool late = false;
};
key_text cache_key_text(const key_source &src, long long deadline_ms);

// The refusal for a key not read within `budget_ms`.
std::string key_late_refusal(long long budget_ms);

// SHA-256 of `text`, as 64 lower-case hex digits, from libnettle.so.8
// (loaded on the first call); none when the library cannot be loaded (the
// reason logged).
std::optional<std::string> sha256_hex(std::string_view text);

// The key's hash and the service's (the first 16 hex digits of the SHA-256
// of `service_text`, which names the service's archives in DIR), computed
// in a process of its own: as the service's user (`uid`, `gid`, and that
// user's groups) when `switch_user`, within `budget_ms`. The controller waits
// for it, but gives up at once on a stop or reload request
// (controller_request), and kills and reaps the helper whatever happens. No
// key: `refusal` says why, and has been logged; `interrupted` for a request.
struct cache_key {
    std::string key;
    std::string service;
    std::string refusal;
    bool interrupted = false;
};
cache_key cache_key_as_user(const key_source &src, const std::string &service_text,
                            bool switch_user, uid_t uid, gid_t gid, int budget_ms);

// A forked process of the controller's about to act for the service's
// user: that user's (when `switch_user`), and then, for good, killed with
// the controller, neither traceable nor readable through /proc by that
// user, and without new privileges. Empty, or why not.
std::string fence_as_user(bool switch_user, uid_t uid, gid_t gid);
