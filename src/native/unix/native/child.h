// The service child: the one process that hosts the VM and runs the
// service, forked by the controller for each start.
#pragma once

#include "service_setup.h"
#include "vm_plan.h"

// The child's life from its first moments after the fork: claims the pid
// file, switches to the service user (for -user), creates the VM, loads
// the service, drops the capabilities, starts it, waits for a request,
// stops and destroys it and ends the VM with the code for the request
// through System.exit, which normally ends the process. In -version and
// -check modes it ends right after the VM exists. Returns the exit code
// (child_exit) of a life that ended before the VM's exit. `plan` is the VM
// the controller decided on for this child.
int service_child(const service_setup &setup, const vm_plan &plan);
