/*
 * Tests GrammarBuilder node construction. repeat is checked against an oracle that computes the
 * lengths each symbol can derive, and its symbol count must grow slowly as the bound grows.
 * Sequences, choices, literals, parameters, token ranges, warnings and size and fuel limits are
 * checked case by case. Every builder calls begin_grammar before adding nodes, and results are
 * read back through grammar() and lexer_spec(). A later begin_grammar starts a new grammar in
 * which earlier handles are refused.
 */
#include <gtest/gtest.h>

#include <bitset>

#include "grammar_builder.hpp"

using namespace quadrel;
using vexil::RegexAst;

namespace {

// Lengths 0 to 63 are tracked, and longer derivations fall off the shifts, so the oracle is exact
// only below 64.
constexpr std::size_t kMaxLen = 64;
using Lengths = std::bitset<kMaxLen>;

// The lengths (below 64) of the strings each symbol derives, when every terminal is the
// one-byte literal "a": a fixpoint over the rules, independent of how the builder built them.
std::vector<Lengths> derivable_lengths(const Grammar& g) {
  std::vector<Lengths> len(g.symbols().size());
  // Every lexeme symbol is treated as one byte long, so each terminal counts as the literal "a".
  for (const auto& s : g.symbols())
    if (s.lexeme) len[s.idx].set(1);
  // The sets only grow and are bounded at 64 bits each, so iterating until nothing changes
  // terminates.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& s : g.symbols()) {
      Lengths acc = len[s.idx];
      for (const auto& r : s.rules) {
        Lengths cur;
        // The running set starts at {0}, the empty prefix, and each right-hand symbol shifts it by
        // every length that symbol derives. Example: the rule (a, a) with len[a] = {1} goes {0} to
        // {1} to {2}.
        cur.set(0);
        for (const auto& [sym, e] : r.rhs) {
          Lengths next;
          for (std::size_t i = 0; i < kMaxLen; ++i)
            if (cur[i]) next |= len[sym] << i;
          cur = next;
        }
        acc |= cur;
      }
      if (acc != len[s.idx]) {
        len[s.idx] = acc;
        changed = true;
      }
    }
  }
  return len;
}

// Uses a builder with no tokenizer and default limits. Its grammar is begun with skip " *" and has
// the literal "a" as its only terminal.
struct Fixture {
  GrammarBuilder b{std::nullopt, EarleyLimits{}};
  NodeHandle a;
  Fixture() {
    EXPECT_TRUE(b.begin_grammar(QuadrelOptions{}, RegexAst::regex(" *")).has_value());
    a = *b.literal("a");
  }
};

// For min 0 to 14 and max unbounded, equal to min, or min plus 1, 5, 13 or 30, repeat(a, min, max)
// must derive exactly the lengths from min to max. Example: min 2 and max 7 must set bits 2
// through 7 and no others.
TEST(GrammarBuilder, RepeatPreservesTheLanguage) {
  for (std::size_t min = 0; min <= 14; ++min) {
    for (std::optional<std::size_t> max : {std::optional<std::size_t>(), std::optional<std::size_t>(min), std::optional<std::size_t>(min + 1),
                                           std::optional<std::size_t>(min + 5), std::optional<std::size_t>(min + 13),
                                           std::optional<std::size_t>(min + 30)}) {
      Fixture f;
      auto r = f.b.repeat(f.a, min, max);
      ASSERT_TRUE(r.has_value());
      const Lengths got = derivable_lengths(f.b.grammar())[r->symbol];
      Lengths want;
      // The wanted lengths are every k from min that stays below 64 and, when max is bounded, does
      // not exceed it.
      for (std::size_t k = min; k < kMaxLen && (!max || k <= *max); ++k) want.set(k);
      EXPECT_EQ(got, want) << "repeat(a, " << min << ", " << (max ? std::to_string(*max) : "inf") << ")";
    }
  }
}

// Calls repeat(a, n/2, n) for n of 100, 10000 and 1000000. The symbols added for a million must
// stay under 200. The growth from 10000 to 1000000 may be at most three times the growth from 100
// to 10000, plus 10, so each hundredfold step adds a similar count.
TEST(GrammarBuilder, RepeatSizeGrowsLogarithmically) {
  std::vector<std::size_t> sizes;
  for (std::size_t n : {100u, 10000u, 1000000u}) {
    Fixture f;
    const std::size_t before = f.b.grammar().symbols().size();
    ASSERT_TRUE(f.b.repeat(f.a, n / 2, n).has_value());
    sizes.push_back(f.b.grammar().symbols().size() - before);
  }
  EXPECT_LT(sizes[2], 200u) << sizes[0] << " " << sizes[1] << " " << sizes[2];
  EXPECT_LT(sizes[2] - sizes[1], 3 * (sizes[1] - sizes[0]) + 10);
}

TEST(GrammarBuilder, SequencesChoicesAndCaches) {
  Fixture f;
  auto& b = f.b;
  // The empty literal serves as the result of an empty sequence. Empty members with a capture
  // collapse to it, and the capture is not attached to it. A one-member sequence returns its
  // member, while a label forces a new one-rule symbol.
  const NodeHandle E = *b.literal("");
  EXPECT_EQ(*b.sequence({}), E);
  NodeAttributes capture;
  capture.capture_name = "c";
  EXPECT_EQ(*b.sequence({E, E}, capture), E);
  EXPECT_FALSE(b.grammar().symbol(E.symbol).props.capture_name.has_value());
  EXPECT_EQ(*b.sequence({f.a}), f.a);
  NodeAttributes label;
  label.label = "l";
  const NodeHandle wrapped = *b.sequence({E, f.a}, label);
  EXPECT_NE(wrapped, f.a);
  ASSERT_EQ(b.grammar().symbol(wrapped.symbol).rules.size(), 1u);
  // A one-alternative choice returns its alternative, an empty choice is a symbol with no rules,
  // and a condition makes it parametric. Two alternatives given one condition are refused.
  EXPECT_EQ(*b.choice({f.a}), f.a);
  const NodeHandle none = *b.choice({});
  EXPECT_TRUE(b.grammar().symbol(none.symbol).rules.empty());
  const NodeHandle conditioned = *b.choice({f.a}, {ParamCond::compare(ParamCond::Kind::EQ, ParamRef{}, 1)});
  EXPECT_TRUE(conditioned.is_parametric());
  EXPECT_FALSE(b.choice({f.a, E}, {ParamCond::always()}).has_value());

  // An exact repeat of 3 is one rule of three items, and repeat_at_most(a, 11) has 12 rules for 0
  // through 11 copies. Equal calls return the same handle, as a second literal("a") does. Long
  // literal names are cut to 20 characters plus "...", and min above max is refused.
  const NodeHandle x3 = *b.repeat(f.a, 3, 3);
  EXPECT_EQ(b.grammar().symbol(x3.symbol).rules[0].rhs.size(), 3u);
  EXPECT_EQ(b.grammar().symbol(b.repeat_at_most(f.a, 11)->symbol).rules.size(), 12u);
  EXPECT_EQ(*b.repeat_exact(f.a, 20), *b.repeat_exact(f.a, 20));
  EXPECT_EQ(*b.literal("a"), f.a);
  const NodeHandle long_lit = *b.literal("abcdefghijklmnopqrstuvwxy");
  EXPECT_EQ(b.grammar().symbol(long_lit.symbol).name, "abcdefghijklmnopqrst...");
  EXPECT_FALSE(b.repeat(f.a, 3, 2).has_value());

  // After a new begin_grammar, an old handle gives an internal error and literal "a" gets a fresh
  // symbol.
  ASSERT_TRUE(b.begin_grammar(QuadrelOptions{}, RegexAst::regex(" *")).has_value());
  EXPECT_EQ(b.repeat_exact(f.a, 20).error().kind(), QuadrelError::Kind::Internal);  // a handle of the previous grammar
  const NodeHandle a2 = *b.literal("a");
  EXPECT_NE(a2.symbol, f.a.symbol);
}

// A parametric node needs a parameter and a plain one must not get one, and the error names the
// rule. Applying the same constant twice gives the same handle.
TEST(GrammarBuilder, Parameters) {
  Fixture f;
  auto& b = f.b;
  const NodeHandle p = b.new_symbol_node("p", true);
  EXPECT_TRUE(p.is_parametric());
  EXPECT_EQ(b.apply_parameter(p, std::nullopt).error().display(), "rule 'p' is parametric, but no parameter provided");
  EXPECT_EQ(b.apply_parameter(f.a, ParamExpr::constant(1)).error().display(), "rule 'a' is not parametric, but parameter provided");
  const NodeHandle p1 = *b.apply_parameter(p, ParamExpr::constant(1));
  EXPECT_EQ(*b.apply_parameter(p, ParamExpr::constant(1)), p1);
  // A constant parameter does not depend on the own parameter: the wrapper is not parametric.
  const NodeHandle w = *b.sequence({p1});
  EXPECT_FALSE(w.is_parametric());
  // incr(ParamRef{0, 4}) depends on the node's own parameter. Wrapping it in a sequence returns it
  // unchanged, a star over it stays parametric, and adding it to a plain node's rule is an
  // internal error.
  const NodeHandle inc = *b.apply_parameter(p, ParamExpr::incr(ParamRef{0, 4}));
  EXPECT_EQ(*b.sequence({inc}), inc);
  EXPECT_TRUE(b.star(inc)->is_parametric());
  const NodeHandle plain = b.new_symbol_node("q", false);
  EXPECT_EQ(b.add_rule(plain, {inc}).error().kind(), QuadrelError::Kind::Internal);
  // A placeholder can be set only once, and a second set is refused.
  const NodeHandle ph = b.placeholder("ph");
  ASSERT_TRUE(b.set_placeholder(ph, f.a).has_value());
  EXPECT_EQ(b.set_placeholder(ph, f.a).error().display(), "placeholder already set");
}

// Uses the default token environment, where ranges are inclusive and the last valid token is 261.
// A start above its end is refused, and so is an end of 262. Range names list the ranges, for
// example "<[1-5,7]>". Negating overlapping 0..9 and 5..20 leaves 21..261, and negating the whole
// range leaves an empty range list. The special token maps to token 261 here.
TEST(GrammarBuilder, TokenRangesAndSpecialTokens) {
  auto env = lattix::default_trie_tok_env();
  ASSERT_TRUE(env.has_value());
  GrammarBuilder b(*env, EarleyLimits{});
  ASSERT_TRUE(b.begin_grammar(QuadrelOptions{}, RegexAst::regex(" *")).has_value());
  EXPECT_EQ(b.token_ranges({{7, 3}}).error().display(), "Invalid token range: 7..=3");
  EXPECT_EQ(b.token_ranges({{0, 262}}).error().display(), "Token range end too large: 262");
  const NodeHandle r = *b.token_ranges({{1, 5}, {7, 7}});
  EXPECT_EQ(b.grammar().symbol(r.symbol).name, "<[1-5,7]>");
  const NodeHandle neg = *b.negated_token_ranges({{0, 9}, {5, 20}});
  const LexemeIdx nl = *b.grammar().symbol(neg.symbol).lexeme;
  EXPECT_EQ(b.lexer_spec().lexeme(nl).name, "<[21-261]>");
  EXPECT_EQ(b.negated_token_ranges({}).error().display(), "negation of empty token ranges is not supported");
  const NodeHandle all = *b.negated_token_ranges({{0, 261}});
  EXPECT_TRUE(b.lexer_spec().lexeme(*b.grammar().symbol(all.symbol).lexeme).token_ranges.empty());
  const NodeHandle end = *b.special_token("<|end|>");
  EXPECT_EQ(b.lexer_spec().lexeme(*b.grammar().symbol(end.symbol).lexeme).token_ranges, (std::vector<TokenRange>{{261, 261}}));
  auto unknown = b.special_token("<|nope|>");
  ASSERT_FALSE(unknown.has_value());
  // The error for an unknown special token starts with this text and lists the available tokens,
  // which include "<|user|>".
  EXPECT_EQ(unknown.error().display().rfind("unknown special token: <|nope|>; following special tokens are available: ", 0), 0u);
  EXPECT_NE(unknown.error().display().find("<|user|>"), std::string::npos);
  EXPECT_TRUE(b.sorted_warnings().empty());

  // Without a tokenizer, each any_token gets its own symbol but all of them share one lexeme.
  // Empty negation is accepted. Both kinds produce warnings, sorted by message and counted:
  // any_token twice.
  GrammarBuilder blind(std::nullopt, EarleyLimits{});
  ASSERT_TRUE(blind.begin_grammar(QuadrelOptions{}, RegexAst::regex(" *")).has_value());
  const NodeHandle t1 = *blind.any_token(), t2 = *blind.any_token();
  EXPECT_NE(t1.symbol, t2.symbol);
  EXPECT_EQ(blind.grammar().symbol(t1.symbol).lexeme, blind.grammar().symbol(t2.symbol).lexeme);
  ASSERT_TRUE(blind.negated_token_ranges({}).has_value());
  auto w = blind.sorted_warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], (std::pair<std::string, std::size_t>{"no tokenizer - can't validate <[^...]>", 1}));
  EXPECT_EQ(w[1], (std::pair<std::string, std::size_t>{"no tokenizer - can't validate <any_token>", 2}));
}

// The symbol count includes the one made by begin_grammar. The second any_token is the first call
// refused, and the message carries the limit.
TEST(GrammarBuilder, LimitsAndModes) {
  EarleyLimits limits;
  limits.grammar_size_limit = 3;
  GrammarBuilder b(std::nullopt, limits);
  ASSERT_TRUE(b.begin_grammar(QuadrelOptions{}, RegexAst::regex(" *")).has_value());  // 1 symbol
  ASSERT_TRUE(b.literal("x").has_value());
  ASSERT_TRUE(b.literal("y").has_value());                                             // 3 symbols: equal passes
  ASSERT_TRUE(b.any_token().has_value());                                              // 4 symbols
  auto big = b.any_token();
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().display(), "grammar size (number of symbols) too big (limit for this grammar: 3)");

  // c is built only to read the cost of an empty lexer spec's expression set. That cost becomes
  // the initial fuel for d, which any_token then exceeds.
  EarleyLimits fuel;
  GrammarBuilder c(std::nullopt, fuel);
  fuel.initial_lexer_fuel = c.lexer_spec().exprset().cost();
  GrammarBuilder d(std::nullopt, fuel);
  ASSERT_TRUE(d.begin_grammar(QuadrelOptions{}, RegexAst::regex(" *")).has_value());  // the skip costs fuel
  auto over = d.any_token();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(),
            "initial lexer configuration (grammar) too big (limit for this grammar: " + std::to_string(fuel.initial_lexer_fuel) + ")");

  // allow_invalid_utf8 lets a lexeme match raw 0xFF bytes. An unnamed lexeme's symbol is named
  // "gen", and its compiled expression is turned back into a regex with a budget of 100000.
  GrammarBuilder m(std::nullopt, EarleyLimits{});
  QuadrelOptions bytes;
  bytes.allow_invalid_utf8 = true;
  bytes.no_forcing = true;
  ASSERT_TRUE(m.begin_grammar(bytes, RegexAst::regex(" *")).has_value());
  EXPECT_TRUE(m.lexer_spec().no_forcing);
  LexemeDefinition raw;
  raw.body = RegexAst::regex("\\xFF+");
  auto lx = m.define_lexeme(std::move(raw), NodeAttributes{});
  ASSERT_TRUE(lx.has_value()) << lx.error().display();
  EXPECT_EQ(m.grammar().symbol(lx->symbol).name, "gen");
  const auto& lexeme = m.lexer_spec().lexeme(*m.grammar().symbol(lx->symbol).lexeme);
  auto rx = m.lexer_spec().regex_builder().to_regex_limited(lexeme.compiled_expr, 100000);
  EXPECT_TRUE(rx->is_match("\xFF\xFF"));
  // After begin_grammar with default options, a byte-level lexeme is refused with a Regex error.
  // no_forcing stays true from the first begin_grammar.
  ASSERT_TRUE(m.begin_grammar(QuadrelOptions{}, RegexAst::regex("\\xFF*")).has_value());  // compiled in the previous mode
  LexemeDefinition strict;
  strict.body = RegexAst::regex("(?-u:\\xFF)");
  auto refused = m.define_lexeme(std::move(strict), NodeAttributes{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuadrelError::Kind::Regex);
  EXPECT_TRUE(m.lexer_spec().no_forcing);
}

}  // namespace
