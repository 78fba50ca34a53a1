#include "privilege.h"

#include "debug.h"
#include "wait_for.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

const int CAPS = (1 << CAP_NET_BIND_SERVICE) | (1 << CAP_SETUID) | (1 << CAP_SETGID);
const int CAPSMIN = 1 << CAP_NET_BIND_SERVICE;

int set_caps(int caps) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_1, 0};
    struct __user_cap_data_struct data = {};
    data.effective = data.permitted = data.inheritable = static_cast<__u32>(caps);
    if (syscall(SYS_capset, &header, &data) < 0) {
        int error = errno;
        log_error("syscall failed in set_caps");
        log_debug("capset(%#x): %s", static_cast<unsigned>(caps), strerror(error));
        return -1;
    }
    return 0;
}

int set_user_group(const char *user, int uid, int gid) {
    if (user == nullptr) return 0;
    if (setgid(static_cast<gid_t>(gid)) < 0) {
        int error = errno;
        log_error("Cannot set group id for user '%s'", user);
        log_debug("setgid(%d): %s", gid, strerror(error));
        return -1;
    }
    if (initgroups(user, static_cast<gid_t>(gid)) < 0) {
        int error = errno;
        if (getuid() != static_cast<uid_t>(uid)) {
            log_error("Cannot set supplement group list for user '%s'", user);
            log_debug("initgroups: %s", strerror(error));
            return -1;
        }
        log_debug("Cannot set supplement group list for user '%s'", user);
    }
    if (getuid() == static_cast<uid_t>(uid)) {
        log_debug("No need to change user to '%s'!", user);
        return 0;
    }
    if (setuid(static_cast<uid_t>(uid)) < 0) {
        int error = errno;
        log_error("Cannot set user id for user '%s'", user);
        log_debug("setuid(%d): %s", uid, strerror(error));
        return -1;
    }
    log_debug("user changed to '%s'", user);
    return 0;
}

int linuxset_user_group(const char *user, int uid, int gid) {
    if (geteuid() != 0) {
        // Nothing to keep or drop: the switch can only be to this user.
        log_debug("Not started by root: no capabilities to keep or drop");
        if (set_user_group(user, uid, gid) != 0) {
            log_error("set_user_group failed in linuxset_user_group");
            return -1;
        }
        return 0;
    }
    if (set_caps(CAPS) != 0) {
        if (getuid() != static_cast<uid_t>(uid)) {
            log_error("set_caps(CAPS) failed");
            return -1;
        }
        log_debug("set_caps(CAPS) failed");
    }
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) < 0) {
        int error = errno;
        log_error("prctl failed in linuxset_user_group");
        log_debug("prctl(PR_SET_KEEPCAPS): %s", strerror(error));
        return -1;
    }
    if (set_user_group(user, uid, gid) != 0) {
        log_error("set_user_group failed in linuxset_user_group");
        return -1;
    }
    if (set_caps(CAPSMIN) != 0) {
        if (getuid() != static_cast<uid_t>(uid)) {
            log_error("set_caps(CAPSMIN) failed");
            return -1;
        }
        log_debug("set_caps(CAPSMIN) failed");
    }
    return 0;
}

bool checkuser(const char *user, uid_t &uid, gid_t &gid) {
    if (user == nullptr) return true;
    errno = 0; // getpwnam leaves it alone when there is simply no such user
    struct passwd *pw = getpwnam(user);
    if (pw == nullptr) {
        int error = errno;
        log_error("Invalid user name '%s' specified", user);
        if (error != 0) log_debug("getpwnam: %s", strerror(error));
        return false;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    pid_t pid = fork();
    if (pid < 0) {
        int error = errno;
        log_error("Cannot validate user name");
        log_debug("fork: %s", strerror(error));
        return false;
    }
    if (pid == 0)
        _exit(set_user_group(user, static_cast<int>(uid), static_cast<int>(gid)) == 0 ? 0 : 1);
    int status = 0;
    if (!wait_for(pid, status)) {
        // Not repeated: with SIGCHLD ignored the process is reaped unseen.
        int error = errno;
        log_error("Error validating user '%s'", user);
        log_debug("waitpid: %s", strerror(error));
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        log_debug("User '%s' validated", user);
        return true;
    }
    log_error("Error validating user '%s'", user);
    return false;
}
