/*
 * Tests the Grammar's symbol naming, its parameter expressions and conditions, the checks that
 * rules must pass, terminals and nested-grammar links, and the HashCons interning table. Each test
 * builds a fresh Grammar (and a LexerSpec where lexemes are needed) and compares results with
 * exact printed strings, so a change to any text() or display() format shows up here. Most checks
 * are table-driven: a Case array pairs one input with its expected text, its evaluations or its
 * error. Rule checks run in table order against one grammar, and later assertions index into the
 * rules the accepted cases left behind.
 */
#include <gtest/gtest.h>

#include "quadrel/grammar.hpp"

using namespace quadrel;
using K = ParamCond::Kind;

namespace {

// A taken name gets a "#n" suffix, with n counting up from 2 and skipping any suffixed name
// already taken.
TEST(Grammar, FreshNames) {
  Grammar g;
  SymbolProps p;
  EXPECT_EQ(g.symbol(g.fresh_symbol("x", p)).name, "x");
  EXPECT_EQ(g.symbol(g.fresh_symbol("x", p)).name, "x#2");
  EXPECT_EQ(g.symbol(g.fresh_symbol("x", p)).name, "x#3");
  Grammar h;
  // "y#2" is taken before "y" exists, so the next "y" request skips #2 and lands on "y#3".
  h.fresh_symbol("y#2", p);
  h.fresh_symbol("y", p);
  EXPECT_EQ(h.symbol(h.fresh_symbol("y", p)).name, "y#3");
  // An empty name is never handed back bare: the first request already gets "#2".
  EXPECT_EQ(h.symbol(h.fresh_symbol("", p)).name, "#2");
  EXPECT_EQ(h.symbol(h.fresh_symbol("", p)).name, "#3");
  // Renaming onto a taken name uses the same suffix search; #2 and #3 are in use, so the result is
  // "y#4".
  h.rename_symbol(0, "y");  // "y" is taken by symbol 1
  EXPECT_EQ(h.symbol(0).name, "y#4");
  EXPECT_EQ(h.symbol_by_name("y#4"), 0u);
  // After the rename, the old name "y#2" no longer resolves to any symbol.
  EXPECT_EQ(h.symbol_by_name("y#2"), std::nullopt);
}

TEST(Grammar, ParamValuesAndExpressions) {
  // A ParamRef{lo, hi} selects bits lo..hi-1; the full 0..64 range prints as "_", and
  // mid.field(0xab) is bits 4..7, which is 0xa.
  const ParamRef all{0, 64}, low4{0, 4}, mid{4, 8};
  EXPECT_EQ(all.text(), "_");
  EXPECT_EQ(mid.field(0xab), 0xau);
  // incr saturates inside its field: low4 holding 0xf stays at 0xf, while 0x7 steps to 0x8.
  EXPECT_EQ(ParamExpr::incr(low4).apply(0xf), 0xfu);
  EXPECT_EQ(ParamExpr::incr(low4).apply(0x7), 0x8u);
  // decr stops at zero and leaves bits outside the field alone: 0x1f has mid field 1, which drops
  // to 0 and gives 0x0f.
  EXPECT_EQ(ParamExpr::decr(mid).apply(0x0f), 0x0fu);
  EXPECT_EQ(ParamExpr::decr(mid).apply(0x1f), 0x0fu);
  // On the full 64-bit range, incr saturates at all ones instead of wrapping to zero.
  EXPECT_EQ(ParamExpr::incr(all).apply(~ParamValue{0}), ~ParamValue{0});
  // OR with a single bit prints as set_bit, and AND with the complement of a single bit prints as
  // clear_bit; any other mask keeps the generic bit_or/bit_and form in hex.
  struct Case {
    ParamExpr e;
    std::string text;
  } cases[] = {{ParamExpr::bit_or(0x10), "set_bit(4)"},
               {ParamExpr::bit_and(~ParamValue{4}), "clear_bit(2)"},
               {ParamExpr::bit_or(0), "bit_or(0x0)"},
               {ParamExpr::bit_and(0xff), "bit_and(0xff)"},
               {ParamExpr::constant(255), "0xff"},
               {ParamExpr::incr(mid), "incr([4:8])"},
               {ParamExpr::self_ref(), "_"},
               {ParamExpr::null(), "null"}};
  for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.text);
}

// Each case lists a condition, its printed form and sample values with the expected result of
// eval.
TEST(Grammar, Conditions) {
  struct Case {
    ParamCond c;
    std::string text;
    std::vector<std::pair<ParamValue, bool>> evals;
  };
  const ParamRef bit3{3, 4}, byte0{0, 8};
  std::vector<Case> cases;
  // EQ on a one-bit field prints as bit_clear or bit_set; value 8 has bit 3 set.
  cases.push_back({ParamCond::compare(K::EQ, bit3, 0), "bit_clear(3)", {{0, true}, {8, false}}});
  cases.push_back({ParamCond::compare(K::EQ, bit3, 1), "bit_set(3)", {{8, true}, {0, false}}});
  // Bits outside the field are ignored: 0x1ff still has 0xff in its low byte, so is_ones holds.
  cases.push_back({ParamCond::compare(K::EQ, byte0, 0xff), "is_ones([0:8])", {{0x1ff, true}, {0xfe, false}}});
  cases.push_back({ParamCond::compare(K::EQ, byte0, 0), "is_zeros([0:8])", {{0x100, true}}});
  cases.push_back({ParamCond::compare(K::EQ, byte0, 7), "eq([0:8], 0x7)", {{7, true}}});
  // A default ParamRef{} prints as "_" and compares the whole value.
  cases.push_back({ParamCond::compare(K::LT, ParamRef{}, 3), "lt(_, 0x3)", {{2, true}, {3, false}}});
  // 0x03 has two set bits and 0x04 has one, so only the first meets bit_count_ge 2.
  cases.push_back({ParamCond::bit_count(K::BitCountGE, byte0, 2), "bit_count_ge([0:8], 2)", {{0x03, true}, {0x04, false}}});
  cases.push_back({ParamCond::not_(ParamCond::always()), "not(true)", {{0, false}}});
  // Tracing the evals: 2 passes gt and le; 9 passes gt and has bit 3 set; 4 passes gt but fails
  // both or branches; 1 fails gt.
  cases.push_back({ParamCond::and_(ParamCond::compare(K::GT, byte0, 1), ParamCond::or_(ParamCond::compare(K::EQ, bit3, 1),
                                                                                         ParamCond::compare(K::LE, byte0, 3))),
                   "and(gt([0:8], 0x1), or(bit_set(3), le([0:8], 0x3)))",
                   {{2, true}, {9, true}, {4, false}, {1, false}}});
  for (const auto& c : cases) {
    EXPECT_EQ(c.c.text(), c.text);
    for (auto [v, want] : c.evals) EXPECT_EQ(c.c.eval(v), want) << c.text << " at " << v;
    // A copy must compare equal and hash the same, which HashCons relies on when it interns
    // conditions.
    ParamCond copy = c.c;
    EXPECT_EQ(copy, c.c);
    EXPECT_EQ(copy.hash(), c.c.hash());
  }
  EXPECT_NE(cases[0].c, cases[1].c);
  // Deep conditions are evaluated and printed without recursion.
  ParamCond deep = ParamCond::always();
  // Each not_ adds "not(" and ")" (5 characters) around "true" (4), and an even number of
  // negations evaluates to true.
  for (int i = 0; i < 100000; ++i) deep = ParamCond::not_(std::move(deep));
  EXPECT_EQ(deep.text().size(), 100000 * 5 + 4);
  EXPECT_TRUE(deep.eval(0));
}

TEST(Grammar, RuleChecks) {
  Grammar g;
  LexerSpec spec;
  // A whitespace lexeme class is registered before the literal lexeme that terminal t uses.
  ASSERT_TRUE(spec.new_lexeme_class(vexil::RegexAst::regex(" *")).has_value());
  SymbolProps plain, param;
  param.parametric = true;
  const SymIdx start = g.fresh_symbol("start", plain);
  const SymIdx p = g.fresh_symbol("p", param);
  const SymIdx t = g.fresh_symbol("t", plain);
  EXPECT_TRUE(g.has_parametric());
  const auto lx = spec.add_literal_lexeme("kw", "kw", false);
  ASSERT_TRUE(g.make_terminal(t, *lx, spec).has_value());
  struct Case {
    SymIdx lhs;
    std::vector<std::pair<SymIdx, ParamExpr>> rhs;
    ParamCond cond;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases;
  // The rejected cases cover a rule on a terminal, a condition on a non-parametric head, a
  // parameter passed to a non-parametric symbol, a null parameter for a parametric one, and "_"
  // where the head has no parameter. The accepted cases follow.
  cases.push_back({t, {}, ParamCond::always(), "terminal symbol t"});
  cases.push_back({start, {}, ParamCond::compare(K::EQ, ParamRef{}, 2), "non-parametric symbol start with condition eq(_, 0x2)"});
  cases.push_back({start, {{t, ParamExpr::constant(1)}}, ParamCond::always(), "symbol start : t with parametric false and param 0x1"});
  cases.push_back({start, {{p, ParamExpr::null()}}, ParamCond::always(), "symbol start : p with parametric true and param null"});
  cases.push_back({start, {{p, ParamExpr::self_ref()}}, ParamCond::always(), "symbol start : p with param _ needs param but is non-parametric"});
  cases.push_back({start, {{p, ParamExpr::constant(3)}, {t, ParamExpr::null()}}, ParamCond::always(), ""});
  cases.push_back({p, {{p, ParamExpr::incr(ParamRef{0, 4})}}, ParamCond::compare(K::LT, ParamRef{0, 4}, 9), ""});
  cases.push_back({p, {}, ParamCond::always(), ""});
  for (auto& c : cases) {
    // A rejected rule must leave the head's rule list unchanged, so the size is recorded first.
    const std::size_t before = g.symbol(c.lhs).rules.size();
    auto r = g.add_rule(c.lhs, c.rhs, c.cond);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.error);
      EXPECT_EQ(g.symbol(c.lhs).rules.size(), before);
    }
  }
  // rule_line pads the head to 16 columns, prints a terminal as its bracketed lexeme index and a
  // parametric symbol as name::expr.
  EXPECT_EQ(g.rule_line(g.symbol(start).rules[0], true), "start           \u21E6 p::0x3 [" + std::to_string(*lx) + "]  ");
  EXPECT_EQ(g.rule_line(g.symbol(p).rules[0], true), "p::_            \u21E6 p::incr([0:4])   %if lt([0:4], 0x9)   ");
  // With false as the second argument, the head is left blank; an empty right-hand side prints as
  // ϵ.
  EXPECT_EQ(g.rule_line(g.symbol(p).rules[1], false), "                \u21E6 \u03F5  ");
  // t is the only terminal; start and p hold the three accepted rules.
  EXPECT_EQ(g.stats().text(), "1 terminals; 2 non-terminals with 3 rules with 8 symbols");
}

// make_terminal with a lexeme that matches the empty string ("a*") builds a helper symbol
// rx_null_opt holding the lexeme. It gives opt two rules, the second one empty.
TEST(Grammar, TerminalsNestedGrammarsAndProps) {
  Grammar g;
  LexerSpec spec;
  ASSERT_TRUE(spec.new_lexeme_class(vexil::RegexAst::regex(" *")).has_value());
  SymbolProps props;
  props.max_tokens = 9999;
  props.temperature = 0.5f;
  props.capture_name = "c";
  const SymIdx s = g.fresh_symbol("opt", props);
  const auto nullable = spec.add_lexeme("n", vexil::RegexAst::regex("a*"), false, std::nullopt, UNLIMITED_TOKENS);
  ASSERT_TRUE(g.make_terminal(s, *nullable, spec).has_value());
  ASSERT_EQ(g.symbols().size(), 2u);
  EXPECT_EQ(g.symbol(1).name, "rx_null_opt");
  EXPECT_EQ(g.symbol(1).lexeme, *nullable);
  // The helper inherits max_tokens but not capture_name.
  EXPECT_EQ(g.symbol(1).props.max_tokens, 9999u);
  EXPECT_FALSE(g.symbol(1).props.capture_name.has_value());
  ASSERT_EQ(g.symbol(s).rules.size(), 2u);
  EXPECT_TRUE(g.symbol(s).rules[1].rhs.empty());
  // At 9999, max_tokens is printed; at 10000 it disappears from the text, and a stop capture name
  // is printed after CAPTURE.
  EXPECT_EQ(props.text(), " CAPTURE max_tokens=9999 temp=0.50");
  props.max_tokens = 10000;
  props.stop_capture_name = "sc";
  EXPECT_EQ(props.text(), " CAPTURE STOP-CAPTURE=sc temp=0.50");
  // opt already has rules, so turning it into a terminal a second time is refused.
  EXPECT_EQ(g.make_terminal(s, *nullable, spec).error().display(), "symbol opt has rules");

  const SymIdx link = g.fresh_symbol("link", SymbolProps{});
  const SymIdx target = g.fresh_symbol("target", SymbolProps{});
  // Linking needs grammar options set first, setting them twice is refused, and the first link
  // adds a rule that makes a second link fail.
  EXPECT_EQ(g.link_nested_grammar(link, target).error().display(), "no grammar options for link");
  ASSERT_TRUE(g.set_nested_grammar(link, NestedGrammarOptions{GrammarRef{"sub"}, std::nullopt}).has_value());
  EXPECT_EQ(g.set_nested_grammar(link, NestedGrammarOptions{GrammarRef{"sub"}, std::nullopt}).error().display(),
            "symbol link has grammar options");
  ASSERT_TRUE(g.link_nested_grammar(link, target).has_value());
  EXPECT_EQ(g.link_nested_grammar(link, target).error().display(), "symbol link has rules");
  EXPECT_EQ(GrammarRef{"sub"}.display(), "@sub");

  NodeAttributes attrs;
  attrs.max_tokens = 12;
  attrs.label = "ignored";
  // Of these attributes, only max_tokens is checked as reaching the symbol's props.
  g.apply_attributes(target, attrs);
  EXPECT_EQ(g.symbol(target).props.max_tokens, 12u);

  Grammar copy;
  // copy_symbol brings the name and lexeme across to another grammar and returns the same index
  // when asked for the same source symbol again.
  const SymIdx c = copy.copy_symbol(g, 1);
  EXPECT_EQ(copy.symbol(c).name, "rx_null_opt");
  EXPECT_EQ(copy.symbol(c).lexeme, *nullable);
  EXPECT_EQ(copy.copy_symbol(g, 1), c);
  EXPECT_TRUE(copy.symbol(c).rules.empty());
}

}  // namespace

#include "earley/hashcons.hpp"

namespace {

// Ids start at 1, equal values share an id, and get returns the stored value; equality is
// structural, so operand order and field bounds matter.
TEST(HashCons, Interning) {
  HashCons<ParamCond, ParamCondHash> conds;
  const ParamCond a = ParamCond::compare(K::EQ, ParamRef{0, 4}, 1), b = ParamCond::compare(K::LT, ParamRef{}, 9);
  EXPECT_EQ(conds.insert(a), 1u);
  EXPECT_EQ(conds.insert(a), 1u);
  EXPECT_EQ(conds.size(), 1u);
  // Structural, not logical: operand order matters.
  EXPECT_NE(conds.insert(ParamCond::and_(a, b)), conds.insert(ParamCond::and_(b, a)));
  EXPECT_EQ(conds.get(1), a);
  HashCons<std::vector<std::uint32_t>, IdListHash> lists;
  EXPECT_EQ(lists.insert({}), 1u);
  EXPECT_EQ(lists.insert({3, 4}), 2u);
  EXPECT_EQ(lists.insert({}), 1u);
  HashCons<ParamExpr, ParamExprHash> exprs;
  EXPECT_EQ(exprs.insert(ParamExpr::self_ref()), 1u);
  EXPECT_EQ(exprs.insert(ParamExpr::incr(ParamRef{0, 4})), 2u);
  EXPECT_EQ(exprs.insert(ParamExpr::incr(ParamRef{0, 5})), 3u);
}

}  // namespace
