/*
 * Prepares grammars for an Earley parser in three stages. First it links nested-grammar references
 * to their start symbols and copies per-class temperatures onto lexeme symbols. Then an optimiser,
 * run twice, collapses alias chains and inlines single-use plain symbols. Finally compilation
 * builds a flat CGrammar: rule right-hand sides are stored zero-terminated in one array, padded to
 * blocks of four, and each block is tagged with its left-hand symbol. Compilation also computes
 * unconditional nullability by fixpoint and, for parametric grammars, conditional nullability as
 * DNF over interned atoms and conjunctions, charged against fuel that fails with a Limit error
 * when exhausted.
 */
#include "quadrel/cgrammar.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "earley/hashcons.hpp"
#include "vantro/base/try.hpp"

namespace quadrel {

namespace {

QuadrelError grammar_error(std::string text) { return QuadrelError(QuadrelError::Kind::Grammar, std::move(text)); }

}  // namespace

// ---- A. nested grammar links ----------------------------------------------------------------

Result<void> link_nested_grammars(Grammar& g, LexerSpec& spec,
                                  const std::map<std::string, std::pair<SymIdx, LexemeClass>>& starts) {
  // Rules are added only after the scan, so the loop reads every symbol before any of them
  // changes.
  std::vector<std::pair<SymIdx, SymIdx>> links;
  std::map<LexemeClass, float> temps;
  for (const Symbol& s : g.symbols()) {
    if (!s.nested_grammar) continue;
    LexemeClass c;
    // A symbol with a single non-empty rule takes its class from that rule's first rhs symbol and
    // needs no link; otherwise the nested grammar is looked up by name in `starts`, which gives
    // both the start symbol to link to and its class.
    if (s.rules.size() == 1 && !s.rules[0].rhs.empty()) {
      c = g.symbol(s.rules[0].rhs[0].first).props.grammar_class;
    } else {
      auto it = starts.find(s.nested_grammar->grammar.name);
      if (it == starts.end()) return std::unexpected(grammar_error(fmt::format("unknown grammar {}", s.nested_grammar->grammar.display())));
      links.emplace_back(s.idx, it->second.first);
      c = it->second.second;
    }
    // Every nested grammar of one lexeme class must declare the same temperature, and an unset one
    // counts as 0, so one reference at 0.7 and another unset fails.
    const float t = s.nested_grammar->temperature.value_or(0.0f);
    auto [it, inserted] = temps.emplace(c, t);
    if (!inserted && it->second != t)
      return std::unexpected(grammar_error(fmt::format("temperature mismatch for nested grammar Name(\"{}\"): {} vs {}",
                                                       s.nested_grammar->grammar.name, it->second, t)));
  }
  for (auto [s, start] : links) VANTRO_TRY(g.add_plain_rule(s, {start}));
  // Each lexeme symbol whose lexeme class is used by a nested grammar takes that class's
  // temperature.
  for (const Symbol& s : g.symbols()) {
    if (!s.lexeme) continue;
    auto it = temps.find(spec.lexeme(*s.lexeme).lexeme_class);
    if (it != temps.end()) g.props(s.idx).temperature = it->second;
  }
  return {};
}

// ---- B. optimisation --------------------------------------------------------------------------

namespace {

// The expression a reference inside `s`'s rule carries to pass the parameter through unchanged:
// self reference when `s` is parametric, null otherwise.
ParamExpr trivial(const Symbol& s) { return s.props.parametric ? ParamExpr::self_ref() : ParamExpr::null(); }

// Only symbols with one rule and no start, capture, token-limit or nested-grammar role can be
// merged away; index 0 is the start and is never merged.
bool is_plain(const Symbol& s) {
  return s.idx != 0 && !s.nested_grammar && s.props.max_tokens == UNLIMITED_TOKENS && !s.props.capture_name &&
         !s.props.stop_capture_name && !s.props.is_grammar_start && s.rules.size() == 1;
}

using Rhs = std::vector<std::pair<SymIdx, ParamExpr>>;

// Returns nullopt when the rebuilt grammar rejects a rule; a grammar with no symbols is returned
// as is.
std::optional<Grammar> optimize_pass(const Grammar& g) {
  const std::size_t n = g.symbols().size();
  if (n == 0) return g;
  // 1. Aliases. A parametric symbol is never an alias: a reference to it may carry an expression
  // that the representative's pass-through expression would lose.
  std::vector<SymIdx> rep(n);
  // Union-find over symbol indices: `rep` links each alias towards the symbol it stands for, and
  // `find` follows the links to the root.
  for (SymIdx i = 0; i < n; ++i) rep[i] = i;
  auto find = [&](SymIdx x) {
    while (rep[x] != x) x = rep[x];
    return x;
  };
  std::vector<bool> alias(n, false);
  for (const Symbol& s : g.symbols()) {
    if (!is_plain(s) || s.props.parametric) continue;
    const GrammarRule& r = s.rules[0];
    // An alias has exactly one unconditional rule with one rhs symbol referenced by the trivial
    // expression, as in A -> B.
    if (!r.condition.is_true() || r.rhs.size() != 1 || !(r.rhs[0].second == trivial(s))) continue;
    alias[s.idx] = true;
    const SymIdx a = find(s.idx), b = find(r.rhs[0].first);
    if (a != b) rep[a] = b;
  }
  // Path compression: afterwards rep[i] is the final representative, so a chain A -> B -> C gives
  // rep[A] = rep[B] = C.
  for (SymIdx i = 0; i < n; ++i) rep[i] = find(i);
  auto replaced_alias = [&](SymIdx s) { return alias[s] && rep[s] != s; };
  // 2. Uses.
  constexpr SymIdx NONE = 0xFFFFFFFFu;
  std::vector<SymIdx> user(n, NONE);
  for (const Symbol& x : g.symbols()) {
    if (replaced_alias(x.idx)) continue;
    for (const GrammarRule& r : x.rules)
      for (const auto& [s0, e] : r.rhs) {
        const SymIdx s = rep[s0];
        // user[s] becomes the using symbol on a first trivial use; a second use, or a non-trivial
        // expression, sets it to s itself, meaning not single-use. Uses are counted through
        // representatives, so a use of an alias counts for its target.
        user[s] = (user[s] == NONE && e == trivial(x)) ? x.idx : s;
      }
  }
  // A symbol whose only recorded use is by itself is not inlined either.
  for (SymIdx i = 0; i < n; ++i)
    if (user[i] == i) user[i] = NONE;
  // 3. Inlining candidates.
  std::map<SymIdx, Rhs> candidates;
  for (const Symbol& s : g.symbols()) {
    // Candidates are plain, unconditional, single-use symbols that are not being replaced as
    // aliases; their rhs is rewritten through representatives.
    if (!is_plain(s) || user[s.idx] == NONE || !s.rules[0].condition.is_true() || replaced_alias(s.idx)) continue;
    Rhs rhs = s.rules[0].rhs;
    for (auto& el : rhs) el.first = rep[el.first];
    candidates.emplace(s.idx, std::move(rhs));
  }
  // 4. Expansion, with an explicit stack (chains of single-use symbols may be long).
  std::map<SymIdx, Rhs> replacement;
  std::vector<SymIdx> top;
  // Expansion starts only from candidates whose user is kept; a candidate used by another
  // candidate is pulled in when its user expands. Candidates used only inside a cycle of
  // candidates never become a root and stay as ordinary symbols.
  for (const auto& [s, rhs] : candidates)
    if (!candidates.count(user[s])) top.push_back(s);
  std::map<SymIdx, Rhs> pool = candidates;
  for (SymIdx c : top) {
    Rhs out;
    std::vector<std::pair<Rhs, std::size_t>> stack;
    // Each pool entry is removed when inlined, so it is expanded at most once; A -> x B y with B
    // -> p q gives A the replacement x p q y.
    stack.emplace_back(std::move(pool[c]), 0);
    pool.erase(c);
    while (!stack.empty()) {
      auto& [v, i] = stack.back();
      if (i == v.size()) {
        stack.pop_back();
        continue;
      }
      const auto el = v[i++];
      if (auto it = pool.find(el.first); it != pool.end()) {
        Rhs inner = std::move(it->second);
        pool.erase(it);
        stack.emplace_back(std::move(inner), 0);
      } else {
        out.push_back(el);
      }
    }
    replacement.emplace(c, std::move(out));
  }
  // A replaced alias becomes a single reference to its representative, unless that representative
  // is itself being inlined.
  for (SymIdx s = 0; s < n; ++s)
    if (replaced_alias(s) && !candidates.count(rep[s])) replacement[s] = Rhs{{rep[s], trivial(g.symbol(rep[s]))}};
  // 5. Rebuild.
  Grammar out(g.name());
  const Symbol& start = g.symbol(0);
  bool empty_rule = false;
  for (const auto& r : start.rules) empty_rule = empty_rule || r.rhs.empty();
  // A lexeme, nested-grammar or nullable start is wrapped: a fresh grammar-start symbol keeping
  // the class is created first, the old start is copied next, and the rule 0 -> 1 points the
  // wrapper at it.
  if (start.lexeme || start.nested_grammar || empty_rule) {
    SymbolProps props;
    props.is_grammar_start = true;
    props.grammar_class = start.props.grammar_class;
    out.fresh_symbol("_start_repl", props);
    (void)out.copy_symbol(g, 0);
    if (!out.add_plain_rule(0, {1})) return std::nullopt;
  }
  for (const Symbol& s : g.symbols()) {
    if (replacement.count(s.idx)) continue;
    const SymIdx idx = out.copy_symbol(g, s.idx);
    for (const GrammarRule& r : s.rules) {
      Rhs rhs;
      for (const auto& [el, e] : r.rhs) {
        // A replaced symbol is spliced in: its flattened rhs elements take the place of the one
        // reference, each keeping its own expression.
        if (auto it = replacement.find(el); it != replacement.end()) {
          for (const auto& [x, xe] : it->second) rhs.emplace_back(out.copy_symbol(g, x), xe);
        } else {
          rhs.emplace_back(out.copy_symbol(g, el), e);
        }
      }
      if (!out.add_rule(idx, std::move(rhs), r.condition)) return std::nullopt;
    }
  }
  return out;
}

}  // namespace

// The second pass runs on the first pass's output, so merges that only become possible after the
// first pass are also done.
Grammar optimize(const Grammar& g) {
  // A pass that cannot rebuild a rule leaves its input as it was.
  Grammar first = optimize_pass(g).value_or(g);
  Grammar second = optimize_pass(first).value_or(first);
  for (SymIdx i = 0; i < second.symbols().size(); ++i) {
    const std::string& name = second.symbol(i).name;
    std::string shorter;
    // "zero_or_more" is 12 characters and "one_or_more" 11, so "zero_or_more_3" becomes "z__3".
    if (name.starts_with("zero_or_more")) shorter = "z_" + name.substr(12);
    if (name.starts_with("one_or_more")) shorter = "o_" + name.substr(11);
    // A shortened name that another symbol already has is not taken.
    if (!shorter.empty() && !second.symbol_by_name(shorter)) second.rename_symbol(i, shorter);
  }
  return second;
}

// ---- C. compilation ---------------------------------------------------------------------------

namespace {

using Conj = std::vector<std::uint32_t>;  // sorted atom ids
using Dnf = std::vector<std::uint32_t>;   // sorted conjunction ids

// Interns atoms and sorted atom-id lists, so a DNF is a sorted list of conjunction ids. Every
// size-proportional step charges `fuel`, and a charge larger than what is left fails with a Limit
// error.
struct DnfContext {
  std::uint64_t fuel;
  HashCons<ParamCond, ParamCondHash> atoms;
  HashCons<Conj, IdListHash> conjs;

  static QuadrelError exhausted() { return QuadrelError(QuadrelError::Kind::Limit, "DNF too large, fuel exhausted"); }
  Result<void> charge(std::uint64_t n) {
    if (fuel < n) return std::unexpected(exhausted());
    fuel -= n;
    return {};
  }
  std::uint32_t atom(const ParamCond& c) { return atoms.insert(c); }
  std::uint32_t conj(Conj c) { return conjs.insert(std::move(c)); }
  static void sort_unique(std::vector<std::uint32_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }
  // Charges the length before deduplicating; sorting makes equal DNFs compare equal.
  Result<Dnf> normalize(Dnf d) {
    VANTRO_TRY(charge(d.size()));
    sort_unique(d);
    return d;
  }
  // An empty DNF is false, so a product with it is false. Otherwise each pair of conjunctions is
  // merged into one sorted atom set, so (a | b) & c gives (a c) | (b c).
  Result<Dnf> product(const Dnf& a, const Dnf& b) {
    if (a.empty() || b.empty()) return Dnf{};
    Dnf out;
    for (std::uint32_t x : a)
      for (std::uint32_t y : b) {
        Conj c = conjs.get(x);
        c.insert(c.end(), conjs.get(y).begin(), conjs.get(y).end());
        sort_unique(c);
        VANTRO_TRY(charge(c.size()));
        out.push_back(conj(std::move(c)));
      }
    VANTRO_TRY(charge(a.size() * b.size()));
    sort_unique(out);
    return out;
  }
  // Pushes negation down to the atoms. Under `negated`, And acts as Or and Or as And, True becomes
  // the empty DNF (false), and an atom is wrapped in not_. Nesting deeper than 500 fails as
  // exhausted.
  Result<Dnf> to_dnf(const ParamCond& c, bool negated, int depth) {
    if (depth > 500) return std::unexpected(exhausted());
    switch (c.kind()) {
      case ParamCond::Kind::True:
        if (negated) return Dnf{};
        return Dnf{conj({})};
      case ParamCond::Kind::Not:
        return to_dnf(c.operand(0), !negated, depth + 1);
      case ParamCond::Kind::And:
      case ParamCond::Kind::Or: {
        VANTRO_TRY_ASSIGN(Dnf l, to_dnf(c.operand(0), negated, depth + 1));
        VANTRO_TRY_ASSIGN(Dnf r, to_dnf(c.operand(1), negated, depth + 1));
        const bool and_like = (c.kind() == ParamCond::Kind::And) != negated;
        if (and_like) return product(l, r);
        l.insert(l.end(), r.begin(), r.end());
        return normalize(std::move(l));
      }
      default: {
        const std::uint32_t a = atom(negated ? ParamCond::not_(c) : c);
        return Dnf{conj({a})};
      }
    }
  }
  // Rebuilds atoms [lo, hi) as a balanced And tree, keeping nesting logarithmic; an empty range is
  // always-true.
  ParamCond conj_cond(const Conj& c, std::size_t lo, std::size_t hi) const {
    if (hi == lo) return ParamCond::always();
    if (hi - lo == 1) return atoms.get(c[lo]);
    const std::size_t mid = lo + (hi - lo) / 2;
    return ParamCond::and_(conj_cond(c, lo, mid), conj_cond(c, mid, hi));
  }
};

}  // namespace

// Rules are stored zero-terminated and position 0 holds a 0, so the backward scan stops at the
// zero before the rule. With rules = [0, 5, 7, 0] and pos = 2, the result is symbols [5, 7] with
// offset 1.
CGrammar::RuleRhs CGrammar::rule_rhs(RuleIdx pos) const {
  RuleRhs r;
  std::size_t start = pos;
  while (start > 0 && rules[start - 1] != 0) --start;
  for (std::size_t p = start; p < rules.size() && rules[p] != 0; ++p) {
    r.symbols.push_back(rules[p]);
    r.params.push_back(rule_params[p]);
  }
  r.offset = pos - start;
  return r;
}

Result<CGrammar> compile(const Grammar& g, LexerSpec spec, const EarleyLimits& limits) {
  if (g.symbols().size() > 65524)
    return std::unexpected(QuadrelError(QuadrelError::Kind::Limit,
                                        fmt::format("grammar has {} symbols; at most 65524 can be compiled", g.symbols().size())));
  CGrammar cg;
  cg.lexer_spec = std::move(spec);
  cg.parametric = g.has_parametric();
  CSymbol null_sym;
  null_sym.name = "NULL";
  null_sym.is_terminal = true;
  cg.symbols.push_back(std::move(null_sym));
  // Position 0 is a terminator, so the first rule, like every later one, follows a 0.
  cg.rules = {0};
  cg.rule_params = {ParamExpr::null()};
  std::vector<CSymIdx> map(g.symbols().size(), 0);
  // Lexeme symbols are numbered first, right after NULL at 0, and all others after them; `map`
  // turns source indices into these.
  for (int sweep = 0; sweep < 2; ++sweep)
    for (const Symbol& s : g.symbols()) {
      if (s.lexeme.has_value() != (sweep == 0)) continue;
      CSymbol c;
      c.idx = static_cast<CSymIdx>(cg.symbols.size());
      c.name = s.name;
      c.props = s.props;
      c.lexeme = s.lexeme;
      c.nested_grammar = s.nested_grammar;
      c.is_terminal = s.lexeme.has_value();
      map[s.idx] = c.idx;
      cg.symbols.push_back(std::move(c));
    }
  if (!g.symbols().empty()) cg.start_symbol = map[0];
  for (const Symbol& s : g.symbols()) {
    if (s.lexeme) continue;
    CSymbol& c = cg.symbols[map[s.idx]];
    for (const GrammarRule& r : s.rules) {
      // Empty rules are not stored; they only make the symbol nullable, outright or under their
      // condition.
      if (r.rhs.empty()) {
        if (r.condition.is_true()) {
          c.is_nullable = true;
        } else {
          c.cond_nullable.push_back(r.condition);
        }
        continue;
      }
      if (cg.rules.size() > 0xFFFFFFF0u) return std::unexpected(QuadrelError(QuadrelError::Kind::Limit, "too many rule positions"));
      c.rules.push_back(static_cast<RuleIdx>(cg.rules.size()));
      c.rules_cond.push_back(r.condition);
      for (const auto& [el, e] : r.rhs) {
        cg.rules.push_back(map[el]);
        cg.rule_params.push_back(e);
      }
      cg.rules.push_back(0);
      cg.rule_params.push_back(ParamExpr::null());
    }
    // Pads each symbol's rules to a multiple of four positions, so every block of four has one
    // left-hand symbol, recorded in block_lhs and its flags in block_lhs_flags.
    while (cg.rules.size() % 4) {
      cg.rules.push_back(0);
      cg.rule_params.push_back(ParamExpr::null());
    }
    while (cg.block_lhs.size() < cg.rules.size() / 4) cg.block_lhs.push_back(c.idx);
  }
  for (CSymbol& c : cg.symbols) {
    c.sym_flags = (c.props.capture_name ? CAPTURE : 0) | (c.nested_grammar ? NESTED_GRAMMAR : 0) |
                  (c.props.stop_capture_name ? STOP_CAPTURE : 0) | (c.lexeme ? HAS_LEXEME : 0);
    // Unconditional nullability makes any conditions redundant.
    if (c.is_nullable) c.cond_nullable.clear();
  }
  for (CSymIdx s : cg.block_lhs) cg.block_lhs_flags.push_back(cg.symbols[s].sym_flags);
  auto rhs_of = [&](RuleIdx pos) { return cg.rule_rhs(pos).symbols; };
  // A symbol becomes nullable when an unconditional rule has only nullable rhs symbols. Marks from
  // one sweep take effect in the next, and sweeps repeat until one marks nothing.
  for (bool changed = true; changed;) {
    changed = false;
    std::vector<CSymIdx> marks;
    for (const CSymbol& c : cg.symbols) {
      if (c.is_nullable) continue;
      for (std::size_t i = 0; i < c.rules.size(); ++i) {
        if (!c.rules_cond[i].is_true()) continue;
        const auto rhs = rhs_of(c.rules[i]);
        if (std::all_of(rhs.begin(), rhs.end(), [&](CSymIdx x) { return cg.symbols[x].is_nullable; })) {
          marks.push_back(c.idx);
          break;
        }
      }
    }
    for (CSymIdx m : marks) {
      cg.symbols[m].is_nullable = true;
      cg.symbols[m].cond_nullable.clear();
      changed = true;
    }
  }
  // Without parameters, cond_nullable keeps the raw conditions of the empty rules.
  if (!cg.parametric) return cg;

  // D. Conditional nullability in disjunctive normal form, under fuel.
  DnfContext ctx{limits.initial_lexer_fuel, {}, {}};
  std::vector<Dnf> dnf(cg.symbols.size());
  for (CSymbol& c : cg.symbols) {
    Dnf all;
    for (const ParamCond& cond : c.cond_nullable) {
      VANTRO_TRY_ASSIGN(Dnf d, ctx.to_dnf(cond, false, 0));
      all.insert(all.end(), d.begin(), d.end());
    }
    VANTRO_TRY_ASSIGN(dnf[c.idx], ctx.normalize(std::move(all)));
  }
  // A rule contributes its condition's DNF times the DNF of each non-nullable rhs symbol. Rules
  // that reference their own symbol, or a symbol that cannot be nullable at all, are skipped. Sets
  // only grow, so the loop ends when none grows or fuel runs out.
  for (bool changed = true; changed;) {
    changed = false;
    for (CSymbol& c : cg.symbols) {
      if (c.is_nullable || c.rules.empty()) continue;
      for (std::size_t i = 0; i < c.rules.size(); ++i) {
        const auto rhs = rhs_of(c.rules[i]);
        bool skip = false;
        for (CSymIdx x : rhs) skip = skip || x == c.idx || (!cg.symbols[x].is_nullable && dnf[x].empty());
        if (skip) continue;
        VANTRO_TRY_ASSIGN(Dnf d, ctx.to_dnf(c.rules_cond[i], false, 0));
        for (CSymIdx x : rhs)
          if (!cg.symbols[x].is_nullable) {
            VANTRO_TRY_ASSIGN(d, ctx.product(d, dnf[x]));
          }
        // An empty product is false and adds nothing.
        if (d.empty()) continue;
        Dnf& mine = dnf[c.idx];
        const std::size_t before = mine.size();
        mine.insert(mine.end(), d.begin(), d.end());
        VANTRO_TRY(ctx.charge(mine.size()));
        DnfContext::sort_unique(mine);
        if (mine.size() > before) changed = true;
      }
    }
  }
  // Each conjunction becomes one cond_nullable entry; the entries are alternatives.
  for (CSymbol& c : cg.symbols) {
    c.cond_nullable.clear();
    for (std::uint32_t id : dnf[c.idx]) {
      const Conj& conj = ctx.conjs.get(id);
      c.cond_nullable.push_back(ctx.conj_cond(conj, 0, conj.size()));
    }
  }
  return cg;
}

}  // namespace quadrel
