// The grammar between the front ends and the compiled grammar: named symbols, each a terminal
// bound to a lexeme, a link to another grammar of the request, or a non-terminal with rules.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quadrel/error.hpp"
#include "quadrel/lexerspec.hpp"
#include "quadrel/param.hpp"

namespace quadrel {

using SymIdx = std::uint32_t;

struct SymbolProps {
  std::optional<std::string> capture_name;
  std::optional<std::string> stop_capture_name;
  // The default UNLIMITED_TOKENS is the largest std::size_t and stands for "no token limit", the
  // same sentinel LexemeInfo uses.
  std::size_t max_tokens = UNLIMITED_TOKENS;
  float temperature = 0.0f;
  bool is_grammar_start = false;
  bool parametric = false;
  // A LexemeClass is one byte, so this names one of at most 256 lexeme classes.
  LexemeClass grammar_class = 0;

  std::string text() const;
  // The defaulted comparison compares every field, so two symbols have equal properties only when
  // all of them match, capture names and temperature included.
  bool operator==(const SymbolProps&) const = default;
};

// A grammar of the request, by name.
struct GrammarRef {
  std::string name;
  std::string display() const { return "@" + name; }
  bool operator==(const GrammarRef&) const = default;
};

struct NestedGrammarOptions {
  GrammarRef grammar;
  // nullopt means no temperature was given for the nested grammar, which is not the same as an
  // explicit 0.0.
  std::optional<float> temperature;
  bool operator==(const NestedGrammarOptions&) const = default;
};

// The builder's node attributes (the label is not a grammar property).
struct NodeAttributes {
  // Every attribute is optional, so an empty field means the node did not set it.
  std::optional<std::size_t> max_tokens;
  std::optional<std::string> label;
  std::optional<std::string> capture_name;
};

struct GrammarRule {
  SymIdx lhs = 0;
  // Each right-hand element pairs a symbol with the ParamExpr that computes that child's parameter
  // from the parent's value; ParamExpr::null() is the default kind.
  std::vector<std::pair<SymIdx, ParamExpr>> rhs;
  // A default-constructed ParamCond is a single True node, so a rule added without a condition
  // always applies.
  ParamCond condition;
};

struct Symbol {
  std::string name;
  SymIdx idx = 0;
  std::vector<GrammarRule> rules;
  std::optional<NestedGrammarOptions> nested_grammar;
  SymbolProps props;
  // Set only for a symbol bound to a lexeme of the grammar's LexerSpec; nullopt otherwise.
  std::optional<LexemeIdx> lexeme;
};

struct GrammarStats {
  std::size_t terminals = 0, nonterminals = 0, rules = 0, size = 0;
  std::string text() const;
};

class Grammar {
 public:
  explicit Grammar(std::optional<std::string> name = std::nullopt) : name_(std::move(name)) {}

  std::string fresh_name(const std::string& base);
  SymIdx fresh_symbol(const std::string& name, const SymbolProps& props);
  Result<void> check_empty_symbol(SymIdx s) const;
  Result<void> add_rule(SymIdx lhs, std::vector<std::pair<SymIdx, ParamExpr>> rhs, ParamCond condition);
  Result<void> add_plain_rule(SymIdx lhs, const std::vector<SymIdx>& rhs);
  Result<void> make_terminal(SymIdx s, LexemeIdx lexeme, const LexerSpec& spec);
  void apply_attributes(SymIdx s, const NodeAttributes& attrs);
  void rename_symbol(SymIdx s, const std::string& name);
  Result<void> set_nested_grammar(SymIdx s, NestedGrammarOptions options);
  Result<void> link_nested_grammar(SymIdx s, SymIdx target);
  SymIdx copy_symbol(const Grammar& other, SymIdx s);
  GrammarStats stats() const;

  // "{:15} ⇦ {}{}  {}": one line of the grammar dump (`name` empty for a symbol's later rules).
  std::string rule_line(const GrammarRule& rule, bool with_name) const;
  std::string rhs_element_text(SymIdx s, const ParamExpr& e) const;

  // symbol() and props() index symbols_ with no bounds check, so `s` must be below
  // symbols().size(). They return references into a std::vector, and any growth of symbols_ can
  // invalidate them, so keep the SymIdx rather than the reference across calls that add symbols.
  const std::vector<Symbol>& symbols() const { return symbols_; }
  const Symbol& symbol(SymIdx s) const { return symbols_[s]; }
  SymbolProps& props(SymIdx s) { return symbols_[s].props; }
  std::optional<SymIdx> symbol_by_name(const std::string& name) const;
  const std::optional<std::string>& name() const { return name_; }
  bool has_parametric() const { return has_parametric_; }

 private:
  // Every error raised here has the Grammar kind.
  QuadrelError error(std::string text) const { return QuadrelError(QuadrelError::Kind::Grammar, std::move(text)); }
  Result<void> make_parametric(SymIdx s);

  std::vector<Symbol> symbols_;
  // Maps each symbol name to its index in symbols_, the lookup behind symbol_by_name().
  std::unordered_map<std::string, SymIdx> symbol_by_name_;
  std::unordered_map<std::string, std::size_t> name_counters_;
  std::optional<std::string> name_;
  bool has_parametric_ = false;
};

}  // namespace quadrel
