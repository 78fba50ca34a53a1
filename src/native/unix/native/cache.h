// -cache DIR: one class-data archive per service and key, never stale.
//
// The key (cache_key) covers the JDK build, every class path entry and what
// the VM follows from there, the loader's file, every VM option word and
// the service's user; the archive's file name holds it, so an archive whose
// key does not match is never named to the VM. The first start with a new
// key trains: the VM writes the archive at its exit into a directory made
// for that run alone, root's, in which the service's user may only create
// files; the controller then verifies what is there (a regular file of
// that user with one link, reached without links), copies the data it
// holds into a file of its own in DIR, readable by root and the service's
// user alone, and renames that into place under DIR's lock. The service's
// user never holds a name another run loads, and no step needs a
// capability beyond root's ownership of DIR.
#pragma once

#include "reports.h"
#include "service_setup.h"
#include "vm_plan.h"

// Before each child (the controller): whether it starts from the archive,
// trains one, or runs without, and the options for it.
archive_plan cache_before_child(const service_setup &setup);

// What became of a child's archive once the child has ended (`status` as
// waitpid has it, with what the child reported).
enum class archive_outcome {
    none,            // nothing to do: no archive, or one the VM used
    installed,       // a training run ended: its archive is to be put into place
    refused,         // the VM did not map the archive it was named
    failed_to_start, // the VM died before the service was up
    never_started,   // the VM could not be created, or aborted while it was
    dir_unusable     // DIR could not be locked: nothing was done
};
archive_outcome archive_outcome_of(archive_mode mode, int status, const child_reports &reports);

// After each child has ended: a training run's archive verified and put
// into place, or the failure named in the error file; an archive the VM
// refused, or whose VM ended before the service was up, removed; a key
// whose training VM died before the service was up marked so that it is
// not trained again; after an install, the archives of the service's older
// keys removed. True when the child's start failed with its archive: the
// service is then started again at once without one.
bool cache_after_child(const service_setup &setup, int status, const child_reports &reports);

// A hand-over runs two children at once: the controller's record of the
// running child's archive is set aside before the next child's plan, and
// this swaps the two, so that cache_after_child is called with the record
// of the child that ended.
void cache_swap_children();

// The child, right after the fork (async-signal-safe): closes its copies of
// the controller's descriptors on the archive's lock and the training
// directory, both records' (the controller's own stay, on the same open file
// descriptions).
void cache_in_child();

// The child, once its VM exists: whether the VM mapped the archive it was
// named; if not, says so in the error file and to the controller.
void cache_check_mapped(const archive_plan &archive);
