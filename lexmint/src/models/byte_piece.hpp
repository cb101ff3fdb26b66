// The byte pieces of the models' byte fallback.
#pragma once

#include <string>

namespace lexmint::detail {

// "<0xAB>": the byte piece text of one byte (upper-case hex).
inline std::string byte_piece(unsigned char b) {
  static constexpr char hex[] = "0123456789ABCDEF";
  return std::string{'<', '0', 'x', hex[b >> 4], hex[b & 15], '>'};
}

}  // namespace lexmint::detail
