// The restart policy: how long the controller pauses before it starts the
// next child after one that ended by itself, and when it gives up.
//
// Without -backoff the pause is the one vesk has always made: 60 s after a
// child that lived less than 60 s, none after one that lived longer. With
// -backoff FIRST[:MAX] the pause starts at FIRST and doubles with each
// restart in a row, up to MAX (default: 60 s, or FIRST when that is
// longer); a child whose service stayed up MAX or longer starts the row
// again (one that never came up, however long its start, does not). With
// -restarts N[/SECONDS] (SECONDS default 600) the controller gives up
// instead of the restart that would be the N+1th within SECONDS, so that a
// service manager sees the crash loop. An operator's reload is none of
// this: it is carried out at once and not counted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The pause vesk has always made, and the life below which it makes it.
constexpr long long classic_pause_ms = 60000;
// MAX of -backoff when it is not given (or FIRST, when that is longer).
constexpr long long default_backoff_max_ms = 60000;
// SECONDS of -restarts when it is not given.
constexpr long long default_restart_window_ms = 600000;
// The longest time either option takes, in seconds: about eleven days.
constexpr double max_policy_seconds = 1000000;

struct restart_policy {
    long long first_ms = -1;                         // -backoff FIRST; -1: the classic pause
    long long max_ms = 0;                            // -backoff MAX
    int restarts = -1;                               // -restarts N; -1: no limit
    long long window_ms = default_restart_window_ms; // -restarts SECONDS
};

// "FIRST[:MAX]" into `policy`; false when the text is no such pair of
// seconds (decimals allowed, MAX not below FIRST, neither above
// max_policy_seconds).
bool parse_backoff(std::string_view text, restart_policy &policy);
// "N[/SECONDS]" into `policy`; false when the text is no such limit (N a
// whole number from 0, SECONDS above 0).
bool parse_restarts(std::string_view text, restart_policy &policy);

// Why a child that the controller did not ask to end has ended.
enum class end_cause {
    killed,     // a signal killed it (`number`)
    hung,       // the watchdog ended it
    crashed,    // its VM crashed
    failed,     // it ended with a failure code after the service was up (`number`)
    own_reload, // the service asked for its own reload
};

struct child_end {
    end_cause cause;
    int number = 0;         // the signal, or the exit code
    long long lived_ms = 0; // from its fork to its end
    long long up_ms = 0;    // from the service up to its end; 0 for one never up
};

// What the controller has restarted so far.
struct restart_history {
    int in_a_row = 0;                 // restarts since a child last lived long enough
    std::vector<long long> restarted; // when (the controller's clock, ms) each one was decided
};

struct restart_step {
    bool give_up;       // the limit is reached: no restart
    long long pause_ms; // before the next child starts
    int in_a_row;       // this restart's place in its row (1 for the first)
    int in_window;      // restarts within the window, this one included
};

// The step after `end` at `now_ms`, entered into `history` (a restart given
// up is not).
restart_step next_restart(const restart_policy &policy, restart_history &history,
                          const child_end &end, long long now_ms);

// The words of the log line and of STATUS= for `step`:
// "Restarting in 60 s: the service was killed by signal 9 after 12 s, less
// than 60 s (restart 1 in a row)", "Restarting at once: ...", or, given up,
// "Giving up: 5 restarts within 600 s, and the service was killed by signal
// 9 after 2 s".
std::string restart_text(const restart_policy &policy, const restart_step &step,
                         const child_end &end);

// Seconds as the lines write them: whole above 10 s, else to a tenth
// ("0.1", "2.5", "12"; "0" for none).
std::string seconds_text(long long ms);
