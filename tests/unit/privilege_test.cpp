#include "privilege.h"

#include "capture.h"

#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// The bounding set's size, up to the last capability the kernel knows.
int bounding_set_size() {
    int held = 0;
    for (int cap = 0; cap < 64 && prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
        held += prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    return held;
}

constexpr int root_locked =
    SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED;

// What each switch leaves, run by root in a throwaway process: the kept set
// as far as held, nothing inheritable; a process that stays root locked out
// of root's privilege, one that does not left with its bounding set.
TEST(privilege, each_switch_keeps_what_it_was_given_and_locks_root_away) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct {
        const char *user;
        cap_set keep;
        bool stays_root;
    } cases[] = {
        {nullptr, CAPSMIN, true},   {nullptr, no_capabilities, true},   {"root", CAPSMIN, true},
        {"nobody", CAPSMIN, false}, {"nobody", no_capabilities, false},
    };
    for (const auto &c : cases) {
        uid_t uid = c.stays_root ? 0 : nobody->pw_uid;
        gid_t gid = c.stays_root ? 0 : nobody->pw_gid;
        forked_result r = run_forked([&] {
            if (linuxset_user_group(c.user, static_cast<int>(uid), static_cast<int>(gid), c.keep) !=
                0)
                return 10;
            cap_sets now;
            if (!read_caps(0, now)) return 11;
            if (now.effective != c.keep || now.permitted != c.keep || now.inheritable != 0)
                return 12;
            if (getuid() != uid || geteuid() != uid) return 13;
            int bits = prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
            bool locked = (bits & root_locked) == root_locked && bounding_set_size() == 0 &&
                          prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
            if (locked != c.stays_root) return 14;
            if (!c.stays_root && bounding_set_size() == 0) return 15;
            return 0;
        });
        EXPECT_EQ(r.status, 0) << (c.user ? c.user : "no user") << " keeping " << c.keep << ": "
                               << r.err;
        EXPECT_EQ(holds_capabilities(), true) << "the test process itself is untouched";
    }
}

// Root that cannot lock its privilege away (no CAP_SETPCAP) is refused the
// run as root; a process that holds nothing only switches.
TEST(privilege, what_the_process_holds_decides) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    forked_result r = run_forked([] {
        cap_sets held;
        if (!read_caps(0, held)) return 10;
        held.effective = held.permitted &= ~cap_bit(CAP_SETPCAP);
        if (!write_caps(held)) return 11;
        return linuxset_user_group(nullptr, 0, 0, CAPSMIN) == -1 ? 0 : 12;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(messages(r.err),
              std::vector<std::string>{"Cannot keep the service from regaining root's "
                                       "capabilities (PR_SET_SECUREBITS: Operation not "
                                       "permitted): run it with -user"});

    struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    r = run_forked([&] {
        if (setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
            setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0)
            return 10;
        if (holds_capabilities()) return 11;
        if (linuxset_user_group(nullptr, 0, 0, CAPSMIN) != 0) return 12;
        return holds_capabilities() ? 13 : 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
