// The product rule over extents (`EinsumDim`, 64 bits) and costs (`CostValue`, 128 bits): Known 0
// if any factor is Known 0, else Unknown if any is Unknown, else the checked product (nothing on
// overflow).
#pragma once

#include <optional>
#include <span>

#include "orvik/ir/einsum.hpp"

namespace orvik::ir {

template <class V>
std::optional<V> checked_product(std::span<const V> factors) {
  bool unknown = false;
  for (const auto& f : factors) {
    if (f.value && *f.value == 0) return V::known(0);
    if (!f.value) unknown = true;
  }
  if (unknown) return V::unknown();
  typename decltype(V::value)::value_type n = 1;
  for (const auto& f : factors)
    if (__builtin_mul_overflow(n, *f.value, &n)) return std::nullopt;
  return V::known(n);
}

}  // namespace orvik::ir
