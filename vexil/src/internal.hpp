// Helpers shared by the sources of the library.
#pragma once

#include <cstdint>
#include <vector>

#include "vexil/expr_set.hpp"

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

// The children of `x` whose derivatives or transitions its own depend on: the operand of a
// look-ahead, negation or repeat, the head of a concatenation (and its tail when the head is
// nullable), every member of a union or intersection. `need` is cleared first.
inline void needed_children(const ExprSet& set, const Expr& x, std::vector<ExprRef>& need) {
  need.clear();
  switch (x.tag) {
    case ExprTag::LookAhead:
    case ExprTag::Not:
    case ExprTag::Repeat:
      need.push_back(x.a);
      break;
    case ExprTag::Concat:
      need.push_back(x.a);
      if (set.is_nullable(x.a)) need.push_back(x.b);
      break;
    case ExprTag::Or:
    case ExprTag::And:
      for (std::size_t i = 0; i < x.member_count(); ++i) need.push_back(x.member(i));
      break;
    default:
      break;
  }
}

}  // namespace vexil::detail
