// The byte-level naming of tokens: every byte is written as one character.
#pragma once

#include <array>
#include <optional>

namespace lattix {

// Byte b is the character b when b is in 33..126, 161..172 or 174..255; the other 68 bytes, in
// increasing order, are the characters 256, 257, ...
const std::array<char32_t, 256>& byte_level_chars();

// The byte a character stands for, or none when it names no byte.
std::optional<unsigned char> byte_level_byte(char32_t c);

}  // namespace lattix
