/*
 * Tests the grammar pipeline: optimize rewrites a Grammar, compile flattens it into a CGrammar of
 * rule blocks with nullability, and link_nested_grammars points nested-grammar symbols at supplied
 * start symbols. Fixture builds small grammars over two literal terminals, and language enumerates
 * the short strings a grammar derives, so random grammars can be compared before and after
 * optimization. The remaining tests pin exact results: which symbols optimize inlines, keeps or
 * renames, how compile numbers symbols and lays out rules, how a parametric condition makes a
 * symbol nullable only for some parameter values, and which errors linking reports.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "quadrel/cgrammar.hpp"

using namespace quadrel;

namespace {

// A grammar with terminals "a" and "b" (symbols 1 and 2 after the start symbol 0).
struct Fixture {
  Grammar g;
  LexerSpec spec;
  SymIdx start, a, b;
  Fixture() {
    // Adds a lexeme class to spec before any literal lexeme is added; its result is only checked,
    // not kept.
    EXPECT_TRUE(spec.new_lexeme_class(vexil::RegexAst::regex(" *")).has_value());
    start = g.fresh_symbol("start", SymbolProps{});
    a = terminal("a");
    b = terminal("b");
  }
  // The symbol, the literal text and the lexeme name are all the same string; language reads
  // terminal strings back from lexeme names.
  SymIdx terminal(const std::string& text) {
    const SymIdx s = g.fresh_symbol(text, SymbolProps{});
    EXPECT_TRUE(g.make_terminal(s, *spec.add_literal_lexeme(text, text, false), spec).has_value());
    return s;
  }
  SymIdx sym(const std::string& name, SymbolProps props = {}) { return g.fresh_symbol(name, props); }
  void rule(SymIdx lhs, std::vector<SymIdx> rhs) { ASSERT_TRUE(g.add_plain_rule(lhs, rhs).has_value()); }
};

// Every string of at most `max_len` terminals derived by the start symbol: a fixpoint over sets.
std::set<std::string> language(const Grammar& g, const LexerSpec& spec, std::size_t max_len = 5) {
  // L[x] collects the strings symbol x derives, indexed by symbol index and seeded with each
  // terminal's own text. Each pass concatenates the sets along every rule's right-hand side and
  // adds the results to the left-hand side, until a full pass adds nothing. For start -> a b, cur
  // goes {""}, {"a"}, {"ab"}; an empty right-hand side leaves {""}, so nullable symbols hold the
  // empty string.
  std::vector<std::set<std::string>> L(g.symbols().size());
  for (const Symbol& s : g.symbols())
    if (s.lexeme) L[s.idx].insert(spec.lexeme(*s.lexeme).name);
  for (bool changed = true; changed;) {
    changed = false;
    for (const Symbol& s : g.symbols())
      for (const GrammarRule& r : s.rules) {
        std::set<std::string> cur{""};
        for (const auto& [x, e] : r.rhs) {
          std::set<std::string> next;
          for (const auto& p : cur)
            for (const auto& q : L[x])
              if (p.size() + q.size() <= max_len) next.insert(p + q);
          cur = std::move(next);
        }
        // The insert is on the left of ||, so it runs even after changed is already true.
        for (const auto& w : cur) changed = L[s.idx].insert(w).second || changed;
      }
  }
  // Index 0 is the start symbol, since Fixture creates it first.
  return L[0];
}

TEST(Optimize, PreservesTheLanguageOfRandomGrammars) {
  // A fixed seed makes all 300 grammars the same on every run.
  std::mt19937 rng(28);
  std::size_t before = 0, after = 0;
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int t = 0; t < 300; ++t) {
    Fixture f;
    const int extra = 2 + pick(6);
    std::vector<SymIdx> syms{f.start};
    for (int i = 0; i < extra; ++i) {
      SymbolProps p;
      if (pick(8) == 0) p.capture_name = "c";
      if (pick(10) == 0) p.max_tokens = 5;
      // Names repeat freely ("n" most of the time), so the uniqueness check below requires
      // optimize to give each output symbol a distinct name.
      syms.push_back(f.sym(pick(5) == 0 ? "zero_or_more_x" : "n", p));
    }
    std::vector<SymIdx> pool = syms;
    pool.push_back(f.a);
    pool.push_back(f.b);
    for (SymIdx s : syms) {
      // Usually one rule, sometimes up to three, each with zero to three symbols drawn from the
      // nonterminals and both terminals, so empty rules, recursion and unreachable symbols all
      // occur.
      const int rules = 1 + (pick(3) == 0 ? pick(3) : 0);
      for (int r = 0; r < rules; ++r) {
        std::vector<SymIdx> rhs;
        for (int k = 0, n = pick(4); k < n; ++k) rhs.push_back(pool[static_cast<std::size_t>(pick(static_cast<int>(pool.size())))]);
        f.rule(s, rhs);
      }
    }
    const Grammar opt = optimize(f.g);
    before += f.g.symbols().size();
    after += opt.symbols().size();
    EXPECT_EQ(language(opt, f.spec), language(f.g, f.spec)) << "grammar " << t;
    std::set<std::string> names;
    for (const auto& s : opt.symbols()) EXPECT_TRUE(names.insert(s.name).second) << s.name;
    auto cg = compile(opt, f.spec, EarleyLimits{});
    ASSERT_TRUE(cg.has_value());
    // The compiled start is nullable exactly when the language holds the empty string.
    EXPECT_EQ(cg->symbols[cg->start_symbol].is_nullable, language(f.g, f.spec).count("") == 1);
  }
  // Summed over all grammars, optimize must drop more than a tenth of the symbols: with 1000
  // before, at most 899 may remain.
  EXPECT_LT(after * 10, before * 9) << "the passes removed almost nothing: " << before << " -> " << after;
}

TEST(Optimize, Shapes) {
  {
    // A start symbol with an empty alternative is expected to be wrapped: a new "_start_repl"
    // becomes symbol 0 with one rule whose first symbol is the old start.
    Fixture f;  // a start symbol with an empty alternative
    f.rule(f.start, {f.a});
    f.rule(f.start, {});
    const Grammar o = optimize(f.g);
    EXPECT_EQ(o.symbol(0).name, "_start_repl");
    EXPECT_TRUE(o.symbol(0).props.is_grammar_start);
    ASSERT_EQ(o.symbol(0).rules.size(), 1u);
    EXPECT_EQ(o.symbol(o.symbol(0).rules[0].rhs[0].first).name, "start");
  }
  {
    // A and B only forward to one other symbol and are expected to disappear, leaving start -> C b
    // C; C has two rules and stays.
    Fixture f;  // A -> B -> C chain, C used twice
    const SymIdx A = f.sym("A"), B = f.sym("B"), C = f.sym("C");
    f.rule(f.start, {A, f.b, A});
    f.rule(A, {B});
    f.rule(B, {C});
    f.rule(C, {f.a, f.a});
    f.rule(C, {f.b});
    const Grammar o = optimize(f.g);
    EXPECT_FALSE(o.symbol_by_name("A").has_value());
    EXPECT_FALSE(o.symbol_by_name("B").has_value());
    const auto& rhs = o.symbol(0).rules[0].rhs;
    ASSERT_EQ(rhs.size(), 3u);
    EXPECT_EQ(o.symbol(rhs[0].first).name, "C");
  }
  {
    // U is used twice and stays; A, used once, is inlined into U, and B into A, giving U -> a b a
    // a b. K is also used once but carries a capture name and must stay.
    Fixture f;  // U uses A once, A uses B once; a captured single-use symbol stays
    const SymIdx U = f.sym("U"), A = f.sym("A"), B = f.sym("B");
    SymbolProps cap;
    cap.capture_name = "k";
    const SymIdx K = f.sym("K", cap);
    f.rule(f.start, {U, U});
    f.rule(U, {f.a, A});
    f.rule(U, {f.b});
    f.rule(A, {f.b, B, f.b});
    f.rule(B, {f.a, f.a});
    f.rule(K, {f.a, f.b});
    f.rule(f.start, {K});
    const Grammar o = optimize(f.g);
    const auto u = o.symbol_by_name("U");
    ASSERT_TRUE(u.has_value());
    std::string rhs;
    for (const auto& [x, e] : o.symbol(*u).rules[0].rhs) rhs += o.symbol(x).name + " ";
    EXPECT_EQ(rhs, "a b a a b ");
    EXPECT_FALSE(o.symbol_by_name("A").has_value());
    EXPECT_TRUE(o.symbol_by_name("K").has_value());
  }
  {
    // P and Q are unreachable from start and refer only to each other; the test expects both to
    // survive.
    Fixture f;  // two single-use symbols that only use each other stay
    const SymIdx P = f.sym("P"), Q = f.sym("Q");
    f.rule(f.start, {f.a});
    f.rule(P, {Q, f.a});
    f.rule(Q, {P, f.b});
    const Grammar o = optimize(f.g);
    EXPECT_TRUE(o.symbol_by_name("P").has_value());
    EXPECT_TRUE(o.symbol_by_name("Q").has_value());
  }
  {
    // zero_or_more_x is expected to be shortened to z__x, while one_or_more_y keeps its name
    // because its shortened form o__y already exists.
    Fixture f;  // shortening, and a shortened name that is already taken
    const SymIdx Z = f.sym("zero_or_more_x"), O = f.sym("one_or_more_y"), taken = f.sym("o__y");
    f.rule(f.start, {Z, Z, O, O, taken, taken});
    f.rule(Z, {f.a});
    f.rule(Z, {});
    f.rule(O, {f.b});
    f.rule(O, {f.a});
    f.rule(taken, {f.b});
    f.rule(taken, {f.b, f.b});
    const Grammar o = optimize(f.g);
    EXPECT_TRUE(o.symbol_by_name("z__x").has_value());
    EXPECT_TRUE(o.symbol_by_name("one_or_more_y").has_value());
    EXPECT_TRUE(o.symbol_by_name("o__y").has_value());
  }
}

TEST(Compile, Layout) {
  Fixture f;
  const SymIdx X = f.sym("X"), Y = f.sym("Y"), W = f.sym("W");
  f.rule(f.start, {f.a, f.b});
  f.rule(f.start, {X, Y});
  f.rule(X, {});
  f.rule(Y, {X});
  f.rule(W, {f.a});
  auto cg = compile(f.g, f.spec, EarleyLimits{});
  ASSERT_TRUE(cg.has_value());
  EXPECT_EQ(cg->symbols[0].name, "NULL");
  EXPECT_TRUE(cg->symbols[0].is_terminal);
  EXPECT_EQ(cg->symbols[1].name, "a");
  EXPECT_EQ(cg->symbols[2].name, "b");
  EXPECT_EQ(cg->start_symbol, 3);
  // The test requires this layout: each rule index points at its first right-hand symbol and each
  // rule ends with a 0 (the NULL symbol), so start -> a b sits at 1..3 and start -> X Y at 4..6,
  // with slots 0 and 7 also 0. The array is cut into blocks of four, and block_lhs gives the
  // left-hand side for each block.
  const std::vector<CSymIdx> head(cg->rules.begin(), cg->rules.begin() + 8);
  EXPECT_EQ(head, (std::vector<CSymIdx>{0, 1, 2, 0, 4, 5, 0, 0}));
  EXPECT_EQ(cg->symbols[3].rules, (std::vector<RuleIdx>{1, 4}));
  EXPECT_EQ(cg->block_lhs[0], 3);
  EXPECT_EQ(cg->block_lhs[1], 3);
  EXPECT_EQ(cg->lhs_of(5), 3);
  EXPECT_TRUE(cg->symbols[4].is_nullable);  // X: an empty rule
  EXPECT_TRUE(cg->symbols[5].is_nullable);  // Y: through the fixpoint
  EXPECT_TRUE(cg->symbols[3].is_nullable);
  // W has only the rule W -> a, so it is not nullable.
  EXPECT_FALSE(cg->symbols[6].is_nullable);
  // Index 5 lies inside the rule starting at 4, so rule_rhs returns that rule's symbols {X, Y}
  // with offset 1 from its start.
  const auto r = cg->rule_rhs(5);
  EXPECT_EQ(r.symbols, (std::vector<CSymIdx>{4, 5}));
  EXPECT_EQ(r.offset, 1u);
  EXPECT_EQ(cg->rules.size() % 4, 0u);
  EXPECT_EQ(cg->block_lhs.size(), cg->rules.size() / 4);
}

TEST(Compile, ConditionalNullability) {
  using K = ParamCond::Kind;
  // Start uses the parametric P with constant argument 3; P's empty rule applies only under cond,
  // so P is nullable only for parameter values where cond holds.
  auto build = [](std::uint64_t fuel, const ParamCond& cond) {
    Fixture f;
    SymbolProps param;
    param.parametric = true;
    const SymIdx P = f.sym("P", param);
    EXPECT_TRUE(f.g.add_rule(f.start, {{P, ParamExpr::constant(3)}}, ParamCond::always()).has_value());
    EXPECT_TRUE(f.g.add_rule(P, {}, cond).has_value());
    EXPECT_TRUE(f.g.add_rule(P, {{f.a, ParamExpr::null()}}, ParamCond::always()).has_value());
    EarleyLimits limits;
    limits.initial_lexer_fuel = fuel;
    return compile(f.g, f.spec, limits);
  };
  const ParamCond lt = ParamCond::compare(K::LT, ParamRef{0, 8}, 5);
  auto cg = build(1000000, ParamCond::or_(lt, ParamCond::compare(K::EQ, ParamRef{0, 8}, 9)));
  ASSERT_TRUE(cg.has_value());
  const CSymbol& p = cg->symbols[4];
  EXPECT_FALSE(p.is_nullable);
  // Two entries for an or_ of two comparisons, one per side; P counts as nullable at a value when
  // any entry holds there.
  ASSERT_EQ(p.cond_nullable.size(), 2u);
  auto nullable_at = [&](ParamValue v) {
    for (const auto& c : p.cond_nullable)
      if (c.eval(v)) return true;
    return false;
  };
  // 3 passes the LT 5 side, 9 the EQ 9 side, and 7 neither.
  EXPECT_TRUE(nullable_at(3));
  EXPECT_TRUE(nullable_at(9));
  EXPECT_FALSE(nullable_at(7));
  auto none = build(1000000, ParamCond::not_(ParamCond::always()));
  ASSERT_TRUE(none.has_value());
  // A condition that never holds leaves no entries at all.
  EXPECT_TRUE(none->symbols[4].cond_nullable.empty());
  // With zero fuel, compiling the parametric P's condition must fail with the fuel error instead
  // of producing a grammar.
  auto starved = build(0, lt);
  ASSERT_FALSE(starved.has_value());
  EXPECT_EQ(starved.error().display(), "DNF too large, fuel exhausted");
  // Without parametric symbols the fuel is never consulted.
  Fixture plain;
  plain.rule(plain.start, {});
  EarleyLimits zero;
  zero.initial_lexer_fuel = 0;
  EXPECT_TRUE(compile(plain.g, plain.spec, zero).has_value());
}

TEST(LinkNestedGrammars, LinksAndTemperatures) {
  Fixture f;
  const SymIdx sub_start = f.sym("sub_start");
  const SymIdx gg = f.sym("gg"), gg2 = f.sym("gg");
  // Both symbols named gg refer to grammar "sub" with the same temperature 0.5, so linking
  // succeeds; gg's rule must lead to sub_start and terminal a must take temperature 0.5.
  ASSERT_TRUE(f.g.set_nested_grammar(gg, NestedGrammarOptions{GrammarRef{"sub"}, 0.5f}).has_value());
  ASSERT_TRUE(f.g.set_nested_grammar(gg2, NestedGrammarOptions{GrammarRef{"sub"}, 0.5f}).has_value());
  std::map<std::string, std::pair<SymIdx, LexemeClass>> starts{{"sub", {sub_start, 0}}};
  ASSERT_TRUE(link_nested_grammars(f.g, f.spec, starts).has_value());
  EXPECT_EQ(f.g.symbol(gg).rules[0].rhs[0].first, sub_start);
  EXPECT_EQ(f.g.symbol(f.a).props.temperature, 0.5f);

  Fixture h;
  const SymIdx x = h.sym("gg"), y = h.sym("gg");
  ASSERT_TRUE(h.g.set_nested_grammar(x, NestedGrammarOptions{GrammarRef{"sub"}, 0.5f}).has_value());
  // The same grammar is requested with 0.5 and with no temperature, which the message shows as 0;
  // the failed link must leave both symbols without rules.
  ASSERT_TRUE(h.g.set_nested_grammar(y, NestedGrammarOptions{GrammarRef{"sub"}, std::nullopt}).has_value());
  auto mismatch = link_nested_grammars(h.g, h.spec, starts);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().display(), "temperature mismatch for nested grammar Name(\"sub\"): 0.5 vs 0");
  EXPECT_TRUE(h.g.symbol(x).rules.empty());  // nothing changed
  Fixture u;
  const SymIdx z = u.sym("gg");
  ASSERT_TRUE(u.g.set_nested_grammar(z, NestedGrammarOptions{GrammarRef{"nope"}, std::nullopt}).has_value());
  // A grammar name missing from starts is reported by name.
  EXPECT_EQ(link_nested_grammars(u.g, u.spec, starts).error().display(), "unknown grammar @nope");
}

}  // namespace
