/*
 * Exercises ExprSet directly: its predefined ids and hash-consing, and the simplifications its mk_
 * constructors apply. It also checks how long byte literals are split, how decimal-remainder
 * expressions for multiples are formed, and how weights and lookahead lengths are computed.
 * Expressions are built in one set and then passed, with the set, into DerivCache, NextByteCache
 * and RelevanceCache. Those caches produce derivatives, next-byte summaries, subsumption answers,
 * transition lists and non-emptiness answers. Many checks compare ids, relying on equal normalised
 * structures getting the same id.
 */
#include <gtest/gtest.h>

#include "vexil/deriv.hpp"
#include "vexil/expr_set.hpp"
#include "vexil/front_end.hpp"
#include "vexil/relevance.hpp"

using namespace vexil;

namespace {

// Wraps mk_byte_literal with an EMPTY_STRING tail, so the result matches exactly the text t.
ExprRef lit(ExprSet& s, std::string_view t) { return s.mk_byte_literal(t, ExprRef::EMPTY_STRING); }

TEST(ExprSet, PredefinedIdsAndHashConsing) {
  ExprSet s;
  // A fresh set already holds six entries, including the predefined ids used below.
  EXPECT_EQ(s.len(), 6u);
  EXPECT_EQ(s.cost(), 4u);
  ByteSetWords all;
  all.fill(~0u);
  EXPECT_EQ(s.mk_byte_set(all), ExprRef::ANY_BYTE);
  EXPECT_EQ(s.mk_repeat(ExprRef::ANY_BYTE, 0, UNBOUNDED), ExprRef::ANY_STRING);
  EXPECT_EQ(s.mk_repeat(ExprRef::ANY_BYTE, 1, UNBOUNDED), ExprRef::NON_EMPTY_STRING);
  // The full byte set and the two repeats of it map onto predefined ids, so the count stays at
  // six.
  EXPECT_EQ(s.len(), 6u);
  const ExprRef a = lit(s, "abc");
  EXPECT_EQ(lit(s, "abc"), a);
  // Two builds of "abc" add only one entry.
  EXPECT_EQ(s.len(), 7u);
  EXPECT_TRUE(s.is_nullable(ExprRef::ANY_STRING));
  EXPECT_FALSE(s.is_nullable(ExprRef::NON_EMPTY_STRING));
  EXPECT_TRUE(s.is_non_empty(ExprRef::NON_EMPTY_STRING));
}

TEST(ExprSet, Alternations) {
  ExprSet s;
  const ExprRef x = lit(s, "xy");
  EXPECT_EQ(s.mk_or({}), ExprRef::NO_MATCH);
  EXPECT_EQ(s.mk_or({x}), x);
  EXPECT_EQ(s.mk_or({x, ExprRef::ANY_STRING}), ExprRef::ANY_STRING);
  // NO_MATCH members are dropped and duplicates merged, leaving the single literal.
  EXPECT_EQ(s.mk_or({x, ExprRef::NO_MATCH, x}), x);
  // An alternation of single bytes is folded into one ByteSet node.
  const ExprRef ab = s.mk_or({s.mk_byte('a'), s.mk_byte('b')});
  EXPECT_EQ(s.get_tag(ab), ExprTag::ByteSet);
  const ExprRef abc = s.mk_or({s.mk_byte('a'), s.mk_byte('b'), x});
  // 'a' and 'b' merge into one set, and the literal stays beside it, giving two members.
  EXPECT_EQ(s.get(abc).member_count(), 2u);
  // Lookaheads of one inner expression: the shortest is kept.
  const ExprRef la3 = s.mk_lookahead(x, 3), la1 = s.mk_lookahead(x, 1);
  EXPECT_EQ(s.mk_or({la3, la1}), la1);
  // Prefix factoring.
  const ExprRef f = s.mk_or({lit(s, "abc"), lit(s, "abd"), lit(s, "x")});
  // "abc" and "abd" share the prefix "ab", and their last bytes merge into the range c–d.
  EXPECT_EQ(s.expr_to_string(f), "('x' | (\"ab\" ['c'-'d']))") << s.expr_to_string(f);
  s.set_factor_alternations(false);
  const ExprRef nf = s.mk_or({lit(s, "abc"), lit(s, "abd"), lit(s, "x")});
  EXPECT_EQ(s.get(nf).member_count(), 3u);
}

// c1 and c2 describe the same language through different node shapes, so they get different ids.
// The derivative by 'a' must keep the z* tail and the "b" remainder of "ab" together.
TEST(ExprSet, IdenticalElementSequencesFactorAsOne) {
  ExprSet s;
  const ExprRef tail = s.mk_repeat(s.mk_byte('z'), 0, UNBOUNDED);
  // A Concat with a Byte head and a BytePrefix of that byte before the same tail.
  const ExprRef c1 = s.mk_concat(s.mk_byte('a'), tail);
  const ExprRef c2 = s.mk_byte_literal("a", tail);
  ASSERT_NE(c1, c2);
  const ExprRef r = s.mk_or({c1, c2, lit(s, "ab")});
  DerivCache d;
  const ExprRef after_a = d.derivative(s, r, 'a');
  EXPECT_TRUE(s.is_nullable(after_a));
  EXPECT_TRUE(s.is_nullable(d.derivative(s, after_a, 'z')));
  EXPECT_TRUE(s.is_nullable(d.derivative(s, after_a, 'b')));
}

TEST(ExprSet, IntersectionsNegationsRepeats) {
  ExprSet s;
  const ExprRef x = lit(s, "xy");
  const ExprRef n = s.mk_repeat(x, 0, 1);
  EXPECT_EQ(s.mk_and({}), ExprRef::ANY_STRING);
  // EMPTY_STRING meets (xy)? at the empty string only; against the plain literal the meet is
  // empty.
  EXPECT_EQ(s.mk_and({ExprRef::EMPTY_STRING, n}), ExprRef::EMPTY_STRING);
  EXPECT_EQ(s.mk_and({ExprRef::EMPTY_STRING, x}), ExprRef::NO_MATCH);
  EXPECT_EQ(s.mk_not(s.mk_not(x)), x);
  EXPECT_EQ(s.mk_not(ExprRef::ANY_STRING), ExprRef::NO_MATCH);
  // Because (xy)? accepts the empty string, fewer than two repetitions match the same strings. The
  // lower bound is therefore stored as 0.
  const ExprRef r = s.mk_repeat(n, 2, 5);
  EXPECT_EQ(s.get(r).min, 0u);
  EXPECT_EQ(s.mk_repeat(x, 1, 1), x);
  EXPECT_EQ(s.mk_repeat(x, 0, 0), ExprRef::EMPTY_STRING);
  // A minimum above the maximum leaves no count, so nothing matches.
  EXPECT_EQ(s.mk_repeat(x, 3, 2), ExprRef::NO_MATCH);
}

TEST(ExprSet, ByteLiteralChains) {
  ExprSet s;
  // A 62-byte literal is stored as a chain of two BytePrefix nodes of 31 bytes each.
  const ExprRef l62 = lit(s, std::string(62, 'q'));
  Expr a = s.get(l62);
  ASSERT_EQ(a.tag, ExprTag::BytePrefix);
  EXPECT_EQ(a.bytes.size(), 31u);
  EXPECT_EQ(s.get(a.b).bytes.size(), 31u);
  const ExprRef l63 = lit(s, std::string(63, 'q'));
  // With 63 bytes the chain's head holds a single byte.
  EXPECT_EQ(s.get(l63).bytes.size(), 1u);
  // Concatenations re-associate: the head of a Concat is never a Concat.
  const ExprRef star = s.mk_repeat(s.mk_byte('a'), 0, UNBOUNDED);
  const ExprRef c = s.mk_concat(s.mk_concat(star, star), s.mk_concat(star, lit(s, "b")));
  // Walks the right spine of the concatenation, checking that no left child is itself a Concat.
  for (ExprRef cur = c; s.get_tag(cur) == ExprTag::Concat; cur = s.get(cur).b)
    EXPECT_NE(s.get_tag(s.get(cur).a), ExprTag::Concat);
  EXPECT_TRUE(s.literal_prefix_starts_with(s.mk_concat(lit(s, "abc"), ExprRef::ANY_STRING), "ab"));
  EXPECT_FALSE(s.literal_prefix_starts_with(s.mk_concat(lit(s, "abc"), ExprRef::ANY_STRING), "abd"));
  // A query longer than the literal prefix is not confirmed, even though the literal starts with
  // the query's first three bytes.
  EXPECT_FALSE(s.literal_prefix_starts_with(s.mk_concat(lit(s, "abc"), ExprRef::ANY_STRING), "abcd"));
  EXPECT_TRUE(s.literal_prefix_starts_with(ExprRef::NO_MATCH, ""));
}

TEST(ExprSet, DecimalRemainder) {
  ExprSet s;
  // A unique completion is a literal followed by any number of zeros; a finished one, zeros alone.
  const ExprRef zeros = s.mk_repeat(s.mk_byte('0'), 0, UNBOUNDED);
  EXPECT_EQ(s.mk_decimal_remainder(1000, 995, 2, true), s.mk_byte_literal("05", zeros));
  EXPECT_EQ(s.mk_decimal_remainder(1000, 950, 2, true), s.mk_byte_literal("5", zeros));
  EXPECT_EQ(s.mk_decimal_remainder(7, 0, 0, true), zeros);
  EXPECT_EQ(s.mk_decimal_remainder(25, 0, 1, true), zeros);
  EXPECT_EQ(s.mk_decimal_remainder(7, 3, 0, true), ExprRef::NO_MATCH);
  DerivCache d;
  // Derives e through each byte of text; the text is accepted when what is left can match the
  // empty string.
  auto accepts = [&](ExprRef e, std::string_view text) {
    for (char c : text) e = d.derivative(s, e, static_cast<std::uint8_t>(c));
    return s.is_nullable(e);
  };
  // Divisor and scale as the builder passes them (multipleOf = divisor x 10^-scale). Large
  // divisors and scales: exact arithmetic, no wrap-around.
  const struct {
    std::uint32_t divisor, scale;
    std::vector<std::string_view> yes, no;
  } cases[] = {
      {3, 0, {"12", "300", "0", "12.0", "300.000"}, {"13", "", ".", "1.5", "12.01"}},
      {3, 1, {"1.2", "1.20", "0.3", "3"}, {"1", "1.21", "0.1"}},
      {25, 2, {"0.5", "2.5", "37.0", "37", "0.25", "0.50", "0.250", "37.000", "100.75"}, {"0.2", "0.255", "0.251", "37.1", "0.05"}},
      {1, 0, {"3", "3.0", "3.000"}, {"3.5", "3.01"}},
      {1, 10, {"3.0000000001", "3.00000000010", "3"}, {"3.00000000001"}},
      {4294967291u, 30, {"4294967291", "8589934582.000", "4294967291.0000000000000000000000000000000"},
       {"4294967292", "0.000000000000000000000000000001"}},
  };
  for (const auto& c : cases) {
    const ExprRef m = s.mk_decimal_remainder(c.divisor, c.divisor, c.scale, false);
    for (auto t : c.yes) EXPECT_TRUE(accepts(m, t)) << c.divisor << "e-" << c.scale << " " << t;
    for (auto t : c.no) EXPECT_FALSE(accepts(m, t)) << c.divisor << "e-" << c.scale << " " << t;
  }
}

TEST(ExprSet, DerivativesAndNextByte) {
  ExprSet s;
  DerivCache d;
  const ExprRef abc = lit(s, "abc");
  // Consuming 'a' from "abc" leaves the literal "bc", built here again to the same id.
  EXPECT_EQ(d.derivative(s, abc, 'a'), lit(s, "bc"));
  const auto before = d.num_deriv();
  EXPECT_EQ(d.derivative(s, abc, 'b'), ExprRef::NO_MATCH);
  EXPECT_EQ(d.num_deriv(), before);  // rejected without the cache
  const ExprRef a = s.mk_byte('a');
  // One byte taken from a{2,3} lowers both bounds by one, while a* stays itself.
  EXPECT_EQ(d.derivative(s, s.mk_repeat(a, 2, 3), 'a'), s.mk_repeat(a, 1, 2));
  EXPECT_EQ(d.derivative(s, s.mk_repeat(a, 0, UNBOUNDED), 'a'), s.mk_repeat(a, 0, UNBOUNDED));
  EXPECT_EQ(d.derivative(s, s.mk_concat(s.mk_repeat(a, 0, 1), s.mk_byte('b')), 'b'), ExprRef::EMPTY_STRING);
  // After 'a', not(a) accepts any string except the empty one.
  EXPECT_EQ(d.derivative(s, s.mk_not(a), 'a'), ExprRef::NON_EMPTY_STRING);
  const ExprRef la = s.mk_lookahead(lit(s, "xy"), 0);
  const ExprRef la1 = d.derivative(s, la, 'x');
  // Each byte consumed under a lookahead raises its min field. After "xy" the matched length reads
  // 2, and a further byte has nowhere to go.
  EXPECT_EQ(s.get(la1).min, 1u);
  const ExprRef la2 = d.derivative(s, la1, 'y');
  EXPECT_EQ(s.matched_lookahead_len(la2), 2u);
  EXPECT_EQ(d.derivative(s, la2, 'z'), ExprRef::NO_MATCH);

  NextByteCache nb;
  EXPECT_EQ(nb.next_byte(s, lit(s, "ab")), NextByte::forced('a'));
  EXPECT_EQ(nb.next_byte(s, s.mk_or({lit(s, "ax"), lit(s, "by")})), NextByte::open_with_two('a', 'b'));
  // a?b may start with 'a' or 'b', and the summary reported here is open_with('a').
  EXPECT_EQ(nb.next_byte(s, s.mk_concat(s.mk_repeat(a, 0, 1), s.mk_byte('b'))), NextByte::open_with('a'));
  EXPECT_EQ(nb.next_byte(s, ExprRef::EMPTY_STRING), NextByte::forced_end());
  EXPECT_EQ(nb.next_byte(s, ExprRef::NO_MATCH), NextByte::dead());
  EXPECT_EQ(NextByte::combine(NextByte::forced_end(), NextByte::forced('x')), NextByte::open_with('x'));
  EXPECT_EQ(NextByte::combine(NextByte::forced('x'), NextByte::forced('y')), NextByte::open_with_two('x', 'y'));
  // Combining dead with open gives open unchanged.
  EXPECT_EQ(NextByte::combine(NextByte::dead(), NextByte::open()), NextByte::open());
}

TEST(ExprSet, WeightsAndLookaheadLengths) {
  ExprSet s;
  const ExprRef a = s.mk_byte('a');
  EXPECT_EQ(s.weight(s.mk_repeat(a, 0, UNBOUNDED)), std::make_pair(11u, 1u));
  EXPECT_EQ(s.weight(s.mk_repeat(a, 0, 1)), std::make_pair(2u, 0u));
  const ExprRef o = s.mk_or({s.mk_lookahead(lit(s, "xy"), 2), s.mk_lookahead(lit(s, "zw"), 5), s.mk_byte('q')});
  // The largest lookahead length among the alternatives wins: 5 over 2.
  EXPECT_EQ(s.max_lookahead_len(o), 5u);
  const ExprRef m = s.mk_or({s.mk_lookahead(ExprRef::EMPTY_STRING, 3), s.mk_lookahead(ExprRef::EMPTY_STRING, 1), lit(s, "r")});
  // Among lookaheads already matched, the smallest length, 1, is reported. A non-lookahead byte
  // has none.
  EXPECT_EQ(s.matched_lookahead_len(m), 1u);
  EXPECT_EQ(s.matched_lookahead_len(a), std::nullopt);
  // Deep expressions are weighed without recursion.
  ExprRef deep = a;
  // Each of the 200000 levels wraps the previous expression in three more nodes, so the weight
  // passes a million and is computed without recursing per level.
  for (int i = 0; i < 200000; ++i) deep = s.mk_not(s.mk_concat(s.mk_repeat(deep, 0, 1), a));
  EXPECT_GE(s.weight(deep).first, 1000000u);
}

}  // namespace

namespace {

TEST(Relevance, SubsumptionAndItsCache) {
  ExprSet s;
  // Parses regex text straight into the set with default parser settings.
  auto mk = [&](std::string_view p) { return *mk_from_regex(s, ParserConfig{}, p, false); };
  DerivCache d;
  RelevanceCache rel;
  // x[a-z]{0,3} lies inside x[a-z]* but not inside x[a-c]*, whose class is smaller.
  EXPECT_EQ(rel.check_subsumption(s, d, mk("x[a-z]{0,3}"), mk("x[a-z]*"), 100000, false), true);
  EXPECT_EQ(rel.check_subsumption(s, d, mk("x[a-z]{0,3}"), mk("x[a-c]*"), 100000, false), false);
  // Only repetitions are judged; anything else is "not proven".
  EXPECT_EQ(rel.check_subsumption(s, d, mk("ab"), mk("a[a-z]"), 100000, false), false);
  // Different inner classes need a relevance search: with fuel 0 it fails, and a failure is
  // remembered as false when asked to.
  const ExprRef small = mk("q[a-z]{0,4}"), big = mk("q[a-z0-9]*");
  // Fuel 0 fails, and the final true argument asks the cache to remember that failure.
  auto failed = rel.check_subsumption(s, d, small, big, 0, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "maximum relevance check fuel 0 exceeded");
  // The same cache answers the remembered failure as false, even with plenty of fuel.
  EXPECT_EQ(rel.check_subsumption(s, d, small, big, 1000000, true), false);
  RelevanceCache fresh;
  // A fresh cache has no remembered failure, so it runs the search and proves the containment.
  EXPECT_EQ(fresh.check_subsumption(s, d, small, big, 1000000, true), true);
  // Excluded strings shorter than the repetition's bound do not prevent the proof.
  const ExprRef minus = s.mk_and({mk("q[a-z]*"), s.mk_not(mk("qab1|qcd2"))});
  EXPECT_EQ(fresh.check_subsumption(s, d, mk("q[a-z]{0,4}"), minus, 100000, false), true);
}

}  // namespace

namespace {

TEST(Relevance, TransitionListsAndShortcuts) {
  ExprSet s;
  RelevanceCache rel;
  const ExprRef a = s.mk_byte('a'), b = s.mk_byte('b'), c = s.mk_byte('c');
  EXPECT_EQ(rel.transitions(s, s.mk_decimal_remainder(7, 7, 0, false)).size(), 11u);
  EXPECT_EQ(rel.transitions(s, s.mk_decimal_remainder(7, 7, 2, false)).size(), 11u);
  // [(a, X), (b, X), (c, Y)] merges the equal targets.
  const ExprRef X = s.mk_repeat(s.mk_byte('x'), 0, UNBOUNDED), Y = s.mk_byte('y');
  // The branches after 'a' and 'b' lead to the same target X, so they merge and leave two entries.
  const auto& list = rel.transitions(s, s.mk_or({s.mk_concat(a, X), s.mk_concat(b, X), s.mk_concat(c, Y)}));
  ASSERT_EQ(list.size(), 2u);
  // Builds the byte set a–z by adding each byte to zeroed words.
  const ExprRef x = s.mk_byte_set([] {
    ByteSetWords w{};
    for (unsigned k = 'a'; k <= 'z'; ++k) byteset_add(w, k);
    return w;
  }());
  // Lengths 2 and 3 satisfy both repeats, so the meet is non-empty.
  const ExprRef overlap = s.mk_and({s.mk_repeat(x, 1, 3), s.mk_repeat(x, 2, 5)});
  EXPECT_EQ(rel.is_non_empty_limited(s, overlap, 1000), true);
  // Every string in [a-z]+ is also in [a-z]*, so removing the latter leaves nothing.
  const ExprRef none = s.mk_and({s.mk_repeat(x, 1, UNBOUNDED), s.mk_not(s.mk_repeat(x, 0, UNBOUNDED))});
  EXPECT_EQ(rel.is_non_empty_limited(s, none, 100000), false);
  // A literal before an empty part: the answer is the empty part's.
  EXPECT_EQ(rel.is_non_empty_limited(s, s.mk_concat(s.mk_byte_literal("abc", ExprRef::EMPTY_STRING), none), 100000), false);
}

}  // namespace
