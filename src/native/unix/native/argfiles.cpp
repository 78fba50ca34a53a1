#include "argfiles.h"

#include "debug.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

bool blank(char c) {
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

// Options whose value is the next word (unless it begins with "-"): that
// word is a value, never the class name.
const char *const valued[] = {
    "-cp",
    "-classpath",
    "-jvm",
    "-home",
    "-user",
    "-pidfile",
    "-outfile",
    "-errfile",
    "-procname",
    "-wait",
    "--add-opens",
    "--add-exports",
    "--add-reads",
    "--add-modules",
    "--limit-modules",
    "--module-path",
    "--upgrade-module-path",
    "--patch-module",
    "--enable-native-access",
};

bool takes_value(const std::string &word) {
    for (const char *v : valued)
        if (word == v) return true;
    return false;
}

// Where the words stand: options (where "@file" is expanded), an option's
// value, or past the class name (the service's own arguments).
struct position {
    bool value_next = false, jar_next = false, done = false;

    void take(const std::string &word) {
        if (done) return;
        if (jar_next) {
            done = true; // the jar: what follows are the service's arguments
        } else if (value_next && !word.empty() && word[0] != '-') {
            value_next = false;
        } else if (word == "-jar") {
            jar_next = true;
        } else if (word.empty() || word[0] != '-') {
            done = true; // the class name
        } else {
            value_next = takes_value(word);
        }
    }
};

std::optional<std::string> read_text(const char *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

} // namespace

std::vector<std::string> argfile_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    size_t kept = 0; // how much of `word` ends at a quote: what a comment leaves of it
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
                kept = word.size();
            } else if (c == '\\' && i + 1 < text.size()) {
                char next = text[++i];
                if (next == '\n' || next == '\r') {
                    // A continued line: its leading white space is dropped.
                    if (next == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
                    while (i + 1 < text.size() && blank(text[i + 1]))
                        ++i;
                } else {
                    word += escaped(next);
                }
            } else {
                word += c;
            }
            continue;
        }
        if (blank(c)) {
            if (in_word) words.push_back(word);
            word.clear();
            kept = 0;
            in_word = false;
        } else if (c == '#') {
            // As with java, a comment ends the line even inside a word: it
            // drops the word's unquoted end, and what was quoted before it
            // goes on in the next word.
            while (i + 1 < text.size() && text[i + 1] != '\n' && text[i + 1] != '\r')
                ++i;
            word.resize(kept);
            in_word = !word.empty();
            if (in_word)
                while (i + 1 < text.size() && blank(text[i + 1]))
                    ++i;
        } else if (c == '"' || c == '\'') {
            quote = c;
            kept = word.size();
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    // At the end of the text an empty word is none (a word that white space
    // ends may be empty: "").
    if (in_word && !word.empty()) words.push_back(word);
    return words;
}

std::optional<std::vector<std::string>> expand_argfiles(int argc, char **argv) {
    std::vector<std::string> words;
    position at;
    for (int x = 1; x < argc && argv[x] != nullptr; ++x) {
        std::string word = argv[x];
        if (!at.done && word.size() > 1 && word[0] == '@') {
            if (word[1] == '@') {
                word.erase(0, 1); // "@@": a literal "@" word
            } else {
                const char *path = word.c_str() + 1;
                std::optional<std::string> text = read_text(path);
                if (!text) {
                    log_error("Cannot read argument file %s (%s)", path, strerror(errno));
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
