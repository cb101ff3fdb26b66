// One tensor dimension as an integer polynomial over symbols.
//
// A monomial is an ascending list of symbol ids (x*x*y is [x, x, y]); the empty monomial is the
// constant term. Terms are kept sorted by monomial (lexicographic, a prefix before the longer
// list) with no zero coefficient, so equal polynomials have equal term lists. A result that does
// not fit signed 64-bit coefficients, or that would grow past the size caps below, is the
// overflowed expression: no terms, `overflow` true. Every operation on it stays overflowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvik/ir/dim.hpp"

namespace orvik::shape {

using SymbolIdValue = std::uint32_t;

// Symbols issued by shape inference start here; lower ids are the model's named dimensions.
inline constexpr SymbolIdValue kFirstInferenceSymbol = 2147483648u;

class DimExpr {
 public:
  using Monomial = std::vector<SymbolIdValue>;
  struct Term {
    Monomial monomial;
    std::int64_t coefficient;
    friend bool operator==(const Term&, const Term&) = default;
  };

  // Growth caps: a polynomial with more terms, or a monomial of higher degree, is overflowed.
  static constexpr std::size_t kMaxTerms = 64;
  static constexpr std::size_t kMaxDegree = 16;

  DimExpr() = default;  // the constant 0

  static DimExpr constant(std::int64_t value);
  static DimExpr symbol(SymbolIdValue id);
  // A known extent as its constant, a symbolic one as its symbol.
  static DimExpr from_dim(ir::Dim dim);
  static DimExpr overflowed();

  const std::vector<Term>& terms() const { return terms_; }
  bool overflow() const { return overflow_; }

  std::optional<std::int64_t> as_constant() const;
  bool is_constant() const { return as_constant().has_value(); }
  bool is_constant_value(std::int64_t v) const;
  // The id when the expression is exactly one symbol with coefficient 1.
  std::optional<SymbolIdValue> as_symbol() const;
  // Every distinct symbol, in term order and within a monomial in its order.
  std::vector<SymbolIdValue> symbols() const;

  static DimExpr add(const DimExpr& a, const DimExpr& b);
  static DimExpr sub(const DimExpr& a, const DimExpr& b);
  static DimExpr mul(const DimExpr& a, const DimExpr& b);
  static std::optional<DimExpr> div_exact(const DimExpr& a, const DimExpr& b);
  static DimExpr product(std::span<const DimExpr> factors);

  // DimExpr { terms: {[]: 4, [0, 1]: -1}, overflow: false }
  std::string debug() const;

  friend bool operator==(const DimExpr&, const DimExpr&) = default;

  std::size_t hash() const;

 private:
  static DimExpr combine(const DimExpr& a, const DimExpr& b, bool subtract);

  std::vector<Term> terms_;
  bool overflow_ = false;
};

struct DimExprHash {
  std::size_t operator()(const DimExpr& e) const { return e.hash(); }
};

}  // namespace orvik::shape
