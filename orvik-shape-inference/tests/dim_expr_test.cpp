/*
 * Tests DimExpr, a polynomial over symbols with 64-bit coefficients. The tests cover normal form,
 * sticky overflow, exact division, products, capped growth, and a randomized check of add, sub,
 * mul and div_exact against 128-bit reference polynomials. A final table pins the InferenceError
 * message texts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "orvik/shape/dim_expr.hpp"
#include "orvik/shape/error.hpp"

namespace orvik::shape {
namespace {

using i128 = __int128;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// c builds a constant expression and s a single-symbol expression.
DimExpr c(std::int64_t v) { return DimExpr::constant(v); }
DimExpr s(SymbolIdValue id) { return DimExpr::symbol(id); }

// Normal form drops zero terms, so x - x and x * 0 both equal the constant 0. Each monomial stores
// its symbol ids sorted and keeps repeats: x5*x3 gives {3, 5} and x3*x3 gives {3, 3}. Debug output
// prints the constant term first, under the empty monomial.
TEST(DimExprTest, ConstantsAndNormalForm) {
  const DimExpr x = s(0);
  EXPECT_TRUE(c(0).terms().empty());
  EXPECT_EQ(DimExpr::sub(x, x), c(0));
  EXPECT_EQ(DimExpr::sub(x, x).as_constant(), 0);
  EXPECT_EQ(DimExpr::mul(x, c(0)), c(0));
  EXPECT_FALSE(x.is_constant());
  EXPECT_EQ(DimExpr::mul(s(5), s(3)).terms().at(0).monomial, (DimExpr::Monomial{3, 5}));
  EXPECT_EQ(DimExpr::mul(s(3), s(3)).terms().at(0).monomial, (DimExpr::Monomial{3, 3}));
  const DimExpr four_minus_xy = DimExpr::sub(c(4), DimExpr::mul(s(0), s(1)));
  EXPECT_EQ(four_minus_xy.debug(), "DimExpr { terms: {[]: 4, [0, 1]: -1}, overflow: false }");
  EXPECT_EQ(DimExpr::overflowed().debug(), "DimExpr { terms: {}, overflow: true }");
}

TEST(DimExprTest, OverflowIsSticky) {
  // kMax + 1 and kMin - 1 both overflow and compare equal, so all overflowed expressions are one
  // value. Neither adding -5 nor multiplying by 0 clears the flag.
  const DimExpr o = DimExpr::add(c(kMax), c(1));
  EXPECT_TRUE(o.overflow());
  EXPECT_FALSE(o.as_constant().has_value());
  EXPECT_TRUE(DimExpr::add(o, c(-5)).overflow());
  EXPECT_TRUE(DimExpr::mul(o, c(0)).overflow());
  EXPECT_EQ(o, DimExpr::sub(c(kMin), c(1)));
  EXPECT_FALSE(DimExpr::div_exact(o, c(1)).has_value());
}

TEST(DimExprTest, ExactDivision) {
  const DimExpr x = s(0), y = s(1);
  struct Case {
    const char* name;
    DimExpr a, b;
    std::optional<DimExpr> want;
  };
  // Division succeeds only when it is exact. 0 / 0 gives 0; 6 / 0 and 7 / 2 fail; kMin / -1 fails
  // because 2^63 does not fit; (2x + 4) / 2 gives x + 2; and -6 / -1 gives 6.
  const std::vector<Case> cases = {
      {"zero by zero", c(0), c(0), c(0)},
      {"six by zero", c(6), c(0), std::nullopt},
      {"min by minus one", c(kMin), c(-1), std::nullopt},
      {"2x+4 by 2", DimExpr::add(DimExpr::mul(c(2), x), c(4)), c(2), DimExpr::add(x, c(2))},
      {"6xy by 2y", DimExpr::mul(c(6), DimExpr::mul(x, y)), DimExpr::mul(c(2), y), DimExpr::mul(c(3), x)},
      {"x+1 by x", DimExpr::add(x, c(1)), x, std::nullopt},
      {"7 by 2", c(7), c(2), std::nullopt},
      {"x by x+y", x, DimExpr::add(x, y), std::nullopt},
      {"-6 by -1", c(-6), c(-1), c(6)},
  };
  for (const Case& k : cases) EXPECT_EQ(DimExpr::div_exact(k.a, k.b), k.want) << k.name;
}

TEST(DimExprTest, Product) {
  // The empty product is 1, and constants fold: 2 * x7 * 3 becomes 6 * x7.
  EXPECT_EQ(DimExpr::product({}), c(1));
  const std::vector<DimExpr> f = {c(2), s(7), c(3)};
  EXPECT_EQ(DimExpr::product(f), DimExpr::mul(c(6), s(7)));
}

TEST(DimExprTest, GrowthIsCapped) {
  // (x0 + 1)(x1 + 1)...: the term count doubles each step and must stop at the cap.
  DimExpr e = c(1);
  // Twelve factors would produce 2^12 = 4096 terms.
  for (SymbolIdValue i = 0; i < 12; ++i) e = DimExpr::mul(e, DimExpr::add(s(i), c(1)));
  EXPECT_TRUE(e.overflow());
  DimExpr p = c(1);
  // A lone symbol raised to the 17th power also overflows, so growth in degree is capped as well
  // as growth in term count.
  for (int i = 0; i < 17; ++i) p = DimExpr::mul(p, s(1));
  EXPECT_TRUE(p.overflow());
}

// Reference polynomials with 128-bit coefficients.
using RefPoly = std::map<DimExpr::Monomial, i128>;

RefPoly to_ref(const DimExpr& e) {
  RefPoly r;
  for (const auto& t : e.terms()) r[t.monomial] = t.coefficient;
  return r;
}

bool ref_fits(const RefPoly& p) {
  for (auto& [m, v] : p)
    if (v < kMin || v > kMax) return false;
  return true;
}

// DimExpr never stores zero coefficients, so the reference must drop them before comparing.
void drop_zeros(RefPoly& p) { std::erase_if(p, [](auto& kv) { return kv.second == 0; }); }

// Draws from one of three sources, each about a third of the time: the edge table, the range
// -10..10, or the full 64-bit range. 3037000499 squared fits in int64 while 2^32 squared does not,
// so products land on both sides of the overflow limit.
std::int64_t edge_value(std::mt19937_64& rng) {
  static const std::int64_t edges[] = {0, 1, -1, 2, -2, kMax, kMin, kMax - 1, kMin + 1, 3037000499, -3037000499,
                                       4294967296, -4294967296};
  switch (rng() % 3) {
    case 0: return edges[rng() % std::size(edges)];
    case 1: return static_cast<std::int64_t>(rng() % 21) - 10;
    default: return static_cast<std::int64_t>(rng());
  }
}

DimExpr random_poly(std::mt19937_64& rng) {
  DimExpr e;
  // Builds zero to three terms, each a coefficient times up to two symbols drawn from ids 0 to 2,
  // so like terms often merge or cancel.
  const int terms = static_cast<int>(rng() % 4);
  for (int i = 0; i < terms; ++i) {
    DimExpr t = c(edge_value(rng));
    const int degree = static_cast<int>(rng() % 3);
    for (int d = 0; d < degree; ++d) t = DimExpr::mul(t, s(static_cast<SymbolIdValue>(rng() % 3)));
    e = DimExpr::add(e, t);
  }
  return e;
}

TEST(DimExprTest, MatchesWideReference) {
  // A fixed seed keeps failures reproducible.
  std::mt19937_64 rng(20261214);
  for (int iter = 0; iter < 20000; ++iter) {
    const DimExpr a = random_poly(rng), b = random_poly(rng);
    // Random construction can itself overflow, and such pairs have no reference to compare with.
    if (a.overflow() || b.overflow()) continue;
    const RefPoly ra = to_ref(a), rb = to_ref(b);

    RefPoly sum = ra, diff = ra;
    for (auto& [m, v] : rb) {
      sum[m] += v;
      diff[m] -= v;
    }
    drop_zeros(sum);
    drop_zeros(diff);
    const DimExpr got_sum = DimExpr::add(a, b), got_diff = DimExpr::sub(a, b);
    // Each coefficient is one addition: overflow exactly when the wide result leaves 64 bits.
    EXPECT_EQ(got_sum.overflow(), !ref_fits(sum)) << a.debug() << " + " << b.debug();
    if (!got_sum.overflow()) EXPECT_EQ(to_ref(got_sum), sum);
    EXPECT_EQ(got_diff.overflow(), !ref_fits(diff)) << a.debug() << " - " << b.debug();
    if (!got_diff.overflow()) EXPECT_EQ(to_ref(got_diff), diff);

    // DimExpr may overflow on one partial product even when the summed coefficient fits. So an
    // overflowed product only needs to be explained by either cause, while a non-overflowed
    // product must match exactly and have had no partial overflow.
    RefPoly prod;
    bool partial_overflow = false;
    for (auto& [ma, va] : ra)
      for (auto& [mb, vb] : rb) {
        DimExpr::Monomial m = ma;
        m.insert(m.end(), mb.begin(), mb.end());
        std::sort(m.begin(), m.end());
        const i128 p = va * vb;
        if (p < kMin || p > kMax) partial_overflow = true;
        prod[m] += p;
      }
    drop_zeros(prod);
    const DimExpr got_prod = DimExpr::mul(a, b);
    if (!got_prod.overflow()) {
      EXPECT_EQ(to_ref(got_prod), prod) << a.debug() << " * " << b.debug();
      EXPECT_FALSE(partial_overflow);
    } else {
      EXPECT_TRUE(partial_overflow || !ref_fits(prod)) << a.debug() << " * " << b.debug();
    }

    // Division is checked only when it succeeds.
    if (auto q = DimExpr::div_exact(a, b)) {
      // q * b == a, checked in wide arithmetic.
      RefPoly back;
      for (auto& [mq, vq] : to_ref(*q))
        for (auto& [mb, vb] : rb) {
          DimExpr::Monomial m = mq;
          m.insert(m.end(), mb.begin(), mb.end());
          std::sort(m.begin(), m.end());
          back[m] += static_cast<i128>(vq) * vb;
        }
      drop_zeros(back);
      EXPECT_EQ(back, ra) << a.debug() << " / " << b.debug();
    }
  }
}

// Pins the exact user-facing text of each InferenceError constructor, including negative inferred
// dims.
TEST(InferenceErrorTest, Texts) {
  struct Case {
    InferenceError e;
    const char* want;
  };
  const std::vector<Case> cases = {
      {InferenceError::graph_cycle(), "graph has a cycle; cannot order nodes for shape inference"},
      {InferenceError::input_count("Gemm", "2 or 3", 1), "op `Gemm`: expected 2 or 3 inputs, found 1"},
      {InferenceError::invalid_rank("Foo", "input must be a 1-D tensor", 1, 2),
       "op `Foo`: input #1 has invalid rank 2 (input must be a 1-D tensor)"},
      {InferenceError::missing_attribute("Cast", "to"), "op `Cast`: attribute `to` is missing or has the wrong type"},
      {InferenceError::op("Concat", "step cannot be 0"), "op `Concat`: step cannot be 0"},
      {InferenceError::dim_conflict(12, 3, 4, 0),
       "value ValueId(12): inferred dim 3 conflicts with declared dim 4 at axis 0"},
      {InferenceError::dim_conflict(1, -3, 4, 2),
       "value ValueId(1): inferred dim -3 conflicts with declared dim 4 at axis 2"},
      {InferenceError::rank_conflict(5, 2, 3), "value ValueId(5): inferred rank 2 conflicts with declared rank 3"},
  };
  for (const Case& k : cases) EXPECT_EQ(k.e.message(), k.want);
}

}  // namespace
}  // namespace orvik::shape
