// A hand-written scanner for the byte-level word pattern
//   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// giving exactly the matches of the compiled pattern. The character classes are those of the
// pattern engine, asked once per code point and remembered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vantro/base/utf8.hpp"

namespace lexmint {

// The byte-level word pattern's text (the ByteLevel pre-tokenizer's fixed pattern).
std::string_view byte_level_word_pattern();

// Process-wide switch of the fast encoding paths (on unless switched off); tests compare the
// results with it on and off.
bool fast_paths_enabled();
void set_fast_paths_enabled(bool on);

// Calls `emit(start, end)` for each match of the word pattern in `text` (valid UTF-8), in order.
// The matches cover the text without gaps.
template <typename Emit>
void scan_byte_level_words(std::string_view text, Emit&& emit);

namespace detail {

enum class CharClass : std::uint8_t { Other, Letter, Number, Space };

// The class of the code point, as the pattern engine sees it.
CharClass char_class_slow(char32_t c);
extern const std::array<CharClass, 128> kAsciiClass;

// The class of the character at `i`; sets `len` to its UTF-8 length.
inline CharClass class_at(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    len = 1;
    return kAsciiClass[b];
  }
  return char_class_slow(vantro::utf8::decode_valid(text, i, len));
}

}  // namespace detail

template <typename Emit>
void scan_byte_level_words(std::string_view text, Emit&& emit) {
  using detail::CharClass;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '\'' && i + 1 < n) {
      const char d = text[i + 1];
      if (d == 's' || d == 't' || d == 'm' || d == 'd') {
        emit(i, i + 2);
        i += 2;
        continue;
      }
      if (i + 2 < n && ((d == 'r' && text[i + 2] == 'e') || (d == 'v' && text[i + 2] == 'e') ||
                        (d == 'l' && text[i + 2] == 'l'))) {
        emit(i, i + 3);
        i += 3;
        continue;
      }
    }
    std::size_t len = 0;
    CharClass cls = detail::class_at(text, i, len);
    std::size_t j = i + len;
    if (c == ' ' && j < n) {
      std::size_t next_len = 0;
      const CharClass next = detail::class_at(text, j, next_len);
      if (next != CharClass::Space) {
        cls = next;
        j += next_len;
      }
    }
    if (cls != CharClass::Space) {
      // A run of one class: letters, numbers, or neither (and not white space).
      while (j < n) {
        std::size_t l = 0;
        if (detail::class_at(text, j, l) != cls) break;
        j += l;
      }
      emit(i, j);
      i = j;
      continue;
    }
    // White space: the run up to the next other character, less its last character when one follows.
    std::size_t last = i;
    while (j < n) {
      std::size_t l = 0;
      if (detail::class_at(text, j, l) != CharClass::Space) break;
      last = j;
      j += l;
    }
    const std::size_t end = (j < n && last > i) ? last : j;
    emit(i, end);
    i = end;
  }
}

}  // namespace lexmint
