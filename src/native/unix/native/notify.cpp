#include "notify.h"

#include "debug.h"
#include "unique_fd.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

void notify(const char *message, bool may_wait) {
    const char *name = getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0') return;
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
    ssize_t sent =
        sendto(fd.get(), message, strlen(message), MSG_NOSIGNAL | (may_wait ? 0 : MSG_DONTWAIT),
               reinterpret_cast<struct sockaddr *>(&addr), addr_len);
    if (sent < 0) log_debug("Cannot notify %s: %m", name);
}
