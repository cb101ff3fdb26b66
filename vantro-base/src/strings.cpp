#include "vantro/base/strings.hpp"

#include <unicode/uchar.h>

#include "vantro/base/utf8.hpp"

namespace vantro::strings {
namespace {

// Whether a valid White_Space character starts at text[pos]; `next` is set past what was read.
bool white_space_at(std::string_view text, std::size_t pos, std::size_t& next) {
  next = pos;
  const char32_t c = utf8::next(text, next);
  return c != 0xFFFD && u_isUWhiteSpace(static_cast<UChar32>(c));
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = utf8::next(text, pos);
    if (c == 0xFFFD && pos - start == 1) {
      out += "\xEF\xBF\xBD";  // an invalid byte; a valid U+FFFD takes three
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0, next = 0;
  while (start < text.size() && white_space_at(text, start, next)) start = next;
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the previous character.
    std::size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
    if (!white_space_at(text, back, next) || next != end) break;
    end = back;
  }
  return text.substr(start, end - start);
}

}  // namespace vantro::strings
