#include "vantro/base/display.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include "vantro/base/utf8.hpp"
#include <unicode/uchar.h>

namespace vantro::display {
namespace {

// Shortest round-trip digits of |value| and the decimal exponent of the first digit:
// value = d0.d1d2... * 10^exponent.
template <typename F>
void shortest_digits(F value, std::string& digits, int& exponent) {
  // Example: 1234.5 becomes "1.2345e+03", giving digits "12345" and exponent 3. fabs drops the
  // sign, which the callers add themselves.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  auto e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
}

// Example: digits "12345" with exponent 3 give "1234.5"; with exponent 6 they give "1234500" (plus
// ".0" when force_fraction is set); with exponent -3 they give "0.0012345".
std::string positional(const std::string& digits, int exponent, bool force_fraction) {
  std::string out;
  if (exponent >= 0) {
    std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0');
      if (force_fraction) out += ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return out;
}

template <typename F>
std::string non_finite(F value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

template <typename F>
std::string display_impl(F value) {
  if (!std::isfinite(value)) return non_finite(value);
  std::string sign = std::signbit(value) ? "-" : "";
  // Catches both +0 and -0, and the sign comes from signbit, so -0.0 shows as "-0".
  if (value == 0) return sign + "0";
  std::string digits;
  int exponent = 0;
  shortest_digits(value, digits, exponent);
  return sign + positional(digits, exponent, false);
}

template <typename F>
std::string debug_impl(F value) {
  if (!std::isfinite(value)) return non_finite(value);
  std::string sign = std::signbit(value) ? "-" : "";
  if (value == 0) return sign + "0.0";
  std::string digits;
  int exponent = 0;
  shortest_digits(value, digits, exponent);
  F magnitude = std::fabs(value);
  // Example: 1e20 has digits "1" and exponent 20 and gives "1e20"; 0.00001 gives "1e-5"; 123.0
  // stays positional as "123.0".
  if (magnitude >= static_cast<F>(1e-4) && magnitude < static_cast<F>(1e16))
    return sign + positional(digits, exponent, true);
  std::string mantissa = digits.substr(0, 1);
  if (digits.size() > 1) mantissa += "." + digits.substr(1);
  return sign + mantissa + "e" + std::to_string(exponent);
}

// The plain space is the only space separator shown as itself. Other separators, controls, format,
// unassigned, private-use and surrogate code points, and grapheme-extending marks are escaped.
bool needs_escape(char32_t c) {
  if (c == ' ') return false;
  auto cat = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
  switch (cat) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      break;
  }
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\\': out += "\\\\"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  // Only the quote character in use is escaped, so a single quote inside a double-quoted string
  // stays as it is.
  if (c == static_cast<char32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
    return;
  }
  if (needs_escape(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    return;
  }
  utf8::append(out, c);
}

}  // namespace

std::string float_display(double value) { return display_impl(value); }
std::string float_display(float value) { return display_impl(value); }
std::string float_debug(double value) { return debug_impl(value); }
std::string float_debug(float value) { return debug_impl(value); }

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // next uses ReplaceEachByte, so each byte that does not start a well-formed character is shown
  // as U+FFFD.
  for (std::size_t i = 0; i < text.size();) append_escaped(out, utf8::next(text, i), '"');
  out.push_back('"');
  return out;
}

// The names are put between quotes without any escaping.
std::string bracketed_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  return out + "]";
}

// Escapes only the double quote and the backslash; every other byte, including control bytes and
// ill-formed UTF-8, is copied unchanged.
std::string quoted_raw(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string quoted_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out.push_back('\'');
  return out;
}

std::string debug_id(std::string_view name, std::uint64_t value) {
  return fmt::format("{}({})", name, value);
}

}  // namespace vantro::display
