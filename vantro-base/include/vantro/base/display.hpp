// The system's display forms of numbers, strings and debug names, shared so that texts do not
// drift between subsystems.
//
// Two float forms exist:
//  - display form: shortest round-trip digits, never an exponent, no trailing ".0"
//    (1.0 -> "1", 0.1 -> "0.1", 1e20 -> "100000000000000000000", -0.0 -> "-0");
//  - debug form: shortest round-trip digits, always a fraction or exponent
//    (1.0 -> "1.0", 1e16 -> "1e16", 1e-5 -> "1e-5", 0.0001 -> "0.0001").
// Non-finite values print as "NaN", "inf" and "-inf" in both forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantro::display {

std::string float_display(double value);
std::string float_display(float value);
std::string float_debug(double value);
std::string float_debug(float value);

// A string in double quotes with \" \\ \n \r \t \0 escaped and other control or non-printable
// characters as \u{XX}; printable non-ASCII text is kept as it is. Invalid UTF-8 bytes are shown as
// U+FFFD.
std::string quoted(std::string_view text);

// A character in single quotes with the same escapes ('\'' for the quote itself).
std::string quoted_char(char32_t c);

// A string in double quotes with only \" and \\ escaped; every other byte is kept as it is.
std::string quoted_raw(std::string_view text);

// ["a", "b"]: names in double quotes, as written, in a bracketed list.
std::string bracketed_names(const std::vector<std::string>& names);

// "Name(value)", e.g. debug_id("TurnTransactionId", 7) -> "TurnTransactionId(7)".
std::string debug_id(std::string_view name, std::uint64_t value);

}  // namespace vantro::display
