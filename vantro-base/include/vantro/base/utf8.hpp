// UTF-8 encoding, decoding and validation shared by every text-handling component.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantro::utf8 {

// Byte length of the UTF-8 form of `c`.
inline std::size_t encoded_len(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Writes the UTF-8 form of `c` (a Unicode scalar value) to `out`, which has room for four bytes;
// returns its length.
inline std::size_t encode(char32_t c, char* out) {
  const std::size_t len = encoded_len(c);
  if (len == 1) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (std::size_t k = len - 1; k > 0; --k) {
    out[k] = static_cast<char>(0x80 | (c & 0x3F));
    c >>= 6;
  }
  out[0] = static_cast<char>(kLead[len] | c);
  return len;
}

// Appends the UTF-8 form of `c` (a Unicode scalar value).
inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  char buf[4];
  out.append(buf, encode(c, buf));
}

// The character at the start of `s` (non-empty) under strict UTF-8 rules: `valid` bytes form a
// valid prefix of a character (the whole character when `complete`). `valid` 0 means s[0] cannot
// start a character; otherwise an incomplete scan ends at the first byte that cannot continue it,
// or at the end of `s`.
struct CharScan {
  std::size_t valid;
  bool complete;
};

inline CharScan scan_char(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, false};
  }
  std::size_t i = 1;
  for (; i < need && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {i, false};
  }
  return {i, i == need};
}

// Decodes the character at text[i] and advances i past it. An invalid or truncated sequence yields
// U+FFFD and advances by one byte.
char32_t next(std::string_view text, std::size_t& i);

}  // namespace vantro::utf8
