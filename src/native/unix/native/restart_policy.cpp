#include "restart_policy.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Seconds in `text`, all of it, as milliseconds; none for anything else
// (a sign, an exponent, "inf", text after the number, above the longest).
std::optional<long long> milliseconds(std::string_view text) {
    if (text.empty() || text.size() > 32) return std::nullopt;
    for (char c : text)
        if ((c < '0' || c > '9') && c != '.') return std::nullopt;
    const std::string copy(text);
    char *end = nullptr;
    errno = 0;
    const double seconds = strtod(copy.c_str(), &end);
    if (errno != 0 || end != copy.c_str() + copy.size() || !(seconds <= max_policy_seconds))
        return std::nullopt;
    return std::llround(seconds * 1000);
}

// The words for the cause of `end`.
std::string cause_text(const child_end &end) {
    switch (end.cause) {
    case end_cause::killed:
        return "the service was killed by signal " + std::to_string(end.number);
    case end_cause::hung:
        return "the service hung";
    case end_cause::crashed:
        return "the Java VM crashed";
    case end_cause::failed:
        return "the service ended with status " + std::to_string(end.number);
    case end_cause::own_reload:
        return "the service asked for its own reload";
    }
    return "the service ended";
}

} // namespace

bool parse_backoff(std::string_view text, restart_policy &policy) {
    const size_t colon = text.find(':');
    std::optional<long long> first = milliseconds(text.substr(0, colon));
    if (!first) return false;
    std::optional<long long> max = colon == std::string_view::npos
                                       ? std::max(*first, default_backoff_max_ms)
                                       : milliseconds(text.substr(colon + 1));
    if (!max || *max < *first) return false;
    policy.first_ms = *first;
    policy.max_ms = *max;
    return true;
}

bool parse_restarts(std::string_view text, restart_policy &policy) {
    const size_t slash = text.find('/');
    const std::string_view count = text.substr(0, slash);
    if (count.empty() || count.size() > 6) return false;
    int n = 0;
    for (char c : count) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    long long window = default_restart_window_ms;
    if (slash != std::string_view::npos) {
        std::optional<long long> given = milliseconds(text.substr(slash + 1));
        if (!given || *given <= 0) return false;
        window = *given;
    }
    policy.restarts = n;
    policy.window_ms = window;
    return true;
}

restart_step next_restart(const restart_policy &policy, restart_history &history,
                          const child_end &end, long long now_ms) {
    std::vector<long long> &times = history.restarted;
    std::erase_if(times, [&](long long t) { return now_ms - t >= policy.window_ms; });
    const int before = static_cast<int>(times.size());
    const bool classic = policy.first_ms < 0;
    // A child that lived long enough was healthy: the row starts again.
    // The classic rule counts its life from the fork, as it always has; a
    // back-off counts the time its service was up, so that a service whose
    // start is longer than MAX still backs off when it fails in its start.
    const bool healthy = classic ? end.lived_ms >= classic_pause_ms : end.up_ms >= policy.max_ms;
    const int row = healthy ? 0 : history.in_a_row;
    restart_step step = {};
    step.in_a_row = row + 1;
    step.in_window = before + 1;
    if (policy.restarts >= 0 && before >= policy.restarts) {
        step.give_up = true;
        step.in_window = before;
        return step;
    }
    if (classic) {
        step.pause_ms = end.lived_ms < classic_pause_ms ? classic_pause_ms : 0;
    } else {
        // FIRST doubled once per earlier restart of the row, stopped at MAX
        // before it could overflow.
        long long pause = policy.first_ms;
        for (int i = 0; i < row && pause < policy.max_ms; ++i)
            pause *= 2;
        step.pause_ms = std::min(pause, policy.max_ms);
    }
    history.in_a_row = step.in_a_row;
    times.push_back(now_ms);
    return step;
}

std::string restart_text(const restart_policy &policy, const restart_step &step,
                         const child_end &end) {
    const std::string lived = cause_text(end) + " after " + seconds_text(end.lived_ms) + " s";
    if (step.give_up)
        return "Giving up: " + std::to_string(step.in_window) + " restarts within " +
               seconds_text(policy.window_ms) + " s, and " + lived;
    std::string text = step.pause_ms > 0 ? "Restarting in " + seconds_text(step.pause_ms) + " s: "
                                         : std::string("Restarting at once: ");
    text += lived;
    // The classic pause has its own reason: the child's short life.
    if (policy.first_ms < 0 && step.pause_ms > 0)
        text += ", less than " + seconds_text(classic_pause_ms) + " s";
    text += " (restart " + std::to_string(step.in_a_row) + " in a row)";
    return text;
}

std::string seconds_text(long long ms) {
    char text[32];
    if (ms >= 10000) {
        snprintf(text, sizeof text, "%lld", (ms + 500) / 1000);
        return text;
    }
    // Below a second to the millisecond (a back-off of 0.05 s is said as
    // given), else to a tenth; no trailing zeros.
    snprintf(text, sizeof text, ms < 1000 ? "%.3f" : "%.1f", static_cast<double>(ms) / 1000);
    std::string s = text;
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}
