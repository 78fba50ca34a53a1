/*
 * Compares the words that argfile_words makes of argument file texts with a table of expected
 * lists.
 */
#include "argfiles.h"

#include "capture.h"

namespace {

// The words java makes of these texts (the system tests hold the same
// against the java command itself).
TEST(argfiles, words_of_a_text) {
    struct text_case {
        std::string text;
        std::vector<std::string> words;
    };
    // An empty quoted word counts before another word but is dropped at the end of the text. A "#"
    // straight after unquoted letters drops these too, so "a#b c" leaves nothing, while a quoted
    // "q" before it stays and joins the next line's z.
    const text_case cases[] = {
        {"", {}},
        {"  \n\t ", {}},
        {"a b\nc\r\nd\te\ff", {"a", "b", "c", "d", "e", "f"}},
        {"'a b' \"c d\" e'f g'h", {"a b", "c d", "ef gh"}},
        {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
        {"\"\\t\\n\\r\\f\\\\\\\"\\q\"", {"\t\n\r\f\\\"q"}},
        {"a\\b", {"a\\b"}},
        {"\"one \\\n    two\"", {"one two"}},
        {"\"one \\\r\n    two\"", {"one two"}},
        {"# all comment\nx", {"x"}},
        {"x # trailing\ny", {"x", "y"}},
        {"a#b c\nd", {"d"}},
        {"\"q\"#c\nz", {"qz"}},
        {"\"\" x", {"", "x"}},
        {"x \"\"", {"x"}},
        {"\"open", {"open"}},
        {"'#not a comment'", {"#not a comment"}},
        {"@other @@x", {"@other", "@@x"}},
    };
    for (const text_case &c : cases)
        EXPECT_EQ(argfile_words(c.text), c.words) << '"' << c.text << '"';
}

} // namespace
