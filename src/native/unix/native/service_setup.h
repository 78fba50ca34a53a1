// What main learns before any role runs, handed down unchanged from the
// executor to the controller and every child it forks.
#pragma once

#include "arguments.h"
#include "home.h"
#include "unique_fd.h"

#include <sys/types.h>

struct service_setup {
    arg_data args;
    home_data jdk; // the Java home, with its VMs
    // The service user's ids, looked up for -user; 0 without it.
    uid_t uid = 0;
    gid_t gid = 0;
    // The executor's: the listening socket every child gets as its standard
    // input (-listen, or the one a service manager passed); none without.
    unique_fd listener;
};
