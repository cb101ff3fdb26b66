/*
 * Builds one grammar and its lexer specification together. Front ends call begin_grammar, then
 * combine NodeHandles with the sequence, choice, repetition and lexeme helpers, each of which
 * makes fresh symbols in grammar_ and adds rules to it or lexemes to spec_. Each handle is stamped
 * with the index of the grammar it was made in, and check_handle turns away handles from another
 * grammar or with a symbol out of range. Literals and exact or bounded repetitions are cached per
 * grammar, so identical requests reuse one symbol, and begin_grammar clears these caches.
 * Parameter expressions are interned into ids kept in handles, and warnings are counted by their
 * text.
 */
#include "grammar_builder.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"

namespace quadrel {

namespace {

// Shorthands for the two error kinds the builder raises itself: Internal when a caller breaks a
// builder rule, Grammar for faults in the user's grammar.
QuadrelError internal(std::string text) { return QuadrelError(QuadrelError::Kind::Internal, std::move(text)); }
QuadrelError grammar_error(std::string text) { return QuadrelError(QuadrelError::Kind::Grammar, std::move(text)); }
// Token id put in a range when no tokenizer is present, so the range lexeme still has a range to
// hold.
constexpr std::uint32_t NO_ID = 0xFFFFFFFFu;

// True when max_tokens, label and capture_name are all unset; only then may sequence hand back a
// lone part instead of making a symbol to carry the attributes.
bool default_attrs(const NodeAttributes& a) { return !a.max_tokens && !a.label && !a.capture_name; }

}  // namespace

GrammarBuilder::GrammarBuilder(std::optional<lattix::TokEnvHandle> tok_env, EarleyLimits limits)
    : limits_(limits), tok_env_(std::move(tok_env)) {
  // The self reference is interned once here, so every parametric symbol made by new_symbol_node
  // carries this same param id.
  self_param_ = intern(ParamExpr::self_ref());
}

std::uint32_t GrammarBuilder::intern(const ParamExpr& e) { return params_.insert(e); }

Result<void> GrammarBuilder::check_limits() const {
  // Both bounds come from the EarleyLimits given to the constructor. begin_grammar does not reset
  // grammar_, so the symbol count includes the symbols of every grammar built so far.
  if (spec_.exprset().cost() > limits_.initial_lexer_fuel)
    return std::unexpected(QuadrelError(QuadrelError::Kind::Limit,
        fmt::format("initial lexer configuration (grammar) too big (limit for this grammar: {})", limits_.initial_lexer_fuel)));
  if (grammar_.symbols().size() > limits_.grammar_size_limit)
    return std::unexpected(QuadrelError(QuadrelError::Kind::Limit,
        fmt::format("grammar size (number of symbols) too big (limit for this grammar: {})", limits_.grammar_size_limit)));
  return {};
}

Result<void> GrammarBuilder::check_handle(NodeHandle h) const {
  // A handle is valid only in the grammar that was current when it was made, so after a later
  // begin_grammar the old handles fail here with an Internal error.
  if (h.grammar_id != curr_grammar_idx_ || h.symbol >= grammar_.symbols().size())
    return std::unexpected(internal("assertion failed: e.grammar_id == self.curr_grammar_idx"));
  return {};
}

bool GrammarBuilder::depends_on_param(NodeHandle h) const {
  // Null and Const expressions do not refer to an enclosing parameter, so only the other kinds,
  // such as the self reference, force the parent symbol to be parametric.
  if (h.param_id == 0) return false;
  const auto k = param_expr(h.param_id).kind;
  return k != ParamExpr::Kind::Null && k != ParamExpr::Kind::Const;
}

bool GrammarBuilder::needs_param(const std::vector<NodeHandle>& nodes) const {
  return std::any_of(nodes.begin(), nodes.end(), [&](NodeHandle h) { return depends_on_param(h); });
}

// Checks each handle in order and pairs its symbol with the parameter expression to pass, using
// Null for handles without one; the first bad handle ends the call with its error.
Result<std::vector<std::pair<SymIdx, ParamExpr>>> GrammarBuilder::nodes_to_symbols(const std::vector<NodeHandle>& nodes) const {
  std::vector<std::pair<SymIdx, ParamExpr>> out;
  for (NodeHandle h : nodes) {
    VANTRO_TRY(check_handle(h));
    out.emplace_back(h.symbol, h.param_id ? param_expr(h.param_id) : ParamExpr::null());
  }
  return out;
}

// A plain, non-parametric symbol in the current lexeme class.
SymIdx GrammarBuilder::add_symbol(const std::string& name) {
  SymbolProps props;
  props.grammar_class = lexeme_class_;
  return grammar_.fresh_symbol(name, props);
}

// Opens a new grammar. It checks the limits, makes a lexeme class with the given skip regex,
// clears the caches and increments the grammar index. It returns a fresh start symbol, which
// start_node also exposes from then on.
Result<SymIdx> GrammarBuilder::begin_grammar(const QuadrelOptions& options, const vexil::RegexAst& skip) {
  VANTRO_TRY(check_limits());
  VANTRO_TRY_ASSIGN(lexeme_class_, spec_.new_lexeme_class(skip));
  // The cached handles carry the previous grammar index and would fail check_handle later, so all
  // three caches are emptied before the index changes.
  literal_cache_.clear();
  exact_cache_.clear();
  at_most_cache_.clear();
  ++curr_grammar_idx_;
  vexil::ParserConfig cfg = spec_.regex_builder().parser_config();
  // The regex parser runs in UTF-8 and Unicode mode unless invalid UTF-8 is allowed, and this
  // setting applies to every regex built afterwards.
  cfg.utf8 = !options.allow_invalid_utf8;
  cfg.unicode = !options.allow_invalid_utf8;
  spec_.regex_builder().set_parser_config(cfg);
  // These flags are only ever switched on here, so once one grammar sets them they stay set for
  // the grammars built after it.
  if (options.no_forcing) spec_.no_forcing = true;
  if (options.allow_initial_skip) spec_.allow_initial_skip = true;
  SymbolProps props;
  props.grammar_class = lexeme_class_;
  props.is_grammar_start = true;
  const SymIdx start = grammar_.fresh_symbol("start", props);
  start_ = handle(start);
  return start;
}

NodeHandle GrammarBuilder::new_symbol_node(const std::string& name, bool parametric) {
  SymbolProps props;
  props.grammar_class = lexeme_class_;
  props.parametric = parametric;
  const SymIdx s = grammar_.fresh_symbol(name, props);
  // A parametric symbol's handle carries the self-reference param, so rules that use the parameter
  // can be hung on it; otherwise the param is 0.
  return handle(s, parametric ? self_param_ : 0);
}

// A symbol with no rules yet, which set_placeholder fills later; this lets a reference be handed
// out before its definition is built, as recursion needs.
NodeHandle GrammarBuilder::placeholder(const std::string& name) { return handle(add_symbol(name)); }

Result<void> GrammarBuilder::set_placeholder(NodeHandle ph, NodeHandle node) {
  VANTRO_TRY(check_handle(ph));
  VANTRO_TRY(check_handle(node));
  // A placeholder the grammar no longer reports as empty is refused, so each placeholder can be
  // set only once.
  if (!grammar_.check_empty_symbol(ph.symbol)) return std::unexpected(internal("placeholder already set"));
  return add_rule(ph, {node});
}

Result<void> GrammarBuilder::add_rule(NodeHandle lhs, const std::vector<NodeHandle>& rhs) {
  VANTRO_TRY(check_handle(lhs));
  VANTRO_TRY_ASSIGN(auto syms, nodes_to_symbols(rhs));
  // A rule whose right side needs the parameter may only hang on a parametric left side; the rule
  // itself is added without a condition.
  if (needs_param(rhs) && !lhs.is_parametric())
    return std::unexpected(internal("assertion failed: !needs_param || node.is_parametric()"));
  return grammar_.add_rule(lhs.symbol, std::move(syms), ParamCond::always());
}

// Returns a copy of the node with the interned parameter as param_id and the same symbol. A
// parameter given to a non-parametric rule, or left out for a parametric one, is a grammar error
// that names the rule.
Result<NodeHandle> GrammarBuilder::apply_parameter(NodeHandle node, std::optional<ParamExpr> parameter) {
  VANTRO_TRY(check_handle(node));
  const std::string& name = grammar_.symbol(node.symbol).name;
  if (!parameter) {
    if (node.is_parametric()) return std::unexpected(grammar_error(fmt::format("rule '{}' is parametric, but no parameter provided", name)));
    return node;
  }
  if (!node.is_parametric()) return std::unexpected(grammar_error(fmt::format("rule '{}' is not parametric, but parameter provided", name)));
  node.param_id = intern(*parameter);
  return node;
}

// Drops the shared empty node from the parts, so {a, empty, b} gives a symbol with the rule (a b)
// and an all-empty list returns the empty node itself. One remaining part with default attributes
// is returned as is. The exception is a part with a Null or Const binding, which still gets its
// own symbol so that the binding is kept in a rule.
Result<NodeHandle> GrammarBuilder::sequence(const std::vector<NodeHandle>& nodes, const NodeAttributes& attrs) {
  // Every handle is checked before anything is added to the grammar.
  VANTRO_TRY(nodes_to_symbols(nodes));
  VANTRO_TRY_ASSIGN(NodeHandle E, empty_node());
  std::vector<NodeHandle> rest;
  for (NodeHandle h : nodes)
    if (h.symbol != E.symbol) rest.push_back(h);
  if (rest.empty()) return E;
  const bool needs = needs_param(rest);
  if (rest.size() == 1 && default_attrs(attrs) && (needs || rest[0].param_id == 0)) return rest[0];
  const NodeHandle s = new_symbol_node("", needs);
  grammar_.apply_attributes(s.symbol, attrs);
  VANTRO_TRY(add_rule(s, rest));
  return s;
}

// Makes one symbol with one rule per alternative, guarded by the matching condition, or with no
// condition when none are given. An empty-node alternative becomes a rule with an empty right
// side. A single alternative without conditions is returned as is, and the symbol is parametric if
// any alternative needs the parameter or conditions are present.
Result<NodeHandle> GrammarBuilder::choice(const std::vector<NodeHandle>& alts, const std::vector<ParamCond>& conds) {
  if (!conds.empty() && conds.size() != alts.size())
    return std::unexpected(internal("assertion failed: conds.is_empty() || ch.len() == conds.len()"));
  VANTRO_TRY(nodes_to_symbols(alts));
  if (alts.size() == 1 && conds.empty()) return alts[0];
  VANTRO_TRY_ASSIGN(NodeHandle E, empty_node());
  const NodeHandle s = new_symbol_node("", needs_param(alts) || !conds.empty());
  for (std::size_t i = 0; i < alts.size(); ++i) {
    std::vector<std::pair<SymIdx, ParamExpr>> rhs;
    if (alts[i].symbol != E.symbol) {
      VANTRO_TRY_ASSIGN(rhs, nodes_to_symbols({alts[i]}));
    }
    if (depends_on_param(alts[i]) && !s.is_parametric())
      return std::unexpected(internal("assertion failed: !needs_param || node.is_parametric()"));
    VANTRO_TRY(grammar_.add_rule(s.symbol, std::move(rhs), conds.empty() ? ParamCond::always() : conds[i]));
  }
  return s;
}

// A symbol with the rules (empty) and (node), or (empty) and (itself, node).
Result<NodeHandle> GrammarBuilder::two_rule_symbol(const std::string& name, NodeHandle node, bool recursive) {
  VANTRO_TRY(check_handle(node));
  // The symbol is parametric exactly when the node needs the parameter, which lets both rules
  // below pass add_rule's check.
  const NodeHandle s = new_symbol_node(name, depends_on_param(node));
  VANTRO_TRY(add_rule(s, {}));
  if (recursive) {
    // Left-recursive, so star derives nothing, node, node node, and so on.
    VANTRO_TRY(add_rule(s, {s, node}));
  } else {
    VANTRO_TRY(add_rule(s, {node}));
  }
  return s;
}

Result<NodeHandle> GrammarBuilder::optional(NodeHandle node) { return two_rule_symbol("", node, false); }
Result<NodeHandle> GrammarBuilder::star(NodeHandle node) { return two_rule_symbol("star", node, true); }

// One or more: the rules (node) and (plus node), with no empty rule.
Result<NodeHandle> GrammarBuilder::plus(NodeHandle node) {
  VANTRO_TRY(check_handle(node));
  const NodeHandle s = new_symbol_node("plus", depends_on_param(node));
  VANTRO_TRY(add_rule(s, {node}));
  VANTRO_TRY(add_rule(s, {s, node}));
  return s;
}

// Splits a range into an exact part and an at-most part, so repeat(x, 2, 5) is repeat_exact(x, 2)
// followed by repeat_at_most(x, 3). Without a max, the exact part is followed by star(x). min
// greater than max is an Internal error.
Result<NodeHandle> GrammarBuilder::repeat(NodeHandle node, std::size_t min, std::optional<std::size_t> max) {
  VANTRO_TRY(check_handle(node));
  if (max) {
    if (min > *max) return std::unexpected(internal("assertion failed: min <= max"));
    if (min == *max) return repeat_exact(node, min);
    if (min == 0) return repeat_at_most(node, *max);
    VANTRO_TRY_ASSIGN(NodeHandle a, repeat_exact(node, min));
    VANTRO_TRY_ASSIGN(NodeHandle b, repeat_at_most(node, *max - min));
    return sequence({a, b});
  }
  VANTRO_TRY_ASSIGN(NodeHandle st, star(node));
  if (min == 0) return st;
  VANTRO_TRY_ASSIGN(NodeHandle a, repeat_exact(node, min));
  return sequence({a, st});
}

// Counts up to 8 give a flat sequence of copies. Larger counts wrap four copies in one group
// symbol, repeat the group n/4 times and put the n%4 leftover copies in front. For n = 10 that is
// x x followed by exact(xxxx, 2), so the number of levels grows with log4 n. Results are cached
// per (node, n).
Result<NodeHandle> GrammarBuilder::repeat_exact(NodeHandle node, std::size_t n) {
  VANTRO_TRY(check_handle(node));
  if (auto it = exact_cache_.find({node, n}); it != exact_cache_.end()) return it->second;
  NodeHandle r;
  if (n <= 8) {
    VANTRO_TRY_ASSIGN(r, sequence_of_copies(node, n));
  } else {
    VANTRO_TRY_ASSIGN(NodeHandle g, sequence_of_copies(node, 4));
    VANTRO_TRY_ASSIGN(NodeHandle inner, repeat_exact(g, n / 4));
    std::vector<NodeHandle> parts(n % 4, node);
    parts.push_back(inner);
    VANTRO_TRY_ASSIGN(r, sequence(parts));
  }
  exact_cache_[{node, n}] = r;
  return r;
}

// n = 0 gives the empty node and n = 1 an optional; up to 11 it is a choice among 0..n copies.
// Above that, with q = n/4 and rem = n%4, it chooses between q groups plus at most rem copies and
// at most q-1 groups plus at most 3 copies. For n = 13 that is 12..13 or 0..11, which together
// cover 0..13.
Result<NodeHandle> GrammarBuilder::repeat_at_most(NodeHandle node, std::size_t n) {
  VANTRO_TRY(check_handle(node));
  if (auto it = at_most_cache_.find({node, n}); it != at_most_cache_.end()) return it->second;
  NodeHandle r;
  if (n == 0) {
    VANTRO_TRY_ASSIGN(r, empty_node());
  } else if (n == 1) {
    VANTRO_TRY_ASSIGN(r, two_rule_symbol("", node, false));
  } else if (n <= 11) {
    std::vector<NodeHandle> alts;
    for (std::size_t i = 0; i <= n; ++i) {
      VANTRO_TRY_ASSIGN(NodeHandle c, sequence_of_copies(node, i));
      alts.push_back(c);
    }
    VANTRO_TRY_ASSIGN(r, choice(alts));
  } else {
    const std::size_t q = n / 4, rem = n % 4;
    VANTRO_TRY_ASSIGN(NodeHandle g, sequence_of_copies(node, 4));
    VANTRO_TRY_ASSIGN(NodeHandle b1, repeat_at_most(g, q - 1));
    VANTRO_TRY_ASSIGN(NodeHandle b2, repeat_at_most(node, 3));
    VANTRO_TRY_ASSIGN(NodeHandle b, sequence({b1, b2}));
    VANTRO_TRY_ASSIGN(NodeHandle a1, repeat_exact(g, q));
    VANTRO_TRY_ASSIGN(NodeHandle a2, repeat_at_most(node, rem));
    VANTRO_TRY_ASSIGN(NodeHandle a, sequence({a1, a2}));
    VANTRO_TRY_ASSIGN(r, choice({a, b}));
  }
  at_most_cache_[{node, n}] = r;
  return r;
}

Result<NodeHandle> GrammarBuilder::sequence_of_copies(NodeHandle node, std::size_t n) {
  // Zero copies give the empty node, so sequence is never asked to build an empty list here.
  if (n == 0) return empty_node();
  return sequence(std::vector<NodeHandle>(n, node));
}

// A symbol that runs a nested grammar. The lexer spec also records whether any max_tokens or
// temperature is used.
Result<NodeHandle> GrammarBuilder::subgrammar(NestedGrammarOptions options, const NodeAttributes& attrs) {
  if (attrs.max_tokens) spec_.has_max_tokens = true;
  if (options.temperature) spec_.has_temperature = true;
  const NodeHandle s = handle(add_symbol("gg"));
  grammar_.apply_attributes(s.symbol, attrs);
  VANTRO_TRY(grammar_.set_nested_grammar(s.symbol, std::move(options)));
  return s;
}

// Binds a fresh symbol, named after the lexeme, as the terminal for that lexeme; an index outside
// the spec is an Internal error.
Result<NodeHandle> GrammarBuilder::lexeme_symbol(LexemeIdx lexeme) {
  if (lexeme >= spec_.lexemes().size()) return std::unexpected(internal("lexeme index outside the lexer specification"));
  const SymIdx s = add_symbol(spec_.lexeme(lexeme).name);
  if (!grammar_.make_terminal(s, lexeme, spec_)) return std::unexpected(internal("a fresh symbol could not be bound to a lexeme"));
  return handle(s);
}

// Cached by text per grammar, so a repeated keyword shares one lexeme and symbol. Empty text
// becomes a symbol with one empty rule instead of a lexeme. empty_node is this symbol, and
// sequence and choice recognise it by its symbol.
Result<NodeHandle> GrammarBuilder::literal(const std::string& text) {
  if (auto it = literal_cache_.find(text); it != literal_cache_.end()) return it->second;
  NodeHandle r;
  if (text.empty()) {
    r = handle(add_symbol("empty"));
    VANTRO_TRY(grammar_.add_plain_rule(r.symbol, {}));
  } else {
    // The name comes from at most the first 20 bytes, decoded and re-encoded one character at a
    // time, with "..." added when the text is longer, so a 30-byte literal shows its first 20
    // bytes followed by the dots.
    const std::string_view head = std::string_view(text).substr(0, 20);
    std::string name;
    for (std::size_t i = 0; i < head.size();) vantro::utf8::append(name, vantro::utf8::next(head, i));
    if (text.size() > 20) name += "...";
    VANTRO_TRY_ASSIGN(LexemeIdx l, spec_.add_lexeme(name, vexil::RegexAst::literal(text), false, std::nullopt, UNLIMITED_TOKENS));
    VANTRO_TRY_ASSIGN(r, lexeme_symbol(l));
  }
  literal_cache_[text] = r;
  return r;
}

// Makes a lexeme from an expression already built, named by the capture name (empty if none), with
// max_tokens as its token limit. The attributes and the optional temperature are then put on its
// symbol.
Result<NodeHandle> GrammarBuilder::lexeme_from_expr(vexil::ExprRef e, std::optional<float> temperature, const NodeAttributes& attrs) {
  VANTRO_TRY_ASSIGN(LexemeIdx l, spec_.add_lexeme(attrs.capture_name.value_or(""), vexil::RegexAst::expr_ref(e), false,
                                                  std::nullopt, attrs.max_tokens.value_or(UNLIMITED_TOKENS)));
  VANTRO_TRY_ASSIGN(NodeHandle h, lexeme_symbol(l));
  grammar_.apply_attributes(h.symbol, attrs);
  if (temperature) grammar_.props(h.symbol).temperature = *temperature;
  return h;
}

Result<NodeHandle> GrammarBuilder::define_lexeme(LexemeDefinition def, const NodeAttributes& attrs) {
  VANTRO_TRY(check_limits());
  // Lazy by default exactly when a stop is given, meaning the stop is anything but the empty
  // string; an explicit lazy value overrides this.
  const bool lazy = def.lazy.value_or(def.stop.kind() != vexil::RegexAst::Kind::EmptyString);
  const SymIdx s = add_symbol(attrs.capture_name.value_or("gen"));
  // The lexeme is named with the name stored on the symbol the grammar created.
  const std::string name = grammar_.symbol(s).name;
  VANTRO_TRY_ASSIGN(LexemeIdx l, spec_.add_lexeme_with_stop(name, std::move(def.body), std::move(def.stop), lazy,
                                                            attrs.max_tokens.value_or(UNLIMITED_TOKENS), def.is_suffix));
  grammar_.apply_attributes(s, attrs);
  if (def.temperature) grammar_.props(s).temperature = *def.temperature;
  grammar_.props(s).stop_capture_name = def.stop_capture_name;
  VANTRO_TRY(grammar_.make_terminal(s, l, spec_));
  return handle(s);
}

Result<NodeHandle> GrammarBuilder::ranges_lexeme(std::string name, std::vector<TokenRange> ranges) {
  VANTRO_TRY_ASSIGN(LexemeIdx l, spec_.add_token_range_lexeme(std::move(name), std::move(ranges)));
  return lexeme_symbol(l);
}

// Ranges are inclusive. A reversed range is a grammar error, and with a tokenizer so is any end at
// or past the vocabulary size. Without a tokenizer the ranges are taken unchecked and a warning is
// counted.
Result<NodeHandle> GrammarBuilder::token_ranges(const std::vector<TokenRange>& ranges) {
  VANTRO_TRY(check_limits());
  for (auto [start, end] : ranges) {
    if (end < start) return std::unexpected(grammar_error(fmt::format("Invalid token range: {}..={}", start, end)));
    if (tok_env_ && end >= (*tok_env_)->trie().vocab_size())
      return std::unexpected(grammar_error(fmt::format("Token range end too large: {}", end)));
  }
  if (!tok_env_) add_warning("no tokenizer - can't validate <[...]>");
  return ranges_lexeme(LexerSpec::format_token_ranges(ranges), ranges);
}

// Complements the ranges within 0..=vocab_size-1 after sorting them by start. With a vocabulary of
// 100 and ranges 10..=20, 15..=30 and 50..=50, the result is 0..=9, 31..=49 and 51..=99.
Result<NodeHandle> GrammarBuilder::negated_token_ranges(std::vector<TokenRange> ranges) {
  std::vector<TokenRange> result;
  if (tok_env_) {
    const std::uint32_t n = (*tok_env_)->trie().vocab_size();
    if (ranges.empty()) return std::unexpected(grammar_error("negation of empty token ranges is not supported"));
    std::stable_sort(ranges.begin(), ranges.end(), [](const TokenRange& a, const TokenRange& b) { return a.first < b.first; });
    std::uint64_t next = 0;
    for (auto [start, end] : ranges) {
      if (end >= n) return std::unexpected(grammar_error(fmt::format("Token range end too large: {}", end)));
      if (end < start) return std::unexpected(grammar_error(fmt::format("Invalid token range: {}..={}", start, end)));
      // A range lying entirely below next is already covered and changes nothing; an overlapping
      // range only moves next forward.
      if (end >= next) {
        if (next < start) result.emplace_back(static_cast<std::uint32_t>(next), start - 1);
        // next is 64-bit, so end + 1 cannot wrap.
        next = std::uint64_t{end} + 1;
      }
    }
    // The n > 0 test keeps n - 1 from wrapping.
    if (n > 0 && next <= n - 1) result.emplace_back(static_cast<std::uint32_t>(next), n - 1);
  } else {
    add_warning("no tokenizer - can't validate <[^...]>");
    // Without a tokenizer no complement can be computed, so the lexeme gets the NO_ID range and a
    // warning is counted.
    result.emplace_back(NO_ID, NO_ID);
  }
  std::string name = LexerSpec::format_token_ranges(result);
  return ranges_lexeme(std::move(name), std::move(result));
}

// With a tokenizer the name must be a known special token, and otherwise the error lists the
// available ones, empty if the trie reports none. Without a tokenizer the lexeme gets NO_ID and a
// warning is counted.
Result<NodeHandle> GrammarBuilder::special_token(const std::string& name) {
  VANTRO_TRY(check_limits());
  std::uint32_t id = NO_ID;
  if (tok_env_) {
    const lattix::TokenTrie& trie = (*tok_env_)->trie();
    auto found = trie.special_token_id(name);
    if (!found) {
      auto ids = trie.special_token_ids();
      std::string listed = ids ? trie.describe_tokens(*ids, false) : std::string();
      return std::unexpected(
          grammar_error(fmt::format("unknown special token: {}; following special tokens are available: {}", name, listed)));
    }
    id = *found;
  } else {
    add_warning("no tokenizer - can't validate <special_token>");
  }
  return ranges_lexeme(name, {{id, id}});
}

// Covers the whole vocabulary 0..=vocab_size-1. A tokenizer with an empty vocabulary gets the
// NO_ID range without a warning, while having no tokenizer at all adds one.
Result<NodeHandle> GrammarBuilder::any_token() {
  VANTRO_TRY(check_limits());
  TokenRange range{NO_ID, NO_ID};
  if (tok_env_ && (*tok_env_)->trie().vocab_size() > 0) {
    range = {0, (*tok_env_)->trie().vocab_size() - 1};
  } else if (!tok_env_) {
    add_warning("no tokenizer - can't validate <any_token>");
  }
  return ranges_lexeme("<[*]>", {range});
}

namespace {

// Wraps each built expression back into a tree node so that it can be combined in a new tree.
std::vector<vexil::RegexAst> refs(const std::vector<vexil::ExprRef>& items) {
  std::vector<vexil::RegexAst> out;
  for (auto e : items) out.push_back(vexil::RegexAst::expr_ref(e));
  return out;
}

}  // namespace

// Builds the tree in the lexer's regex builder and returns from the calling function, turning a
// builder error into a QuadrelError.
#define QUADREL_MK(tree)                                              \
  do {                                                                \
    auto r = spec_.regex_builder().mk(tree);                          \
    if (!r) return std::unexpected(QuadrelError(r.error()));          \
    return *r;                                                        \
  } while (0)

Result<vexil::ExprRef> GrammarBuilder::regex_and(std::vector<vexil::ExprRef> items) {
  // A single item is returned as is; unlike regex_or and regex_concat, an empty list has no
  // shortcut and goes to the builder.
  if (items.size() == 1) return items[0];
  QUADREL_MK(vexil::RegexAst::and_(refs(items)));
}

Result<vexil::ExprRef> GrammarBuilder::regex_or(std::vector<vexil::ExprRef> items) {
  // An empty alternation matches nothing.
  if (items.empty()) return vexil::ExprRef::NO_MATCH;
  if (items.size() == 1) return items[0];
  QUADREL_MK(vexil::RegexAst::or_(refs(items)));
}

Result<vexil::ExprRef> GrammarBuilder::regex_concat(std::vector<vexil::ExprRef> items) {
  // An empty concatenation matches only the empty string.
  if (items.empty()) return vexil::ExprRef::EMPTY_STRING;
  if (items.size() == 1) return items[0];
  QUADREL_MK(vexil::RegexAst::concat(refs(items)));
}

Result<vexil::ExprRef> GrammarBuilder::regex_not(vexil::ExprRef e) { QUADREL_MK(vexil::RegexAst::not_(vexil::RegexAst::expr_ref(e))); }

Result<vexil::ExprRef> GrammarBuilder::regex_repeat(vexil::ExprRef e, std::uint32_t min, std::optional<std::uint32_t> max) {
  QUADREL_MK(vexil::RegexAst::repeat(vexil::RegexAst::expr_ref(e), min, max.value_or(vexil::UNBOUNDED)));
}

Result<vexil::ExprRef> GrammarBuilder::regex_literal(const std::string& text) { QUADREL_MK(vexil::RegexAst::literal(text)); }

std::vector<std::pair<std::string, std::size_t>> GrammarBuilder::sorted_warnings() const {
  // The map already keeps the warnings ordered by text, each paired with the number of times it
  // was added.
  return {warnings_.begin(), warnings_.end()};
}

}  // namespace quadrel
