/*
 * Checks the restart policy from option text to log line. The parsers fill a restart_policy,
 * next_restart() turns each end of the child into a step using that policy and a running history,
 * and restart_text() words the step. Durations and clock readings are plain milliseconds handed in
 * by the tests, so nothing here sleeps or reads a clock. The order of ends matters, because each
 * step depends on those the history has already taken in.
 */
#include "restart_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(restart_policy, parses_the_backoff_and_the_limit) {
    struct backoff_case {
        const char *text;
        bool ok;
        long long first_ms = 0, max_ms = 0;
    };
    // Seconds, with or without a fraction, become milliseconds: "0.1:5" gives 100 and 5000. Zero
    // is a valid pause, 1000000 s is the largest accepted, and MAX may equal FIRST but not lie
    // below it, so "2.5:2.5" passes and "2:1" does not.
    const backoff_case backoffs[] = {
        {"0.1", true, 100, default_backoff_max_ms},
        {"0.1:5", true, 100, 5000},
        {"2.5:2.5", true, 2500, 2500},
        {"0", true, 0, default_backoff_max_ms},
        // FIRST above the default MAX: MAX is FIRST, a fixed pause.
        {"90", true, 90000, 90000},
        {"1000000", true, 1000000000, 1000000000},
        {"1000001", false},
        {"2:1", false},
        {"", false},
        {":5", false},
        {"1:", false},
        {"-1", false},
        {"+1", false},
        {"1e3", false},
        {"inf", false},
        {"nan", false},
        {"1s", false},
        {"1:2:3", false},
        {".", false},
    };
    for (const backoff_case &c : backoffs) {
        // A fresh policy for each row keeps an earlier success from hiding a refused text that
        // changed something; -1 is the value of an option that was not set.
        restart_policy p;
        EXPECT_EQ(parse_backoff(c.text, p), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(p.first_ms, -1) << c.text << ": a refused value leaves the policy";
            continue;
        }
        EXPECT_EQ(p.first_ms, c.first_ms) << c.text;
        EXPECT_EQ(p.max_ms, c.max_ms) << c.text;
    }

    struct limit_case {
        const char *text;
        bool ok;
        int restarts = 0;
        long long window_ms = 0;
    };
    // The count must be a whole number and may be 0, while the window may have a fraction but must
    // not be 0: "3/0.5" gives 3 restarts in 500 ms, "5/0" is refused. Without a slash the default
    // window applies.
    const limit_case limits[] = {
        {"5", true, 5, default_restart_window_ms},
        {"5/60", true, 5, 60000},
        {"3/0.5", true, 3, 500},
        {"0", true, 0, default_restart_window_ms},
        {"5/0", false},
        {"5/", false},
        {"/5", false},
        {"", false},
        {"-1", false},
        {"1.5", false},
        {"5/x", false},
        {"9999999", false},
    };
    for (const limit_case &c : limits) {
        restart_policy p;
        EXPECT_EQ(parse_restarts(c.text, p), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(p.restarts, -1) << c.text;
            continue;
        }
        EXPECT_EQ(p.restarts, c.restarts) << c.text;
        EXPECT_EQ(p.window_ms, c.window_ms) << c.text;
    }
}

// One child's end after another, each with what the policy makes of it.
struct end_step {
    long long lived_ms; // and up all that time, unless never_up
    long long at_ms;    // the controller's clock when it ended
    bool give_up;
    long long pause_ms;
    int in_a_row;
    int in_window;
    bool never_up = false;
};

// One history serves the whole list, so a row's expected counts depend on the rows before it;
// inserting or reordering a row changes those that follow.
void run_ends(const char *name, const restart_policy &policy, const std::vector<end_step> &ends) {
    restart_history history;
    for (size_t i = 0; i < ends.size(); ++i) {
        const end_step &e = ends[i];
        // The cause is the same for every end, since these tests vary only the times. The last
        // value is the time the service was up, which is 0 for a child that never got there,
        // however long it lived.
        const child_end end = {end_cause::killed, 9, e.lived_ms, e.never_up ? 0 : e.lived_ms};
        const restart_step s = next_restart(policy, history, end, e.at_ms);
        EXPECT_EQ(s.give_up, e.give_up) << name << " end " << i;
        // After giving up there is no pause to take, so the 0 in those rows is not compared.
        if (!e.give_up) {
            EXPECT_EQ(s.pause_ms, e.pause_ms) << name << " end " << i;
        }
        EXPECT_EQ(s.in_a_row, e.in_a_row) << name << " end " << i;
        EXPECT_EQ(s.in_window, e.in_window) << name << " end " << i;
    }
}

TEST(restart_policy, the_pause_and_the_count_of_each_end) {
    // Neither option: 60 s after a short life, at once after a long one.
    run_ends("classic", restart_policy{},
             {
                 {12000, 100000, false, 60000, 1, 1},
                 {59999, 200000, false, 60000, 2, 2},
                 {60000, 300000, false, 0, 1, 3},
                 {1000, 400000, false, 60000, 2, 4},
             });
    // The pause doubles along the row and stops at MAX: 100, 200, 400, 800, then 1000 where
    // doubling would give 1600. Being up for 999 ms keeps the row going, 1000 ms ends it, but the
    // count within the window runs on through such a reset.
    restart_policy doubling;
    ASSERT_TRUE(parse_backoff("0.1:1", doubling));
    run_ends("doubling to MAX", doubling,
             {
                 {200, 1000, false, 100, 1, 1},
                 {200, 2000, false, 200, 2, 2},
                 {200, 3000, false, 400, 3, 3},
                 {200, 4000, false, 800, 4, 4},
                 {200, 5000, false, 1000, 5, 5},
                 {999, 6000, false, 1000, 6, 6},
                 // Up for MAX: the row starts again at FIRST.
                 {1000, 8000, false, 100, 1, 7},
                 {200, 9000, false, 200, 2, 8},
                 // A start longer than MAX that never came up: the row goes on.
                 {5000, 15000, false, 400, 3, 9, true},
             });
    // The classic rule counts the life from the fork, up or not.
    run_ends("classic, never up", restart_policy{},
             {
                 {61000, 100000, false, 0, 1, 1, true},
                 {1000, 200000, false, 60000, 2, 2, true},
             });
    // Twice zero is still zero, so a FIRST of 0 never grows into a pause.
    restart_policy fixed;
    ASSERT_TRUE(parse_backoff("0", fixed));
    run_ends("no pause", fixed,
             {
                 {10, 10, false, 0, 1, 1},
                 {10, 20, false, 0, 2, 2},
             });
    restart_policy huge;
    ASSERT_TRUE(parse_backoff("1000000", huge));
    // Parsing set both FIRST and MAX to 1000000000 ms; lowering FIRST to 1 afterwards leaves a
    // long way to double.
    huge.first_ms = 1;
    std::vector<end_step> many;
    // The cap takes over at i = 30, where 2^30 is 1073741824. From i = 40 the expected value is
    // written as MAX directly, because shifting by 63 or more would overflow here, while the 80
    // ends carry the policy well past that point.
    for (int i = 0; i < 80; ++i)
        many.push_back(
            {0, i, false, i < 40 ? std::min(1LL << i, huge.max_ms) : huge.max_ms, i + 1, i + 1});
    run_ends("doubling never overflows", huge, many);

    restart_policy limited;
    ASSERT_TRUE(parse_backoff("0.1", limited));
    ASSERT_TRUE(parse_restarts("3/10", limited));
    // Three restarts are allowed in 10 s, so the end at 4000 is refused. It leaves the history as
    // it was: the next one, at 4500, gets the same counts of 4 in a row and 3 in the window.
    run_ends("limit", limited,
             {
                 {100, 1000, false, 100, 1, 1},
                 {100, 2000, false, 200, 2, 2},
                 {100, 3000, false, 400, 3, 3},
                 // The fourth within 10 s: given up, and not counted.
                 {100, 4000, true, 0, 4, 3},
                 {100, 4500, true, 0, 4, 3},
             });
    // A restart exactly 10 s old no longer counts. At 11000 the one from 1000 drops out, leaving
    // 5000, 10999 and the new one; at 11001 those three are all still inside, so the limit is
    // reached.
    run_ends("limit over a sliding window", limited,
             {
                 {100, 1000, false, 100, 1, 1},
                 {100, 5000, false, 200, 2, 2},
                 {100, 10999, false, 400, 3, 3},
                 // The first has left the window 10 s after it.
                 {100, 11000, false, 800, 4, 3},
                 {100, 11001, true, 0, 5, 3},
             });
    // With a limit of 0 the very first end gives up, even after a life of 100 s that the classic
    // rule would answer with an immediate restart.
    restart_policy never;
    ASSERT_TRUE(parse_restarts("0", never));
    run_ends("no restart at all", never, {{100000, 1000, true, 0, 1, 0}});
}

TEST(restart_policy, the_lines_name_reason_pause_and_count) {
    restart_policy classic, backoff, limited;
    ASSERT_TRUE(parse_backoff("0.1:30", backoff));
    ASSERT_TRUE(parse_restarts("5/600", limited));
    // The policy is held by reference, so the policies declared above must outlive the table.
    struct line_case {
        const restart_policy &policy;
        restart_step step;
        child_end end;
        const char *line;
    };
    // Times of ten seconds and more are rounded to whole seconds and shorter ones keep a decimal:
    // 75400 ms reads 75 s, 3260 ms reads 3.3 s, and a pause of 50 ms still shows as 0.05 s. Only
    // the classic rule with a pause adds "less than 60 s", as the short life is its reason. Giving
    // up names the 5 restarts in the window, not the 6 in a row.
    const line_case cases[] = {
        {classic,
         {false, 60000, 1, 1},
         {end_cause::killed, 9, 12000},
         "Restarting in 60 s: the service was killed by signal 9 after 12 s, less than 60 s "
         "(restart 1 in a row)"},
        {classic,
         {false, 0, 1, 1},
         {end_cause::failed, 1, 75400},
         "Restarting at once: the service ended with status 1 after 75 s (restart 1 in a row)"},
        {backoff,
         {false, 100, 1, 1},
         {end_cause::killed, 9, 3260},
         "Restarting in 0.1 s: the service was killed by signal 9 after 3.3 s "
         "(restart 1 in a row)"},
        {backoff,
         {false, 25600, 9, 9},
         {end_cause::hung, 0, 21000},
         "Restarting in 26 s: the service hung after 21 s (restart 9 in a row)"},
        {backoff,
         {false, 50, 2, 2},
         {end_cause::own_reload, 0, 900},
         "Restarting in 0.05 s: the service asked for its own reload after 0.9 s "
         "(restart 2 in a row)"},
        {classic,
         {false, 60000, 3, 3},
         {end_cause::crashed, 0, 0},
         "Restarting in 60 s: the Java VM crashed after 0 s, less than 60 s (restart 3 in a row)"},
        {limited,
         {true, 0, 6, 5},
         {end_cause::killed, 9, 200},
         "Giving up: 5 restarts within 600 s, and the service was killed by signal 9 after "
         "0.2 s"},
    };
    for (const line_case &c : cases)
        EXPECT_EQ(restart_text(c.policy, c.step, c.end), c.line);
}

} // namespace
