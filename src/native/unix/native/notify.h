// Readiness notification for a service manager that names a notification
// socket in NOTIFY_SOCKET (systemd's datagram protocol: newline-separated
// VARIABLE=value assignments in one datagram).
#pragma once

// Sends `message` when NOTIFY_SOCKET names a socket; without it nothing
// happens. A failure to send is only a debug line. Unless `may_wait`, a
// manager that has not read its earlier messages yet costs this one rather
// than a wait.
void notify(const char *message, bool may_wait = true);
