// Linking of nested grammars, grammar optimisation, and the compiled grammar the Earley parser
// walks: 16-bit symbol indices, every rule in one flat array, nullability decided in advance.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quadrel/grammar.hpp"
#include "quadrel/lexerspec.hpp"
#include "quadrel/options.hpp"

namespace quadrel {

using CSymIdx = std::uint16_t;
using RuleIdx = std::uint32_t;

enum SymFlags : std::uint8_t { CAPTURE = 1, NESTED_GRAMMAR = 2, STOP_CAPTURE = 4, HAS_LEXEME = 8 };

struct CSymbol {
  CSymIdx idx = 0;
  std::string name;
  bool is_terminal = false;
  bool is_nullable = false;
  std::vector<ParamCond> cond_nullable;
  std::vector<RuleIdx> rules;
  std::vector<ParamCond> rules_cond;
  SymbolProps props;
  std::optional<NestedGrammarOptions> nested_grammar;
  std::optional<LexemeIdx> lexeme;
  std::uint8_t sym_flags = 0;
};

struct CGrammar {
  LexerSpec lexer_spec;
  std::vector<CSymbol> symbols;
  std::vector<CSymIdx> rules;
  std::vector<ParamExpr> rule_params;
  std::vector<CSymIdx> block_lhs;
  std::vector<std::uint8_t> block_lhs_flags;
  CSymIdx start_symbol = 0;
  bool parametric = false;

  CSymIdx lhs_of(RuleIdx pos) const { return block_lhs[pos / 4]; }
  // The right-hand side of the rule holding `pos`, and the offset of `pos` within it.
  struct RuleRhs {
    std::vector<CSymIdx> symbols;
    std::vector<ParamExpr> params;
    std::size_t offset = 0;
  };
  RuleRhs rule_rhs(RuleIdx pos) const;
};

// Links each symbol that refers to another grammar of the request to that grammar's start
// symbol (`starts`: grammar name -> (start symbol, lexeme class)) and settles temperatures.
Result<void> link_nested_grammars(Grammar& g, LexerSpec& spec, const std::map<std::string, std::pair<SymIdx, LexemeClass>>& starts);

// Alias removal and inlining of single-use symbols, twice, then name shortening. Does not fail.
Grammar optimize(const Grammar& g);

Result<CGrammar> compile(const Grammar& g, LexerSpec spec, const EarleyLimits& limits);

}  // namespace quadrel
