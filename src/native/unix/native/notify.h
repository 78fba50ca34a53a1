// Readiness notification for a service manager that names a notification
// socket in NOTIFY_SOCKET (systemd's datagram protocol: newline-separated
// VARIABLE=value assignments in one datagram).
#pragma once

// How long a message that may wait waits for room in the manager's queue.
constexpr int notify_wait_ms = 1000;

// Sends `message` when NOTIFY_SOCKET names a socket; without it nothing
// happens. A failure to send is only a debug line. A manager that has not
// read its earlier messages yet costs this one after at most
// notify_wait_ms, or at once unless `may_wait`: nobody waits for it for
// ever.
void notify(const char *message, bool may_wait = true);
