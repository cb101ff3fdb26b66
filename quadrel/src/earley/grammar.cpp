/*
 * Builds a grammar whose symbols live in one vector addressed by index, with a name-to-index map
 * that every creation and rename keeps in step. New symbols come from fresh_symbol, which makes
 * their names unique. Turning a symbol into a terminal, a nested-grammar holder or a parametric
 * symbol requires that it has no rules, grammar options or lexeme yet, so those calls must come
 * before any rule is added. Rules are checked so that parameters match the parametric flags of the
 * symbols involved. stats and rule_line only read the result, for reporting.
 */
#include "quadrel/grammar.hpp"

#include <fmt/format.h>

namespace quadrel {

// Lists only the properties that differ from their defaults, each starting with a space so the
// text can be appended after a rule; max_tokens is shown only below 10000.
std::string SymbolProps::text() const {
  std::string out;
  if (capture_name) out += " CAPTURE";
  if (stop_capture_name) out += fmt::format(" STOP-CAPTURE={}", *stop_capture_name);
  if (max_tokens < 10000) out += fmt::format(" max_tokens={}", max_tokens);
  if (temperature != 0.0f) out += fmt::format(" temp={:.2f}", temperature);
  return out;
}

std::string GrammarStats::text() const {
  return fmt::format("{} terminals; {} non-terminals with {} rules with {} symbols", terminals, nonterminals, rules, size);
}

// Looks names up only in the map, so it sees exactly the names that fresh_symbol and rename_symbol
// recorded.
std::optional<SymIdx> Grammar::symbol_by_name(const std::string& name) const {
  auto it = symbol_by_name_.find(name);
  if (it == symbol_by_name_.end()) return std::nullopt;
  return it->second;
}

// A non-empty unused base is returned as is. Otherwise it tries base#c, starting from the counter
// stored for base (2 the first time). For example, if "x" is taken and "x#2" too, the result is
// "x#3" and the stored counter becomes 4, so later calls skip numbers already tried. An empty base
// never returns itself and starts at "#2".
std::string Grammar::fresh_name(const std::string& base) {
  auto counter = name_counters_.find(base);
  std::size_t c = counter == name_counters_.end() ? 2 : counter->second;
  if (!base.empty() && !symbol_by_name_.count(base)) return base;
  std::string name;
  do {
    name = fmt::format("{}#{}", base, c);
    ++c;
  } while (symbol_by_name_.count(name));
  name_counters_[base] = c;
  return name;
}

// The new index equals the symbol's position in the vector, and the name map is updated before the
// index is returned.
SymIdx Grammar::fresh_symbol(const std::string& name, const SymbolProps& props) {
  const std::string n = fresh_name(name);
  const auto idx = static_cast<SymIdx>(symbols_.size());
  Symbol sym;
  sym.name = n;
  sym.idx = idx;
  sym.props = props;
  // Cleared here because make_parametric rejects a symbol already marked parametric; it sets the
  // flag again below and also sets the grammar-wide has_parametric_.
  sym.props.parametric = false;
  symbols_.push_back(std::move(sym));
  symbol_by_name_[n] = idx;
  if (props.parametric) (void)make_parametric(idx);  // a new symbol always qualifies
  return idx;
}

// Fails if the symbol has rules, grammar options or a lexeme, or is already parametric.
Result<void> Grammar::make_parametric(SymIdx s) {
  if (auto r = check_empty_symbol(s); !r) return r;
  if (symbols_[s].props.parametric) return std::unexpected(error(fmt::format("symbol {} is parametric", symbols_[s].name)));
  symbols_[s].props.parametric = true;
  has_parametric_ = true;
  return {};
}

Result<void> Grammar::check_empty_symbol(SymIdx s) const {
  const Symbol& sym = symbols_[s];
  if (!sym.rules.empty()) return std::unexpected(error(fmt::format("symbol {} has rules", sym.name)));
  if (sym.nested_grammar) return std::unexpected(error(fmt::format("symbol {} has grammar options", sym.name)));
  if (sym.lexeme) return std::unexpected(error(fmt::format("symbol {} has lexeme", sym.name)));
  return {};
}

// Rejects terminal left sides, and rejects a condition other than true on a non-parametric left
// side. Each right-hand element must carry a Null parameter exactly when its symbol is
// non-parametric, so a parametric symbol with Null fails, and so does a non-parametric one with
// any parameter.
Result<void> Grammar::add_rule(SymIdx lhs, std::vector<std::pair<SymIdx, ParamExpr>> rhs, ParamCond condition) {
  const Symbol& l = symbols_[lhs];
  if (l.lexeme) return std::unexpected(error(fmt::format("terminal symbol {}", l.name)));
  if (!condition.is_true() && !l.props.parametric)
    return std::unexpected(error(fmt::format("non-parametric symbol {} with condition {}", l.name, condition.text())));
  for (const auto& [s, e] : rhs) {
    const Symbol& sym = symbols_[s];
    const bool is_null = e.kind == ParamExpr::Kind::Null;
    if (is_null == sym.props.parametric)
      return std::unexpected(error(fmt::format("symbol {} : {} with parametric {} and param {}", l.name, sym.name,
                                               sym.props.parametric ? "true" : "false", e.text())));
    // Parameters other than Const are allowed only when the left side is itself parametric.
    if (!is_null && e.kind != ParamExpr::Kind::Const && !l.props.parametric)
      return std::unexpected(
          error(fmt::format("symbol {} : {} with param {} needs param but is non-parametric", l.name, sym.name, e.text())));
  }
  symbols_[lhs].rules.push_back(GrammarRule{lhs, std::move(rhs), std::move(condition)});
  return {};
}

// Skips the parameter checks of add_rule: every element gets a Null parameter and the rule keeps a
// default-constructed condition.
Result<void> Grammar::add_plain_rule(SymIdx lhs, const std::vector<SymIdx>& rhs) {
  if (symbols_[lhs].lexeme) return std::unexpected(error(fmt::format("terminal symbol {}", symbols_[lhs].name)));
  GrammarRule rule;
  rule.lhs = lhs;
  for (SymIdx s : rhs) rule.rhs.emplace_back(s, ParamExpr::null());
  symbols_[lhs].rules.push_back(std::move(rule));
  return {};
}

Result<void> Grammar::make_terminal(SymIdx s, LexemeIdx lexeme, const LexerSpec& spec) {
  if (auto r = check_empty_symbol(s); !r) return r;
  if (symbols_[s].props.parametric) return std::unexpected(error(fmt::format("symbol {} is parametric", symbols_[s].name)));
  // A lexeme that cannot match the empty string makes s a terminal directly.
  if (!spec.exprset().is_nullable(spec.lexeme(lexeme).compiled_expr)) {
    symbols_[s].lexeme = lexeme;
    return {};
  }
  // The lexer never produces an empty lexeme: s matches the lexeme or nothing.
  SymbolProps props;
  // Copies max_tokens, temperature and grammar_class to the helper terminal; the capture names are
  // not copied.
  props.max_tokens = symbols_[s].props.max_tokens;
  props.temperature = symbols_[s].props.temperature;
  props.grammar_class = symbols_[s].props.grammar_class;
  // s becomes a non-terminal with the two rules s → t and s → ε. The ignored results cannot fail,
  // because add_plain_rule only refuses a left side with a lexeme, and s was checked above to have
  // none.
  const SymIdx t = fresh_symbol(fmt::format("rx_null_{}", symbols_[s].name), props);
  symbols_[t].lexeme = lexeme;
  (void)add_plain_rule(s, {t});
  (void)add_plain_rule(s, {});
  return {};
}

// Only max_tokens and capture_name are applied; attributes that are absent leave the existing
// props unchanged.
void Grammar::apply_attributes(SymIdx s, const NodeAttributes& attrs) {
  if (attrs.max_tokens) symbols_[s].props.max_tokens = *attrs.max_tokens;
  if (attrs.capture_name) symbols_[s].props.capture_name = attrs.capture_name;
}

void Grammar::rename_symbol(SymIdx s, const std::string& name) {
  if (symbols_[s].name == name) return;
  // The old name is erased first so that fresh_name can hand it back; if another symbol holds the
  // new name, a "#n" suffix is added.
  symbol_by_name_.erase(symbols_[s].name);
  const std::string n = fresh_name(name);
  symbols_[s].name = n;
  symbol_by_name_[n] = s;
}

Result<void> Grammar::set_nested_grammar(SymIdx s, NestedGrammarOptions options) {
  if (auto r = check_empty_symbol(s); !r) return r;
  if (symbols_[s].props.parametric) return std::unexpected(error(fmt::format("symbol {} is parametric", symbols_[s].name)));
  symbols_[s].nested_grammar = std::move(options);
  return {};
}

// Must follow set_nested_grammar and can succeed only once, because it adds the single rule s →
// target and then refuses any symbol that has rules.
Result<void> Grammar::link_nested_grammar(SymIdx s, SymIdx target) {
  if (!symbols_[s].nested_grammar) return std::unexpected(error(fmt::format("no grammar options for {}", symbols_[s].name)));
  if (!symbols_[s].rules.empty()) return std::unexpected(error(fmt::format("symbol {} has rules", symbols_[s].name)));
  return add_plain_rule(s, {target});
}

SymIdx Grammar::copy_symbol(const Grammar& other, SymIdx s) {
  const Symbol& src = other.symbols_[s];
  // Matching is by name only; an existing symbol of that name is returned without comparing its
  // props, lexeme or options.
  if (auto existing = symbol_by_name(src.name)) return *existing;
  // Rules are not copied. If the source is parametric, fresh_symbol marks the copy parametric
  // through make_parametric.
  const SymIdx idx = fresh_symbol(src.name, src.props);
  symbols_[idx].lexeme = src.lexeme;
  symbols_[idx].nested_grammar = src.nested_grammar;
  return idx;
}

// A terminal adds 1 to size; a non-terminal adds 2 plus the length of each rule. For example, a
// non-terminal with rules of 3 and 0 symbols adds 5.
GrammarStats Grammar::stats() const {
  GrammarStats st;
  for (const Symbol& sym : symbols_) {
    if (sym.lexeme) {
      ++st.terminals;
      ++st.size;
      continue;
    }
    ++st.nonterminals;
    st.rules += sym.rules.size();
    st.size += 2;
    for (const auto& r : sym.rules) st.size += r.rhs.size();
  }
  return st;
}

std::string Grammar::rhs_element_text(SymIdx s, const ParamExpr& e) const {
  const Symbol& sym = symbols_[s];
  // Terminals are printed by their bracketed lexeme index, not by their name.
  std::string out = sym.lexeme ? fmt::format("[{}]", *sym.lexeme) : sym.name;
  if (e.kind != ParamExpr::Kind::Null) out += "::" + e.text();
  return out;
}

std::string Grammar::rule_line(const GrammarRule& rule, bool with_name) const {
  const Symbol& lhs = symbols_[rule.lhs];
  std::string name = with_name ? lhs.name : "";
  // Parametric left sides are marked with "::_"; with with_name false the name column stays blank
  // but is still padded to 15.
  if (lhs.props.parametric && !name.empty()) name += "::_";
  std::string rhs;
  for (const auto& [s, e] : rule.rhs) {
    if (!rhs.empty()) rhs += " ";
    rhs += rhs_element_text(s, e);
  }
  // An empty right side is printed as epsilon so the line never ends bare.
  if (rule.rhs.empty()) rhs = "\u03F5";
  const std::string cond = rule.condition.is_true() ? "" : fmt::format("   %if {} ", rule.condition.text());
  return fmt::format("{:15} \u21E6 {}{}  {}", name, rhs, cond, lhs.props.text());
}

}  // namespace quadrel
