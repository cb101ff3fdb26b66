/*
 * Rewrites a user regex in one pass over its characters. Tab, line feed, carriage return and "/"
 * are escaped wherever they appear. A `held` flag carries a pending backslash to the next
 * character, so that \d, \s and \w (lowercase or uppercase) whose letter is in `letters` can be
 * expanded into bracketed ASCII classes.
 */
#include "regex_rewrite.hpp"

#include <cctype>

namespace quadrel {

std::string regex_rewrite(std::string_view text, std::string_view letters) {
  std::string out;
  out.reserve(text.size() + 8);
  bool held = false;  // a backslash waiting for the next character
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; held = false; continue;
      case '\n': out += "\\n"; held = false; continue;
      case '\r': out += "\\r"; held = false; continue;
      case '/': out += "\\/"; held = false; continue;
      default: break;
    }
    if (!held) {
      if (c == '\\') {
        held = true;
      } else {
        out.push_back(c);
      }
      continue;
    }
    held = false;
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool perl = lower == 'd' || lower == 's' || lower == 'w';
    if (perl && letters.find(lower) != std::string_view::npos) {
      out += '[';
      // An uppercase letter still matches `letters` through its lowercase form but gives the
      // negated class, so \D becomes [^0-9].
      if (c != lower) out += '^';
      if (lower == 'd') out += "0-9";
      if (lower == 's') out += " \\t\\n\\r\\f\\v";
      if (lower == 'w') out += "0-9a-zA-Z_";
      out += ']';
    } else {
      // Any other escape, or a shorthand whose letter is not in `letters`, is copied back with its
      // backslash.
      out += '\\';
      out += c;
    }
  }
  return out;
}

}  // namespace quadrel
