/*
 * Checks two functions that copy a template into a caller's buffer while substituting
 * placeholders, one placeholder for replace and two for replace_pair. The expectations fix one
 * return convention for both: 0 on success, the size needed including the terminating NUL when the
 * buffer is too small, and a negative number that tells which argument was bad. Single-placeholder
 * cases run from a table against a buffer prefilled with a marker byte, so stray writes show up;
 * the exact size limit and the two-placeholder form have tests of their own.
 */
#include "replace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct replace_case {
    const char *old, *mch, *rpl;
    int len;
    // 0, or the bytes the full result needs with its NUL: "LONGERR/x" has 9 characters, so a len
    // of 9 yields 10.
    int result;
    const char *out; // expected buffer content when result is 0
};

const replace_case cases[] = {
    {"$JAVA_HOME/lib/jvm.cfg", "$JAVA_HOME", "/opt/jdk", 1024, 0, "/opt/jdk/lib/jvm.cfg"},
    {"$X/$X/$X", "$X", "ab", 64, 0, "ab/ab/ab"},
    {"$X/$X", "$X", "$X$X", 64, 0, "$X$X/$X$X"}, // never expanded again
    {"aaa", "aa", "b", 64, 0, "ba"},             // no overlap
    {"a-x-b", "-x-", "", 64, 0, "ab"},
    {"a-x-b", "-x-", nullptr, 64, 0, "ab"}, // null rpl removes
    {"abc", nullptr, "z", 64, 0, "abc"},
    {"abc", "", "z", 64, 0, "abc"},
    {"abc", "q", "z", 64, 0, "abc"},
    {"$H/x", "$H", "LONGER", 9, 0, "LONGER/x"}, // exactly len - 1 fits
    {"$H/x", "$H", "LONGERR", 9, 10, nullptr},  // len characters: len + 1
    {"abc", "q", "z", 3, 4, nullptr},           // no match, no room
    {"abc", nullptr, "z", 0, 4, nullptr},
    {"$H", "$H", "xyz", 0, 4, nullptr},
    // A shrinking result that fits although the template would not.
    {"long-$H-tail", "$H", "", 11, 0, "long--tail"},
    {"long-$H-tail", "$H", "", 10, 11, nullptr},
};

TEST(replace, table) {
    for (const replace_case &c : cases) {
        char buf[128];
        // The fill makes writes visible, so no expected output may start with '#'.
        memset(buf, '#', sizeof buf);
        int r = replace(buf, c.len, c.old, c.mch, c.rpl);
        SCOPED_TRACE(std::string(c.old) + " len " + std::to_string(c.len));
        EXPECT_EQ(r, c.result);
        if (c.result == 0)
            EXPECT_STREQ(buf, c.out);
        else
            EXPECT_EQ(buf[0], '#') << "buffer written on failure";
        // The first row passes a len of 1024 for this 128-byte buffer, so the index is capped at
        // 127, and a row with such a len must keep its result short.
        EXPECT_EQ(buf[c.len < 127 ? c.len : 127], '#') << "written past len";
    }
}

// Several arguments are bad at once, so the code returned shows which check comes first: buffer,
// then length, then template.
TEST(replace, argument_errors_in_order) {
    char buf[8];
    EXPECT_EQ(replace(nullptr, -1, nullptr, "a", "b"), -1);
    EXPECT_EQ(replace(buf, -1, nullptr, "a", "b"), -2);
    EXPECT_EQ(replace(buf, 8, nullptr, "a", "b"), -3);
}

TEST(replace, result_of_exactly_1024_bytes) {
    // "/lib/jvm.cfg" has 12 characters, so home gets 1011 and the result is 1023 plus the NUL,
    // filling buf exactly; one more 'h' needs 1025.
    std::string home(1023 - strlen("/lib/jvm.cfg"), 'h');
    char buf[1024];
    EXPECT_EQ(replace(buf, sizeof buf, "$JAVA_HOME/lib/jvm.cfg", "$JAVA_HOME", home.c_str()), 0);
    EXPECT_EQ(strlen(buf), 1023u);
    home += 'h';
    EXPECT_EQ(replace(buf, sizeof buf, "$JAVA_HOME/lib/jvm.cfg", "$JAVA_HOME", home.c_str()), 1025);
}

TEST(replace, two_placeholders_in_one_pass) {
    struct pair_case {
        const char *tmpl, *home, *name, *expected;
    };
    const pair_case cases[] = {
        {"$JAVA_HOME/lib/$VM_NAME/libjvm.so", "/opt/jdk", "server",
         "/opt/jdk/lib/server/libjvm.so"},
        // Inserted text is never searched again, for either placeholder.
        {"$JAVA_HOME/lib/$VM_NAME/libjvm.so", "/opt/jdk$VM_NAME", "server",
         "/opt/jdk$VM_NAME/lib/server/libjvm.so"},
        {"$JAVA_HOME/lib/$VM_NAME/libjvm.so", "/opt/jdk", "$JAVA_HOME",
         "/opt/jdk/lib/$JAVA_HOME/libjvm.so"},
        {"$VM_NAME$VM_NAME", "h", "ab", "abab"},
        {"no placeholder", "h", "n", "no placeholder"},
        {"$JAVA_HOM", "h", "n", "$JAVA_HOM"},
    };
    for (const pair_case &c : cases) {
        char buf[256];
        EXPECT_EQ(replace_pair(buf, sizeof buf, c.tmpl, "$JAVA_HOME", c.home, "$VM_NAME", c.name),
                  0);
        EXPECT_STREQ(buf, c.expected) << c.tmpl << " " << c.home;
    }
    char small[8];
    // "/opt/jdk/x" is 10 characters, 11 with the NUL, against a buffer of 8.
    EXPECT_EQ(replace_pair(small, sizeof small, "$JAVA_HOME/x", "$JAVA_HOME", "/opt/jdk",
                           "$VM_NAME", "s"),
              11);
    EXPECT_EQ(replace_pair(nullptr, 8, "x", "a", "b", "c", "d"), -1);
    EXPECT_EQ(replace_pair(small, -1, "x", "a", "b", "c", "d"), -2);
    EXPECT_EQ(replace_pair(small, 8, nullptr, "a", "b", "c", "d"), -3);
}

} // namespace
