// Character classes shared by the text-handling components.
#pragma once

namespace vantro::text {

// ASCII white space: tab, line feed, vertical tab, form feed, carriage return, space (the ASCII
// members of the Unicode White_Space property).
constexpr bool is_ascii_white_space(char32_t c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }

// The Unicode White_Space property (stable since Unicode 6.3).
constexpr bool is_white_space(char32_t c) {
  if (c <= 0x20) return is_ascii_white_space(c);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace vantro::text
