// Rewriting of user regular expressions before they are compiled.
#pragma once

#include <string>
#include <string_view>

namespace quadrel {

// Replaces \d, \s, \w (and their negations) whose lowercase letter is in `letters` by explicit
// ASCII classes, writes tab, line feed, carriage return and "/" as \t, \n, \r and \/, and drops a
// trailing lone backslash. Character classes are not tracked.
std::string regex_rewrite(std::string_view text, std::string_view letters);

}  // namespace quadrel
