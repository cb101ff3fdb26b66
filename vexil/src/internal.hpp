// Helpers shared by the sources of the library.
#pragma once

#include <cstdint>

namespace vexil::detail {

// 10^exp mod m, exactly (m > 0).
inline std::uint64_t pow10_mod(std::uint64_t exp, std::uint64_t m) {
  std::uint64_t result = 1 % m, base = 10 % m;
  while (exp) {
    if (exp & 1) result = static_cast<std::uint64_t>((static_cast<unsigned __int128>(result) * base) % m);
    base = static_cast<std::uint64_t>((static_cast<unsigned __int128>(base) * base) % m);
    exp >>= 1;
  }
  return result;
}

// 10^exp, saturating at UINT64_MAX.
inline std::uint64_t pow10_sat(std::uint64_t exp) {
  std::uint64_t v = 1;
  for (std::uint64_t i = 0; i < exp; ++i) {
    if (v > UINT64_MAX / 10) return UINT64_MAX;
    v *= 10;
  }
  return v;
}

}  // namespace vexil::detail
