// UTF-8 encoding and decoding shared by every text-handling component.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantro::utf8 {

// Appends the UTF-8 form of `c` (which must be a Unicode scalar value).
void append(std::string& out, char32_t c);

// Decodes the character at text[i] and advances i past it. An invalid or truncated sequence yields
// U+FFFD and advances by one byte.
char32_t next(std::string_view text, std::size_t& i);

}  // namespace vantro::utf8
