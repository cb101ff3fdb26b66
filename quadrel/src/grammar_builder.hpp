// The one object through which the grammar front ends turn a request into rules and lexemes: node
// handles, interning of literals, repetitions and parameter expressions, and the size limits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lattix/tok_env.hpp"
#include "quadrel/grammar.hpp"
#include "earley/hashcons.hpp"
#include "quadrel/lexerspec.hpp"
#include "quadrel/options.hpp"

namespace quadrel {

// Refers to a symbol of one grammar, optionally with a bound parameter expression; handles compare
// field by field, so they can serve as keys of the repetition caches.
struct NodeHandle {
  // The index of the grammar the handle was made in, which check_handle compares with the current
  // one.
  std::uint64_t grammar_id = 0;
  SymIdx symbol = 0;
  std::uint32_t param_id = 0;  // 0: no parameter

  bool is_parametric() const { return param_id != 0; }
  auto operator<=>(const NodeHandle&) const = default;
};

// Input to define_lexeme: a body regex and a stop regex. With the default empty stop, lazy
// defaults to false; with any other stop it defaults to true.
struct LexemeDefinition {
  std::optional<std::string> stop_capture_name;
  vexil::RegexAst body = vexil::RegexAst::no_match();
  vexil::RegexAst stop = vexil::RegexAst::empty_string();
  std::optional<float> temperature;
  std::optional<bool> lazy;
  bool is_suffix = false;
};

// Owns the grammar, the lexer spec and the table of interned parameters, and every node-building
// call returns a handle into the current grammar.
class GrammarBuilder {
 public:
  GrammarBuilder(std::optional<lattix::TokEnvHandle> tok_env, EarleyLimits limits);

  Result<SymIdx> begin_grammar(const QuadrelOptions& options, const vexil::RegexAst& skip);

  NodeHandle new_symbol_node(const std::string& name, bool parametric);
  NodeHandle placeholder(const std::string& name);
  Result<void> set_placeholder(NodeHandle placeholder, NodeHandle node);
  Result<void> add_rule(NodeHandle lhs, const std::vector<NodeHandle>& rhs);
  Result<NodeHandle> apply_parameter(NodeHandle node, std::optional<ParamExpr> parameter);

  Result<NodeHandle> sequence(const std::vector<NodeHandle>& nodes, const NodeAttributes& attrs = {});
  Result<NodeHandle> choice(const std::vector<NodeHandle>& alternatives, const std::vector<ParamCond>& conditions = {});
  Result<NodeHandle> optional(NodeHandle node);
  Result<NodeHandle> star(NodeHandle node);
  Result<NodeHandle> plus(NodeHandle node);
  Result<NodeHandle> repeat(NodeHandle node, std::size_t min, std::optional<std::size_t> max);
  Result<NodeHandle> repeat_exact(NodeHandle node, std::size_t n);
  Result<NodeHandle> repeat_at_most(NodeHandle node, std::size_t n);
  Result<NodeHandle> sequence_of_copies(NodeHandle node, std::size_t n);
  Result<NodeHandle> subgrammar(NestedGrammarOptions options, const NodeAttributes& attrs);

  Result<NodeHandle> literal(const std::string& text);
  Result<NodeHandle> lexeme_from_expr(vexil::ExprRef e, std::optional<float> temperature, const NodeAttributes& attrs);
  Result<NodeHandle> define_lexeme(LexemeDefinition def, const NodeAttributes& attrs);
  Result<NodeHandle> token_ranges(const std::vector<TokenRange>& ranges);
  Result<NodeHandle> negated_token_ranges(std::vector<TokenRange> ranges);
  Result<NodeHandle> special_token(const std::string& name);
  Result<NodeHandle> any_token();
  Result<NodeHandle> lexeme_symbol(LexemeIdx lexeme);

  Result<vexil::ExprRef> regex_and(std::vector<vexil::ExprRef> items);
  Result<vexil::ExprRef> regex_or(std::vector<vexil::ExprRef> items);
  Result<vexil::ExprRef> regex_concat(std::vector<vexil::ExprRef> items);
  Result<vexil::ExprRef> regex_not(vexil::ExprRef e);
  Result<vexil::ExprRef> regex_repeat(vexil::ExprRef e, std::uint32_t min, std::optional<std::uint32_t> max);
  Result<vexil::ExprRef> regex_literal(const std::string& text);

  // The same warning text is counted, not stored twice.
  void add_warning(const std::string& text) { ++warnings_[text]; }
  std::vector<std::pair<std::string, std::size_t>> sorted_warnings() const;

  // The two size limits: the lexer expression set's cost and the number of symbols.
  Result<void> check_limits() const;

  Result<std::vector<std::pair<SymIdx, ParamExpr>>> nodes_to_symbols(const std::vector<NodeHandle>& nodes) const;
  const ParamExpr& param_expr(std::uint32_t id) const { return params_.get(id); }
  Grammar& grammar() { return grammar_; }
  const Grammar& grammar() const { return grammar_; }
  LexerSpec& lexer_spec() { return spec_; }
  const LexerSpec& lexer_spec() const { return spec_; }
  std::uint64_t curr_grammar_idx() const { return curr_grammar_idx_; }
  std::optional<NodeHandle> start_node() const { return start_; }

 private:
  Result<void> check_handle(NodeHandle h) const;
  std::uint32_t intern(const ParamExpr& e);
  bool depends_on_param(NodeHandle h) const;
  bool needs_param(const std::vector<NodeHandle>& nodes) const;
  SymIdx add_symbol(const std::string& name);
  // Each handle is stamped with the current grammar index.
  NodeHandle handle(SymIdx s, std::uint32_t param = 0) const { return NodeHandle{curr_grammar_idx_, s, param}; }
  // The empty node is the cached empty literal, so every empty part in one grammar shares a single
  // symbol.
  Result<NodeHandle> empty_node() { return literal(""); }
  Result<NodeHandle> two_rule_symbol(const std::string& name, NodeHandle node, bool recursive_first);
  Result<NodeHandle> ranges_lexeme(std::string name, std::vector<TokenRange> ranges);

  Grammar grammar_;
  LexerSpec spec_;
  HashCons<ParamExpr, ParamExprHash> params_;
  // The interned self reference, given to every parametric symbol.
  std::uint32_t self_param_ = 0;
  EarleyLimits limits_;
  std::map<std::string, std::size_t> warnings_;
  // Per-grammar caches, cleared by begin_grammar.
  std::map<std::string, NodeHandle> literal_cache_;
  std::map<std::pair<NodeHandle, std::size_t>, NodeHandle> exact_cache_, at_most_cache_;
  // Starts at 0 and begin_grammar increments it before making symbols, so a default handle (index
  // 0) is refused once a grammar has begun.
  std::uint64_t curr_grammar_idx_ = 0;
  std::optional<NodeHandle> start_;
  // Empty when no tokenizer is available; the token-range helpers then skip validation and add
  // warnings.
  std::optional<lattix::TokEnvHandle> tok_env_;
  // The lexeme class of the current grammar, set by begin_grammar and put on each new symbol.
  LexemeClass lexeme_class_ = 0;
};

}  // namespace quadrel
