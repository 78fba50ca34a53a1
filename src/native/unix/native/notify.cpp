#include "notify.h"

#include "debug.h"
#include "monotonic.h"
#include "unique_fd.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The manager's socket as NOTIFY_SOCKET named it, empty for none; and the
// service's name for STATUS=.
std::string manager_socket;
std::string service_name;

} // namespace

void notify_take_socket(const std::string &service) {
    service_name = service;
    const char *name = getenv("NOTIFY_SOCKET");
    if (name != nullptr) manager_socket = name;
    // Fails only for an invalid name.
    (void)unsetenv("NOTIFY_SOCKET");
}

const std::string &notify_service_name() {
    return service_name;
}

void notify_news(const ready_news &news) {
    std::string message;
    if (news.what == ready_news::stopping && news.code == 0)
        message = "STOPPING=1";
    else if (news.what == ready_news::stopping)
        message = "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(now_us());
    else
        return;
    notify(message.c_str());
}

void notify(const char *message, bool may_wait) {
    if (manager_socket.empty()) return;
    const char *name = manager_socket.c_str();
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    size_t len = strlen(name);
    if ((name[0] != '/' && name[0] != '@') || len >= sizeof addr.sun_path) {
        log_debug("Cannot notify %s: not a socket path", name);
        return;
    }
    memcpy(addr.sun_path, name, len);
    if (name[0] == '@') addr.sun_path[0] = '\0'; // an abstract name
    socklen_t addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len +
                                                (name[0] == '/' ? 1 : 0));
    // A datagram socket: nothing is pending when its owner closes it.
    unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        log_debug("Cannot notify %s: %m", name);
        return;
    }
    // Connected, so that poll tells when the manager's queue has room again.
    if (connect(fd.get(), reinterpret_cast<struct sockaddr *>(&addr), addr_len) < 0) {
        log_debug("Cannot notify %s: %m", name);
        return;
    }
    // Never sent blocking: a manager that does not read (or a socket that
    // merely has its name) must not hold up a start, a stop or a restart.
    // A message that may wait gets a bounded wait for room instead.
    const long long deadline = now_ms() + (may_wait ? notify_wait_ms : 0);
    for (;;) {
        if (send(fd.get(), message, strlen(message), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return;
        long long left = deadline - now_ms();
        if (errno != EAGAIN || left <= 0) break;
        struct pollfd p = {fd.get(), POLLOUT, 0};
        // An interruption or a failure leads to one more try, then the
        // deadline decides.
        (void)poll(&p, 1, static_cast<int>(left));
    }
    log_debug("Cannot notify %s: %m", name);
}
