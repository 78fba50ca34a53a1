#include "argfiles.h"

#include "arguments.h"
#include "debug.h"

#include <cstdio>
#include <memory>

namespace {

// Where the words stand: options (where "@file" is expanded), an option's
// value, or past the class name (the service's own arguments).
struct position {
    bool value_next = false, jar_next = false, done = false;

    void take(const std::string &word) {
        if (done) return;
        if (jar_next) {
            done = true; // the jar: what follows are the service's arguments
        } else if (value_next && (word.empty() || word[0] != '-')) {
            value_next = false;
        } else if (const option_row *row = find_option(word);
                   row != nullptr && row->store == option_store::jar) {
            jar_next = true;
        } else if (word.empty() || word[0] != '-') {
            done = true; // the class name
        } else {
            value_next = takes_next_word(word);
        }
    }
};

struct file_closer {
    void operator()(FILE *f) const {
        fclose(f); // read-only: nothing is lost when closing fails
    }
};

// The whole text of the file, read once: it may be a pipe (@/dev/stdin).
std::optional<std::string> read_text(const char *path) {
    std::unique_ptr<FILE, file_closer> in(fopen(path, "rbe"));
    if (!in) return std::nullopt;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in.get())) > 0)
        text.append(buffer, n);
    if (ferror(in.get())) return std::nullopt;
    return text;
}

// Where the reader of a file's text is.
enum class state { find_next, in_token, in_quote, in_escape, skip_lead_ws, in_comment };

bool white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

char escaped(char c) {
    switch (c) {
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    case 'f':
        return '\f';
    default:
        return c;
    }
}

} // namespace

// The java command's reader, step by step: `word` holds what the current
// word has so far; a comment leaves what was quoted before it in place for
// the next word, as java does.
std::vector<std::string> argfile_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    size_t kept = 0; // how much of `word` ends at a quote or an escape: what a comment leaves
    state at = state::find_next;
    char quote = 0;
    for (char c : text) {
        switch (at) {
        case state::find_next:
        case state::skip_lead_ws:
            if (white(c)) continue;
            at = at == state::find_next ? state::in_token : state::in_quote;
            kept = word.size();
            break;
        case state::in_escape:
            if (c == '\n' || c == '\r') {
                at = state::skip_lead_ws; // a continued line
            } else {
                word += escaped(c);
                kept = word.size();
                at = state::in_quote;
            }
            continue;
        case state::in_comment:
            if (c == '\n' || c == '\r') at = state::find_next;
            continue;
        default:
            break;
        }
        const bool quoted = at == state::in_quote;
        if (c == '\n' || c == '\r' || (!quoted && white(c))) {
            words.push_back(std::move(word));
            word.clear();
            kept = 0;
            at = state::find_next;
        } else if (c == '#' && !quoted) {
            at = state::in_comment; // drops the unquoted part since the last quote
            word.resize(kept);
        } else if (c == '\\' && quoted) {
            at = state::in_escape;
        } else if ((c == '"' || c == '\'') && (!quoted || c == quote)) {
            quote = c;
            kept = word.size();
            at = quoted ? state::in_token : state::in_quote;
        } else {
            word += c;
        }
    }
    // At the end of the text only a word in progress counts, and an empty
    // one is none.
    if ((at == state::in_token || at == state::in_quote) && !word.empty())
        words.push_back(std::move(word));
    return words;
}

std::optional<std::vector<std::string>> expand_argfiles(const std::vector<std::string> &given) {
    std::vector<std::string> words;
    position at;
    for (const std::string &given_word : given) {
        std::string word = given_word;
        if (!at.done && word.size() > 1 && word[0] == '@') {
            if (word[1] == '@') {
                word.erase(0, 1); // "@@": a literal "@" word
            } else {
                const char *path = word.c_str() + 1;
                std::optional<std::string> text = read_text(path);
                if (!text) {
                    log_error("Cannot read argument file %s (%m)", path);
                    return std::nullopt;
                }
                log_debug("Reading argument file %s", path);
                for (std::string &w : argfile_words(*text)) {
                    at.take(w);
                    words.push_back(std::move(w));
                }
                continue;
            }
        }
        at.take(word);
        words.push_back(std::move(word));
    }
    return words;
}
