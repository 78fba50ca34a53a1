// The privilege change: the user to run the service as, validated in a
// throwaway process, and the capability sets around the switch.
#pragma once

#include <sys/types.h>

// Capability masks: what the switch needs, and what the service keeps
// while it loads (the right to bind ports below 1024).
extern const int CAPS;
extern const int CAPSMIN;

// Sets the calling thread's effective, permitted and inheritable sets to
// `caps`: 0, or -1 after an error line.
int set_caps(int caps);

// Switches group, supplementary groups and user: 0 (also when `user` is
// null or already the real user), -1 after an error line.
int set_user_group(const char *user, int uid, int gid);

// Switches to the user keeping only CAPSMIN: 0, or -1 after an error line.
int linuxset_user_group(const char *user, int uid, int gid);

// Looks the user up and tries the switch in a throwaway process; true when
// there is no user to check or the user was validated. Fills `uid` and
// `gid` from the user database.
bool checkuser(const char *user, uid_t &uid, gid_t &gid);
