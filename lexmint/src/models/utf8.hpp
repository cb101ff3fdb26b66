// UTF-8 helpers for the models (input is valid UTF-8 text).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lexmint::detail {

// Byte length of the UTF-8 character that starts with `lead` (1 for stray bytes).
inline std::size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Length of the character at byte `i`, never past the end of `s`.
inline std::size_t char_len_at(std::string_view s, std::size_t i) {
  std::size_t n = utf8_len(static_cast<unsigned char>(s[i]));
  return n <= s.size() - i ? n : s.size() - i;
}

// "<0xAB>": the byte piece text of one byte (upper-case hex).
inline std::string byte_piece(unsigned char b) {
  static constexpr char hex[] = "0123456789ABCDEF";
  return std::string{'<', '0', 'x', hex[b >> 4], hex[b & 15], '>'};
}

}  // namespace lexmint::detail
