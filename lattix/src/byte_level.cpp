/*
 * Maps each byte to a code point and back. Bytes that print keep their own value, and the other 68
 * bytes (0..32, 127..160 and 173) take 256, 257, ... in byte order, so no two bytes share a
 * character.
 */
#include "lattix/byte_level.hpp"

namespace lattix {

const std::array<char32_t, 256>& byte_level_chars() {
  static const std::array<char32_t, 256> table = [] {
    std::array<char32_t, 256> t{};
    char32_t n = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      t[b] = printable ? static_cast<char32_t>(b) : n++;
    }
    return t;
  }();
  return table;
}

std::optional<unsigned char> byte_level_byte(char32_t c) {
  // Indexed by code point up to 323, the largest value assigned; code points that no byte maps to
  // stay -1 and give nullopt.
  static const std::array<int, 256 + 68> reverse = [] {
    std::array<int, 256 + 68> r{};
    r.fill(-1);
    const auto& chars = byte_level_chars();
    for (int b = 0; b < 256; ++b) r[chars[b]] = b;
    return r;
  }();
  if (c >= reverse.size() || reverse[c] < 0) return std::nullopt;
  return static_cast<unsigned char>(reverse[c]);
}

}  // namespace lattix
