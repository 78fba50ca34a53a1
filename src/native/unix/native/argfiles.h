// Argument files, read the way the java command of JDK 9 and later reads
// them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The words of an argument file's text: white space separates them; single
// or double quotes group, and inside quotes a backslash escapes the next
// character (\n, \r, \t and \f stand for their controls) or, before a line
// end, joins the next line without its leading white space; outside quotes
// "#" begins a comment to the end of the line. A line's end ends a word,
// inside quotes too.
std::vector<std::string> argfile_words(std::string_view text);

// The words with every "@file" word expanded where an option may stand
// (before the class name, or the file after -jar): "@@word" is the literal
// "@word", and the words of a file are not expanded again. Each file is
// read once. Null after an error line naming a file that cannot be read.
std::optional<std::vector<std::string>> expand_argfiles(const std::vector<std::string> &words);
