// The privilege change: the user to run the service as, validated in a
// throwaway process, and the capability sets around the switch. What the
// process holds is read from the kernel (capget), never inferred from its
// user id.
#pragma once

#include <cstdint>
#include <linux/capability.h>
#include <sys/types.h>

// A set of capabilities: bit n stands for capability number n.
using cap_set = std::uint64_t;
constexpr cap_set cap_bit(int cap) {
    return cap_set{1} << cap;
}

// What the service keeps from the user switch to the end of its load: the
// right to bind ports below 1024. A mode that must keep nothing passes
// no_capabilities instead.
constexpr cap_set CAPSMIN = cap_bit(CAP_NET_BIND_SERVICE);
constexpr cap_set no_capabilities = 0;

// One thread's three sets. Its ambient set is always within permitted and
// inheritable, so it is empty whenever either of them is.
struct cap_sets {
    cap_set effective = 0;
    cap_set permitted = 0;
    cap_set inheritable = 0;
    bool empty() const { return (effective | permitted | inheritable) == 0; }
};

// The sets of thread `tid` (0: the calling one) through the raw system
// call; false when it fails (ESRCH: no such thread). Async-signal-safe.
bool read_caps(pid_t tid, cap_sets &sets);

// Sets the calling thread's sets through the raw system call; false when it
// fails. Async-signal-safe.
bool write_caps(const cap_sets &sets);

// Whether the calling thread holds any capability; true also when that
// cannot be read, so that a caller errs towards dropping.
bool holds_capabilities();

// Narrows the calling thread to `keep` (effective and permitted; nothing
// inheritable, hence no ambient capability either), then reads the sets back
// and checks them: 0, or -1 after an error line.
int set_caps(cap_set keep);

// Switches group, supplementary groups and user: 0 (also when `user` is
// null or already the real user), -1 after an error line.
int set_user_group(const char *user, int uid, int gid);

// Switches to the user keeping only the part of `keep` that the process
// holds; with no user it stays who it is. A process that stays root is
// locked out of root's privilege for good first (securebits, an empty
// bounding set, no new privileges), so that no program it runs regains a
// capability; where that cannot be done the mode is refused. A process that
// holds no capability only switches. 0, or -1 after an error line.
int linuxset_user_group(const char *user, int uid, int gid, cap_set keep);

// Looks the user up and tries the switch in a throwaway process; true when
// there is no user to check or the user was validated. Fills `uid` and
// `gid` from the user database.
bool checkuser(const char *user, uid_t &uid, gid_t &gid);
