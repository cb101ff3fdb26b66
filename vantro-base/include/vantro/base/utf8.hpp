// UTF-8 encoding, decoding and validation shared by every text-handling component.
//
// One decoder family with named policies for bytes that do not form a character:
//   Strict                 the text is rejected (decode reports length 0, to_valid fails)
//   ReplaceEachByte        each byte that does not start a well-formed character becomes U+FFFD
//   ReplaceMaximalSubpart  each maximal subpart of an ill-formed sequence becomes one U+FFFD
// Well-formed means the Unicode table: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantro::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

enum class Policy { Strict, ReplaceEachByte, ReplaceMaximalSubpart };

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
// or at the end of `s`. An incomplete scan's max(valid, 1) is the maximal subpart.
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

// One step of a decoder: the character (U+FFFD when `valid` is false) and the bytes it took.
// Under Strict an ill-formed sequence takes 0 bytes.
struct Decoded {
  char32_t c;
  std::size_t len;
  bool valid;
};

// Decodes the character at text[pos] (pos < text.size()) under `policy`.
Decoded decode(std::string_view text, std::size_t pos, Policy policy);

// Decodes the character at text[i] and advances i past it; ReplaceEachByte.
char32_t next(std::string_view text, std::size_t& i);

// Whether `text` is well-formed UTF-8.
bool is_valid(std::string_view text);

// `bytes` as well-formed UTF-8 under `policy`; under Strict an ill-formed input is an error
// carrying the offset of its first ill-formed sequence.
std::expected<std::string, std::size_t> to_valid(std::string_view bytes, Policy policy);

// Walking text already known to be well-formed (checked once where it entered):

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Number of characters in `text`: the bytes that are not continuation bytes.
inline std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char b : text) n += !is_continuation(static_cast<unsigned char>(b));
  return n;
}

// Whether byte offset `pos` of `text` is between two characters (the end counts; past it does not).
inline bool is_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return pos == text.size();
  return !is_continuation(static_cast<unsigned char>(text[pos]));
}

// Byte length of the character whose first byte is `lead`; 1 for a byte that starts none.
inline std::size_t sequence_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Byte length of the character at text[pos], never past the end of `text`.
inline std::size_t sequence_len_at(std::string_view text, std::size_t pos) {
  const std::size_t n = sequence_len(static_cast<unsigned char>(text[pos]));
  return n <= text.size() - pos ? n : text.size() - pos;
}

// Decodes the character at text[pos] of well-formed text without checking it; sets `len` to its
// byte length. A sequence cut off by the end of the text gives U+FFFD and length 1.
inline char32_t decode_valid(std::string_view text, std::size_t pos, std::size_t& len) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  if (b0 < 0xE0 && left >= 2) {
    len = 2;
    return (char32_t(b0 & 0x1F) << 6) | (s[1] & 0x3F);
  }
  if (b0 < 0xF0 && left >= 3) {
    len = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
  }
  if (left >= 4) {
    len = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) | (char32_t(s[2] & 0x3F) << 6) |
           (s[3] & 0x3F);
  }
  len = 1;
  return kReplacement;
}

// Strict decoding of text that arrives in pieces, one byte at a time; the state is a value that
// can be saved, compared and resumed.
struct StreamDecoder {
  enum class Step : std::uint8_t { Invalid, Pending, Char };

  std::uint32_t code = 0;
  std::uint8_t needed = 0;  // continuation bytes still expected
  std::uint8_t low = 0x80;  // range of the next continuation byte
  std::uint8_t high = 0xBF;

  // Takes one byte; on Char, `c` is the completed character.
  Step feed(unsigned char b, char32_t& c) {
    if (needed == 0) {
      if (b < 0x80) {
        c = b;
        return Step::Char;
      }
      if (b >= 0xC2 && b <= 0xDF) return start(b & 0x1F, 1, 0x80, 0xBF);
      if (b == 0xE0) return start(b & 0x0F, 2, 0xA0, 0xBF);
      if (b == 0xED) return start(b & 0x0F, 2, 0x80, 0x9F);
      if (b >= 0xE1 && b <= 0xEF) return start(b & 0x0F, 2, 0x80, 0xBF);
      if (b == 0xF0) return start(b & 0x07, 3, 0x90, 0xBF);
      if (b >= 0xF1 && b <= 0xF3) return start(b & 0x07, 3, 0x80, 0xBF);
      if (b == 0xF4) return start(b & 0x07, 3, 0x80, 0x8F);
      return Step::Invalid;
    }
    if (b < low || b > high) return Step::Invalid;
    code = (code << 6) | (b & 0x3F);
    low = 0x80;
    high = 0xBF;
    if (--needed != 0) return Step::Pending;
    c = code;
    return Step::Char;
  }

  // True between characters.
  bool at_boundary() const { return needed == 0; }

  bool operator==(const StreamDecoder&) const = default;

 private:
  Step start(std::uint32_t bits, std::uint8_t n, std::uint8_t lo, std::uint8_t hi) {
    code = bits;
    needed = n;
    low = lo;
    high = hi;
    return Step::Pending;
  }
};

}  // namespace vantro::utf8
