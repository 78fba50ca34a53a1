// -cache DIR: one class-data archive per service and key, never stale.
//
// The key is vesk's own: the JDK build (its release file and VM library),
// the identity (device, inode, size, mtime, ctime) of every class path
// entry and of the loader's file (vesk-daemon.jar, or without one the
// launcher, whose own copy of it a child defines), and every VM option
// word. The archive's file name holds the key, so an archive whose key does
// not match is never named to the VM. The first start with a new key trains: the VM writes
// the archive at its exit into a directory made for that run alone, owned
// by the service's user; the controller (root) then verifies what is there
// (a regular file of that user with one link, reached without links),
// copies it into a file of its own in DIR and renames that into place
// under DIR's lock. The service's user never holds a name another run
// loads.
#pragma once

#include "readiness.h"
#include "service_setup.h"

#include <string>
#include <vector>

// Before each child: decides whether it starts from the archive, trains
// one, or runs without; the options it needs are then cache_vm_options().
void cache_before_child(const service_setup &setup);

// After each child has ended (`status` as waitpid has it, with what the
// child reported): a training run's archive verified and put into place,
// or the failure named in the error file; an archive the VM refused, or
// whose VM ended before the service was up, removed; after an install,
// the archives of the service's older keys removed. True when the child's start failed from
// the archive now removed: the service is then started again at once.
bool cache_after_child(const service_setup &setup, int status, const child_reports &reports);

// The child, right after the fork (async-signal-safe): closes its copies of
// the controller's descriptors on the archive and the training directory,
// so that the service can neither release, convert nor pin their locks
// (the controller's own stay, on the same open file descriptions).
void cache_in_child();

// The child, once its VM exists: whether the VM mapped the archive it was
// named; if not, says so in the error file and to the controller.
void cache_check_mapped();

// The child: whether this run trains an archive, and the archive's name
// (DIR/NAME) for its messages; safe in the VM's abort hook.
bool cache_trains();
const char *cache_archive_name();

// The VM options of the cache for the child about to start (inherited
// through the fork); none without -cache.
const std::vector<std::string> &cache_vm_options();
