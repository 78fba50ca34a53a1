// Readiness notification for a service manager that names a notification
// socket in NOTIFY_SOCKET (systemd's datagram protocol: newline-separated
// VARIABLE=value assignments in one datagram).
#pragma once

// Sends `message` when NOTIFY_SOCKET names a socket; without it nothing
// happens. A failure to send is only a debug line.
void notify(const char *message);
