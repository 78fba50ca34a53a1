#include "privilege.h"

#include "debug.h"
#include "wait_for.h"

#include <cerrno>
#include <grp.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// What the switch needs besides the kept set: the changes of group and
// user, and the right to lock root's privilege away.
constexpr cap_set switch_caps = cap_bit(CAP_SETUID) | cap_bit(CAP_SETGID) | cap_bit(CAP_SETPCAP);

// The securebits that keep root's user id from meaning any capability: a
// program that root runs gains none (NOROOT), a change of user id changes
// none (NO_SETUID_FIXUP), no capability becomes ambient, and each is locked.
constexpr int root_locked_bits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                 SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE |
                                 SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;

cap_set joined(__u32 low, __u32 high) {
    return cap_set{low} | cap_set{high} << 32;
}

// Whether any of the real, effective and saved user ids is root's.
bool stays_root() {
    uid_t real, effective, saved;
    (void)getresuid(&real, &effective, &saved); // cannot fail with valid pointers
    return real == 0 || effective == 0 || saved == 0;
}

// Whether the switch to `user` took: all three user ids are `uid`, and,
// where the process could change its groups, all three group ids `gid`.
bool switched_to(const char *user, uid_t uid, gid_t gid, bool set_groups) {
    if (user == nullptr) return true;
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    (void)getresuid(&ru, &eu, &su); // neither can fail with valid pointers
    (void)getresgid(&rg, &eg, &sg);
    bool groups = !set_groups || (rg == gid && eg == gid && sg == gid);
    if (ru == uid && eu == uid && su == uid && groups) return true;
    log_error("The switch to user '%s' did not take: user ids %d %d %d, group ids %d %d %d", user,
              static_cast<int>(ru), static_cast<int>(eu), static_cast<int>(su),
              static_cast<int>(rg), static_cast<int>(eg), static_cast<int>(sg));
    return false;
}

// The number of capabilities in the bounding set; the walk ends where the
// kernel knows no more (EINVAL).
int bounding_set_size() {
    int held = 0;
    for (int cap = 0; cap < 64; ++cap) {
        int in = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
        if (in < 0) break; // past the last capability of this kernel
        held += in;
    }
    return held;
}

// Empties the bounding set; false at the first drop that fails (errno
// tells why).
bool empty_bounding_set() {
    for (int cap = 0; cap < 64; ++cap) {
        int in = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
        if (in < 0) return true; // past the last capability of this kernel
        if (in == 1 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    }
    return true;
}

void refuse_root(const char *step) {
    log_error("Cannot keep the service from regaining root's capabilities (%s: %m): run it "
              "with -user",
              step);
}

// Locks root's privilege away for good, for a process that stays root: the
// securebits above, an empty bounding set (no file capability can grant
// anything) and no_new_privs (no set-user-id or file capability counts on
// exec). Each is read back. Needs CAP_SETPCAP unless already in place.
bool lock_root_away() {
    int bits = prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
    if (bits < 0) {
        refuse_root("PR_GET_SECUREBITS");
        return false;
    }
    if ((bits & root_locked_bits) != root_locked_bits &&
        prctl(PR_SET_SECUREBITS, bits | root_locked_bits, 0, 0, 0) != 0) {
        refuse_root("PR_SET_SECUREBITS");
        return false;
    }
    if (!empty_bounding_set()) {
        refuse_root("PR_CAPBSET_DROP");
        return false;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        refuse_root("PR_SET_NO_NEW_PRIVS");
        return false;
    }
    bits = prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
    int bounding = bounding_set_size();
    int nnp = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
    if (bits < 0 || (bits & root_locked_bits) != root_locked_bits || bounding != 0 || nnp != 1) {
        log_error("Cannot keep the service from regaining root's capabilities (read back: "
                  "securebits %#x, %d in the bounding set, no_new_privs %d): run it with -user",
                  bits, bounding, nnp);
        return false;
    }
    log_debug("Root's privilege locked away: securebits %#x, an empty bounding set, no new "
              "privileges",
              bits);
    return true;
}

} // namespace

bool read_caps(pid_t tid, cap_sets &sets) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, tid};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    sets.effective = joined(data[0].effective, data[1].effective);
    sets.permitted = joined(data[0].permitted, data[1].permitted);
    sets.inheritable = joined(data[0].inheritable, data[1].inheritable);
    return true;
}

bool write_caps(const cap_sets &sets) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
        data[i].effective = static_cast<__u32>(sets.effective >> (32 * i));
        data[i].permitted = static_cast<__u32>(sets.permitted >> (32 * i));
        data[i].inheritable = static_cast<__u32>(sets.inheritable >> (32 * i));
    }
    return syscall(SYS_capset, &header, data) == 0;
}

bool holds_capabilities() {
    cap_sets sets;
    return !read_caps(0, sets) || !sets.empty();
}

int set_caps(cap_set keep) {
    if (!write_caps({keep, keep, 0})) {
        log_failure("capset", "syscall failed in set_caps");
        return -1;
    }
    // Read back: a capset that reports success without effect (a system
    // call filter can arrange that) must not pass for one.
    cap_sets now;
    if (!read_caps(0, now)) {
        log_error("Cannot read the capabilities back after setting them (%m)");
        return -1;
    }
    if (now.effective != keep || now.permitted != keep || now.inheritable != 0) {
        log_error("The capabilities set are effective %#llx, permitted %#llx, inheritable %#llx "
                  "instead of %#llx, %#llx and 0",
                  static_cast<unsigned long long>(now.effective),
                  static_cast<unsigned long long>(now.permitted),
                  static_cast<unsigned long long>(now.inheritable),
                  static_cast<unsigned long long>(keep), static_cast<unsigned long long>(keep));
        return -1;
    }
    return 0;
}

int set_user_group(const char *user, int uid, int gid) {
    if (user == nullptr) return 0;
    if (setgid(static_cast<gid_t>(gid)) < 0) {
        log_failure("setgid", "Cannot set group id for user '%s'", user);
        return -1;
    }
    if (initgroups(user, static_cast<gid_t>(gid)) < 0) {
        if (getuid() != static_cast<uid_t>(uid)) {
            log_failure("initgroups", "Cannot set supplement group list for user '%s'", user);
            return -1;
        }
        log_debug("Cannot set supplement group list for user '%s'", user);
    }
    if (getuid() == static_cast<uid_t>(uid)) {
        log_debug("No need to change user to '%s'!", user);
        return 0;
    }
    if (setuid(static_cast<uid_t>(uid)) < 0) {
        log_failure("setuid", "Cannot set user id for user '%s'", user);
        return -1;
    }
    log_debug("user changed to '%s'", user);
    return 0;
}

int linuxset_user_group(const char *user, int uid, int gid, cap_set keep) {
    cap_sets held;
    if (!read_caps(0, held)) {
        log_error("Cannot read the capabilities of the process (%m)");
        return -1;
    }
    const bool privileged = !held.empty();
    if (privileged) {
        // Whatever the process holds beyond what the switch and the service
        // need goes first, and the rest is kept across the change of user id.
        if (set_caps((keep | switch_caps) & held.permitted) != 0) {
            log_error("set_caps(CAPS) failed");
            return -1;
        }
        if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) < 0) {
            log_failure("prctl", "prctl failed in linuxset_user_group");
            return -1;
        }
    } else {
        log_debug("No capability held: none to keep or drop");
    }
    if (set_user_group(user, uid, gid) != 0) {
        log_error("set_user_group failed in linuxset_user_group");
        return -1;
    }
    if (!switched_to(user, static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                     (held.permitted & cap_bit(CAP_SETGID)) != 0))
        return -1;
    if (stays_root() && !lock_root_away()) return -1;
    if (privileged && set_caps(keep & held.permitted) != 0) {
        log_error("set_caps(CAPSMIN) failed");
        return -1;
    }
    return 0;
}

bool checkuser(const char *user, uid_t &uid, gid_t &gid) {
    if (user == nullptr) return true;
    errno = 0; // getpwnam leaves it alone when there is simply no such user
    struct passwd *pw = getpwnam(user);
    if (pw == nullptr) {
        if (errno != 0)
            log_failure("getpwnam", "Invalid user name '%s' specified", user);
        else
            log_error("Invalid user name '%s' specified", user);
        return false;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    pid_t pid = fork();
    if (pid < 0) {
        log_failure("fork", "Cannot validate user name");
        return false;
    }
    if (pid == 0)
        _exit(set_user_group(user, static_cast<int>(uid), static_cast<int>(gid)) == 0 ? 0 : 1);
    int status = 0;
    if (!wait_for(pid, status)) {
        // Not repeated: with SIGCHLD ignored the process is reaped unseen.
        log_failure("waitpid", "Error validating user '%s'", user);
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        log_debug("User '%s' validated", user);
        return true;
    }
    log_error("Error validating user '%s'", user);
    return false;
}
