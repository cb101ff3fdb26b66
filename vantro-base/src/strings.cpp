/*
 * Small text helpers built on the UTF-8 decoder: ASCII-only lowercasing, lossy repair of
 * ill-formed bytes, and trimming of Unicode white space from both ends.
 */
#include "vantro/base/strings.hpp"

#include "vantro/base/text.hpp"
#include "vantro/base/utf8.hpp"

namespace vantro::strings {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ReplaceEachByte never fails, so the expected always holds a value.
std::string lossy_utf8(std::string_view text) { return *utf8::to_valid(text, utf8::Policy::ReplaceEachByte); }

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto d = utf8::decode(text, start, utf8::Policy::Strict);
    if (!d.valid || !text::is_white_space(d.c)) break;
    start += d.len;
  }
  std::size_t end = text.size();
  // Trimming stops at the first ill-formed sequence from either side, so invalid bytes are never
  // trimmed away.
  while (end > start) {
    // Step back to the start of the previous code point.
    std::size_t back = end - 1;
    while (back > start && utf8::is_continuation(static_cast<unsigned char>(text[back]))) --back;
    const auto d = utf8::decode(text, back, utf8::Policy::Strict);
    // back + d.len != end rejects a character that does not end exactly at end, for example when
    // stray continuation bytes were walked back over.
    if (!d.valid || back + d.len != end || !text::is_white_space(d.c)) break;
    end = back;
  }
  return text.substr(start, end - start);
}

}  // namespace vantro::strings
