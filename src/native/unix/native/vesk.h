// The child's exit codes: the one message from the child to the controller,
// which reads them in status.cpp. Only the low 8 bits reach the controller.
// The system tests read this table too, and the controller's own status
// below it.
#pragma once

enum child_exit : int {
    exit_ok = 0,             // stopped on request and the VM ended; -check or -version done
    exit_vm_failed = 1,      // the VM could not be created and prepared
    exit_check_failed = 2,   // -check: the class is not a service
    exit_load_failed = 3,    // the service could not be loaded
    exit_privilege = 4,      // the privilege change failed, or the capability drop
    exit_start_failed = 5,   // the service could not be started
    exit_stop_failed = 6,    // the service could not be stopped
    exit_destroy_failed = 7, // the VM could not be ended
    exit_vm_aborted = 8,     // the VM aborted while it was created (a crash after is none)
    exit_running = 122,      // another live process is named in the pid file
    exit_reload = 123,       // a reload was requested
    exit_pidfile = 255,      // the pid file cannot be opened; or -version failed
};

// The controller's own exit status when it gives up restarting (-restarts):
// none of the child's codes, which the controller never ends with (it ends
// with 0 or 1 for them), so that a service manager or a -wait tells it apart.
enum controller_exit : int {
    exit_gave_up = 121, // the restart limit was reached: the service is left ended
};
