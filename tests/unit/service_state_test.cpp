#include "service_state.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// What a service sends is shown bounded, on one line, with nothing a
// terminal or a manager's parser would act on; its well-formed text as it
// was.
TEST(service_state, the_line_is_cleaned) {
    struct line_case {
        const char *what;
        std::string raw;
        std::string shown;
    };
    const line_case cases[] = {
        {"plain", "Warming the cache: 40%", "Warming the cache: 40%"},
        {"empty", "", ""},
        {"spaces at the ends", "  idle \t", "idle"},
        {"only controls", "\n\r\t\x01\x7f", ""},
        {"line breaks", "one\ntwo\r\nthree", "one two  three"},
        {"a terminal's escape", "\x1b]0;owned\x07 text", "]0;owned  text"},
        {"NUL", std::string("a\0b", 3), "a b"},
        {"UTF-8 kept", "caf\u00e9 \u20ac \U0001F600", "caf\u00e9 \u20ac \U0001F600"},
        {"C1 controls", "a\u0085b\u009bc", "a b c"},
        {"line separators", "a\u2028b\u2029c", "a b c"},
        {"a lone continuation byte", "a\x80z", "a?z"},
        {"a lead byte cut short", "ab\xc3", "ab?"},
        {"overlong", "\xc0\xaf|\xe0\x80\xaf", "??|???"},
        {"a surrogate", "\xed\xa0\x80", "???"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "????"},
        {"bounded", std::string(100000, 'x'), std::string(status_line_max, 'x')},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(clean_status_line(c.raw), c.shown);
    }
}

// Ready is up by the rule and not said otherwise; a stop ends both.
TEST(service_state, ready_and_not_ready) {
    struct state_case {
        child_reports reports;
        bool ready, not_ready;
    };
    const state_case cases[] = {
        {{}, false, false},
        {{.not_ready = true}, false, false},
        {{.up = true}, true, false},
        {{.up = true, .not_ready = true}, false, true},
        {{.up = true, .requested = true}, false, false},
        {{.up = true, .stopping = true, .not_ready = true}, false, false},
    };
    for (const state_case &c : cases) {
        EXPECT_EQ(service_ready(c.reports), c.ready);
        EXPECT_EQ(service_not_ready(c.reports), c.not_ready);
    }
}

} // namespace
