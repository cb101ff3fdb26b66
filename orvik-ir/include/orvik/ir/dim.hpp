// One axis extent of a value: a known extent or a symbolic dimension of the graph.
#pragma once

#include <cstdint>

#include "orvik/ir/ids.hpp"

namespace orvik::ir {

class Dim {
 public:
  constexpr Dim() = default;
  static constexpr Dim known(std::int64_t extent) { return Dim(false, extent, SymbolId{}); }
  static constexpr Dim symbolic(SymbolId id) { return Dim(true, 0, id); }

  constexpr bool is_known() const { return !symbolic_; }
  constexpr bool is_symbolic() const { return symbolic_; }
  // Precondition: is_known().
  constexpr std::int64_t extent() const { return extent_; }
  // Precondition: is_symbolic().
  constexpr SymbolId symbol() const { return symbol_; }

  friend constexpr bool operator==(const Dim&, const Dim&) = default;

 private:
  constexpr Dim(bool symbolic, std::int64_t extent, SymbolId id) : symbolic_(symbolic), extent_(extent), symbol_(id) {}
  bool symbolic_ = false;
  std::int64_t extent_ = 0;
  SymbolId symbol_{};
};

}  // namespace orvik::ir
