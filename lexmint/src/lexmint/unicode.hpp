// UTF-8 walking and the Unicode character classes the tokenizer relies on. Classes whose Unicode
// version changes results are pinned here, independent of the installed ICU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/base/text.hpp"
#include "vantro/base/utf8.hpp"

namespace lexmint::unicode {

// The tokenizer's text is checked once where it enters (is_valid_utf8) and walked unchecked after;
// all of it goes through the shared UTF-8 family.

// Decodes the character starting at byte `pos` of valid UTF-8 text; sets `len` to its byte length.
inline char32_t decode(std::string_view text, std::size_t pos, std::size_t& len) {
  return vantro::utf8::decode_valid(text, pos, len);
}
// UTF-8 length of the character whose first byte is `lead`.
inline std::size_t utf8_len(unsigned char lead) { return vantro::utf8::sequence_len(lead); }
inline std::size_t utf8_len(char32_t c) { return vantro::utf8::encoded_len(c); }
inline bool is_char_boundary(std::string_view text, std::size_t pos) { return vantro::utf8::is_boundary(text, pos); }
// Writes the UTF-8 form of `c` to `out` (room for four bytes) and returns its length.
inline std::size_t encode_utf8(char32_t c, char* out) { return vantro::utf8::encode(c, out); }
inline void append_utf8(std::string& out, char32_t c) { vantro::utf8::append(out, c); }
std::string to_utf8(char32_t c);
std::u32string to_u32(std::string_view text);
inline std::size_t char_count(std::string_view text) { return vantro::utf8::char_count(text); }
inline bool is_valid_utf8(std::string_view text) { return vantro::utf8::is_valid(text); }
// Lenient decoding: each maximal invalid subpart becomes one U+FFFD.
inline std::string from_utf8_lossy(std::string_view bytes) {
  return *vantro::utf8::to_valid(bytes, vantro::utf8::Policy::ReplaceMaximalSubpart);
}

// Unicode White_Space property.
using vantro::text::is_white_space;
// Word character of the tokenizer's regexes: Alphabetic, marks, decimal digits, connector
// punctuation, join controls.
bool is_word_char(char32_t c);
// Combining mark (Mn, Mc, Me) per the installed Unicode data.
bool is_combining_mark(char32_t c);
// General categories pinned at Unicode 8.0.
bool is_control_cc(char32_t c);
bool is_format_cf_v8(char32_t c);
bool is_nonspacing_mark_v8(char32_t c);
bool is_punctuation_v8(char32_t c);  // ASCII punctuation or P* as of Unicode 8.0
// ASCII digit or general category Nd, Nl, No.
bool is_numeric(char32_t c);
// Full default lowercase mapping of one character (one to three characters).
void lowercase_into(char32_t c, std::u32string& out);

// Script class used by the script pre-tokenizer: the Unicode 9.0 Script value with Hiragana,
// Katakana and U+30FC folded into Han; kScriptAny for space and for code points Unicode 9.0 does
// not assign.
constexpr int kScriptAny = -1;
int script_class(char32_t c);

// One output character of the normalization forms with its change (see NormalizedString).
struct CharChange {
  char32_t c;
  std::int64_t change;
};
enum class NormalForm { NFD, NFKD, NFC, NFKC };
// Normalizes `text` and reports for each output character how it stands for the input characters.
std::vector<CharChange> normalize_with_changes(std::string_view text, NormalForm form);

}  // namespace lexmint::unicode
