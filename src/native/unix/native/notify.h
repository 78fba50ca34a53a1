// Readiness notification for a service manager that names a notification
// socket in NOTIFY_SOCKET (systemd's datagram protocol: newline-separated
// VARIABLE=value assignments in one datagram).
//
// Only the controller speaks to the manager: it takes the variable out of
// its environment before it forks anything, so that neither the service
// nor any program it runs inherits the socket's name, and says for its
// child what the child reported on its channel (reports.h).
#pragma once

#include "reports.h"

#include <string>
#include <sys/types.h>

// How long a message that may wait waits for room in the manager's queue.
constexpr int notify_wait_ms = 1000;

// The controller, before its first fork: keeps NOTIFY_SOCKET's address in
// its own memory and removes the variable from the environment. `service`
// names the service in the STATUS= that says it runs.
void notify_take_socket(const std::string &service);
// That name.
const std::string &notify_service_name();

// Sends `message` when the controller took a socket's address; without it
// nothing happens. A failure to send is only a debug line. A manager that
// has not read its earlier messages yet costs this one after at most
// notify_wait_ms, or at once unless `may_wait`: nobody waits for it for
// ever.
void notify(const char *message, bool may_wait = true);

// What the child reported, as the manager hears it from the controller
// (its main process): it begins to stop (STOPPING=1) or to reload
// (RELOADING=1 with MONOTONIC_USEC). The service's state (READY=1,
// STATUS=) is service_state.h's; other news says nothing to the manager.
void notify_news(const ready_news &news);
