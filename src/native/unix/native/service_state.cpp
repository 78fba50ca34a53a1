#include "service_state.h"

#include "debug.h"
#include "notify.h"
#include "pidfile.h"
#include "readiness.h"

#include <unistd.h>

namespace {

// The length of the well-formed UTF-8 character at the start of `s` (2 to
// 4 bytes: no overlong form, no surrogate, nothing past U+10FFFF), 0 for
// none; `code` its code point.
size_t utf8_character(std::string_view s, char32_t &code) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    size_t len = 0;
    unsigned char low = 0x80, high = 0xbf; // the second byte's range
    if (lead >= 0xc2 && lead <= 0xdf) {
        len = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        len = 3;
        code = lead & 0x0f;
        if (lead == 0xe0) low = 0xa0;  // overlong
        if (lead == 0xed) high = 0x9f; // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        len = 4;
        code = lead & 0x07;
        if (lead == 0xf0) low = 0x90;  // overlong
        if (lead == 0xf4) high = 0x8f; // past U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < len || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        code = (code << 6) | (byte(i) & 0x3f);
    }
    return len;
}

bool ending(const child_reports &r) {
    return r.requested || r.stopping;
}

} // namespace

std::string clean_status_line(std::string_view raw) {
    raw = raw.substr(0, status_line_max);
    std::string line;
    for (size_t at = 0; at < raw.size();) {
        const unsigned char c = static_cast<unsigned char>(raw[at]);
        if (c < 0x80) {
            line += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
            ++at;
            continue;
        }
        char32_t code = 0;
        const size_t len = utf8_character(raw.substr(at), code);
        if (len == 0) {
            line += '?';
            ++at;
        } else if (code <= 0x9f || code == 0x2028 || code == 0x2029) {
            line += ' ';
            at += len;
        } else {
            line.append(raw.substr(at, len));
            at += len;
        }
    }
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

bool service_ready(const child_reports &r) {
    return r.up && !r.not_ready && !ending(r);
}

bool service_up_by_rule(const child_reports &r) {
    return r.up && !ending(r);
}

bool service_not_ready(const child_reports &r) {
    return service_up_by_rule(r) && r.not_ready;
}

std::string status_text(const child_reports &r) {
    if (!r.status_line.empty()) return (service_not_ready(r) ? "Not ready: " : "") + r.status_line;
    if (!r.up) return {};
    return notify_service_name() + (r.not_ready ? " not ready" : " running") + " in process " +
           std::to_string(r.child);
}

namespace {

// READY=1 for the service manager: the controller is the main process, and
// STATUS= says what the service is.
std::string ready_message(const child_reports &now) {
    return "READY=1\nMAINPID=" + std::to_string(getpid()) + "\nSTATUS=" + status_text(now);
}

} // namespace

void take_claim(const ready_news &news, child_reports &reports) {
    if (news.what == ready_news::status_line) {
        reports.status_line =
            clean_status_line({news.line, static_cast<size_t>(news.code < 0 ? 0 : news.code)});
        log_debug("The service's status: %s", reports.status_line.c_str());
    } else if (news.what == ready_news::not_ready || news.what == ready_news::ready_again) {
        reports.not_ready = news.what == ready_news::not_ready;
        log_debug("The service says it is %s", reports.not_ready ? "not ready" : "ready");
    }
}

void show_instance(child_reports &now) {
    child_reports before = now;
    before.up = false;
    before.status_line.clear(); // the move wrote the text anew, without a line
    now.quiet = false;
    show_state(before, now, true);
}

void tell_ready_again(const child_reports &now) {
    if (service_ready(now)) notify(ready_message(now).c_str(), false);
}

void show_state(const child_reports &before, child_reports &now, bool shown) {
    const bool ready = service_ready(now), was_ready = service_ready(before);
    const bool by_rule = service_up_by_rule(now), was_by_rule = service_up_by_rule(before);
    if (shown) {
        // The up mark first, whichever way: a reader in between takes it
        // for what it says, whatever the rule's mark.
        if (ready != was_ready) mark_up(ready);
        if (by_rule != was_by_rule) mark_up_by_rule(by_rule);
        if (now.status_line != before.status_line) name_status_line(now.status_line);
        // After the mark: who hears it next finds -status saying so.
        if (ready && !was_ready) say_up();
        // The command waiting with -wait hears it from the controller alone.
        if (now.untaken && !before.untaken) say_untaken();
    }
    if (ready && !was_ready) {
        // The first may wait for room, as a start does; a service that
        // goes back and forth costs the controller no waits.
        notify(ready_message(now).c_str(), !now.ready_told);
        now.ready_told = true;
    } else if (!ending(now) && status_text(now) != status_text(before)) {
        notify(("STATUS=" + status_text(now)).c_str(), false);
    }
}
