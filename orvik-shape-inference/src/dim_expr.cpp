/*
 * Represents a dimension as an integer polynomial over symbol ids. Each term is a 64-bit
 * coefficient times a monomial, which is a sorted list of symbol ids where a repeated id is a
 * power. The term list stays sorted by monomial and holds no zero coefficients, so zero is the
 * empty list. The constructors, add, sub, mul and div_exact all rebuild results in this form,
 * which lets as_constant, as_symbol, symbols and hash read the list directly. A checked 64-bit
 * overflow, more than kMaxTerms terms or a monomial longer than kMaxDegree yields an expression
 * with only the overflow flag set, and add, sub and mul pass that flag on.
 */
#include "orvik/shape/dim_expr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vantro/base/hash.hpp"

namespace orvik::shape {
namespace {

// Lexicographic order over symbol ids: the empty monomial (the constant term) sorts before every
// other, so a constant term always leads the list.
bool monomial_less(const DimExpr::Monomial& a, const DimExpr::Monomial& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// False when there are more than kMaxTerms terms or any monomial has more than kMaxDegree symbols;
// callers turn false into an overflowed expression.
bool fits_caps(const std::vector<DimExpr::Term>& terms) {
  if (terms.size() > DimExpr::kMaxTerms) return false;
  return std::all_of(terms.begin(), terms.end(),
                     [](const DimExpr::Term& t) { return t.monomial.size() <= DimExpr::kMaxDegree; });
}

}  // namespace

DimExpr DimExpr::constant(std::int64_t value) {
  DimExpr e;
  // Zero becomes the empty term list, which keeps the rule that no stored coefficient is zero.
  if (value != 0) e.terms_.push_back(Term{{}, value});
  return e;
}

DimExpr DimExpr::symbol(SymbolIdValue id) {
  DimExpr e;
  e.terms_.push_back(Term{{id}, 1});
  return e;
}

DimExpr DimExpr::from_dim(ir::Dim dim) {
  return dim.is_symbolic() ? symbol(dim.symbol().index) : constant(dim.extent());
}

DimExpr DimExpr::overflowed() {
  DimExpr e;
  e.overflow_ = true;
  return e;
}

std::optional<std::int64_t> DimExpr::as_constant() const {
  if (overflow_) return std::nullopt;
  if (terms_.empty()) return 0;
  // Only a lone term with the empty monomial is a constant; an overflowed expression is never one,
  // even though its term list is empty.
  if (terms_.size() == 1 && terms_[0].monomial.empty()) return terms_[0].coefficient;
  return std::nullopt;
}

bool DimExpr::is_constant_value(std::int64_t v) const {
  auto c = as_constant();
  return c && *c == v;
}

std::optional<SymbolIdValue> DimExpr::as_symbol() const {
  if (overflow_ || terms_.size() != 1) return std::nullopt;
  const Term& t = terms_[0];
  // Only exactly 1·s qualifies: 2·s, s·s and s + 1 are all rejected.
  if (t.coefficient != 1 || t.monomial.size() != 1) return std::nullopt;
  return t.monomial[0];
}

// Symbols in first-appearance order without duplicates, so s·s + s yields just s.
std::vector<SymbolIdValue> DimExpr::symbols() const {
  std::vector<SymbolIdValue> out;
  for (const Term& t : terms_)
    for (SymbolIdValue s : t.monomial)
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return out;
}

// A single merge walk over both sorted lists, so the result is sorted without a separate sort.
// Example: (2x + 3) + x walks [] then [x] and gives 3 + 3x.
DimExpr DimExpr::combine(const DimExpr& a, const DimExpr& b, bool subtract) {
  if (a.overflow_ || b.overflow_) return overflowed();
  // Both term lists are sorted: merge them.
  DimExpr r;
  r.terms_.reserve(a.terms_.size() + b.terms_.size());
  std::size_t i = 0, j = 0;
  while (i < a.terms_.size() || j < b.terms_.size()) {
    // a's term is copied as is when b is used up or a's monomial is smaller; subtraction never
    // touches it.
    if (j == b.terms_.size() || (i < a.terms_.size() && monomial_less(a.terms_[i].monomial, b.terms_[j].monomial))) {
      r.terms_.push_back(a.terms_[i++]);
      continue;
    }
    const Term& tb = b.terms_[j++];
    std::int64_t current = 0;
    Monomial m = tb.monomial;
    // Matching monomials consume both terms. Otherwise b's term stands alone with current 0, so
    // subtraction negates it, and 0 minus INT64_MIN reports overflow.
    if (i < a.terms_.size() && a.terms_[i].monomial == tb.monomial) current = a.terms_[i++].coefficient;
    std::int64_t c;
    bool bad = subtract ? __builtin_sub_overflow(current, tb.coefficient, &c)
                        : __builtin_add_overflow(current, tb.coefficient, &c);
    if (bad) return overflowed();
    // Cancelled terms are dropped, e.g. (x + 3) - x leaves only the constant 3.
    if (c != 0) r.terms_.push_back(Term{std::move(m), c});
  }
  if (!fits_caps(r.terms_)) return overflowed();
  return r;
}

DimExpr DimExpr::add(const DimExpr& a, const DimExpr& b) { return combine(a, b, false); }
DimExpr DimExpr::sub(const DimExpr& a, const DimExpr& b) { return combine(a, b, true); }

DimExpr DimExpr::mul(const DimExpr& a, const DimExpr& b) {
  if (a.overflow_ || b.overflow_) return overflowed();
  // Zero times anything is zero, returned before any cap check.
  if (a.terms_.empty() || b.terms_.empty()) return DimExpr{};
  // Rejects early before building the product. The exact caps are checked again on the final
  // result.
  if (a.terms_.size() * b.terms_.size() > kMaxTerms * kMaxTerms) return overflowed();
  std::vector<Term> acc;
  acc.reserve(a.terms_.size() * b.terms_.size());
  for (const Term& ta : a.terms_) {
    for (const Term& tb : b.terms_) {
      if (ta.monomial.size() + tb.monomial.size() > kMaxDegree) return overflowed();
      std::int64_t c;
      if (__builtin_mul_overflow(ta.coefficient, tb.coefficient, &c)) return overflowed();
      Monomial m;
      m.reserve(ta.monomial.size() + tb.monomial.size());
      std::merge(ta.monomial.begin(), ta.monomial.end(), tb.monomial.begin(), tb.monomial.end(),
                 std::back_inserter(m));
      // acc is kept sorted by binary-search insertion, so products with equal monomials add into
      // one term. Example: (x + 1)(x - 1) makes [] -1, [x] +1, [x] -1 and [x,x] +1; the x terms
      // cancel and the loop below drops them, leaving x·x - 1.
      auto it = std::lower_bound(acc.begin(), acc.end(), m,
                                 [](const Term& t, const Monomial& key) { return monomial_less(t.monomial, key); });
      if (it != acc.end() && it->monomial == m) {
        if (__builtin_add_overflow(it->coefficient, c, &it->coefficient)) return overflowed();
      } else {
        acc.insert(it, Term{std::move(m), c});
      }
    }
  }
  DimExpr r;
  for (Term& t : acc)
    if (t.coefficient != 0) r.terms_.push_back(std::move(t));
  if (!fits_caps(r.terms_)) return overflowed();
  return r;
}

// Divides only by a single-term divisor. Each coefficient must divide exactly, and each monomial
// must contain the divisor's symbols with their multiplicity. Example: (6xy + 4y) / 2y = 3x + 2. A
// zero dividend returns zero before b is examined, even when b is zero. A zero divisor has no
// terms and yields nothing.
std::optional<DimExpr> DimExpr::div_exact(const DimExpr& a, const DimExpr& b) {
  if (a.overflow_ || b.overflow_) return std::nullopt;
  if (a.terms_.empty()) return DimExpr{};
  if (b.terms_.size() != 1) return std::nullopt;
  const std::int64_t e = b.terms_[0].coefficient;
  const Monomial& mb = b.terms_[0].monomial;
  std::vector<Term> out;
  out.reserve(a.terms_.size());
  for (const Term& t : a.terms_) {
    const std::int64_t c = t.coefficient;
    // INT64_MIN / -1 does not fit in 64 bits, so that case is refused, and -1 is otherwise handled
    // by negation.
    if (e == -1 && c == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    const std::int64_t q = e == -1 ? -c : c / e;
    // Rejects inexact quotients, e.g. 3 / 2 gives q = 1 and 1·2 ≠ 3.
    if (q * e != c) return std::nullopt;
    Monomial m = t.monomial;
    for (SymbolIdValue s : mb) {
      auto it = std::find(m.begin(), m.end(), s);
      if (it == m.end()) return std::nullopt;
      m.erase(it);
    }
    out.push_back(Term{std::move(m), q});
  }
  // Removing the same symbols from every monomial can reorder them.
  std::sort(out.begin(), out.end(), [](const Term& x, const Term& y) { return monomial_less(x.monomial, y.monomial); });
  DimExpr r;
  r.terms_ = std::move(out);
  return r;
}

DimExpr DimExpr::product(std::span<const DimExpr> factors) {
  // The empty product is 1, so an empty span yields constant 1.
  DimExpr acc = constant(1);
  for (const DimExpr& f : factors) acc = mul(acc, f);
  return acc;
}

std::string DimExpr::debug() const {
  std::string s = "DimExpr { terms: {";
  for (std::size_t i = 0; i < terms_.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("[{}]: {}", fmt::join(terms_[i].monomial, ", "), terms_[i].coefficient);
  }
  // The doubled braces print single braces, giving for instance "DimExpr { terms: {[]: 3},
  // overflow: false }".
  s += fmt::format("}}, overflow: {} }}", overflow_ ? "true" : "false");
  return s;
}

std::size_t DimExpr::hash() const {
  vantro::base::Hasher h;
  for (const Term& t : terms_) {
    // Hashing the monomial length first keeps term boundaries apart, so symbols cannot shift
    // between adjacent terms and hash alike.
    h.add(t.monomial.size());
    for (SymbolIdValue s : t.monomial) h.add(s);
    h.add(static_cast<std::uint64_t>(t.coefficient));
  }
  // The flag is mixed in so an overflowed expression does not hash like zero, which also has no
  // terms.
  return h.add(overflow_ ? 1 : 0).finish();
}

}  // namespace orvik::shape
