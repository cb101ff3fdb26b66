// The lexer definitions of a compiled grammar: lexemes (regexes or token-id ranges) with their
// flags and lexeme classes, and the regex builder whose expression set holds every lexeme
// expression.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lattix/token_set.hpp"
#include "quadrel/error.hpp"
#include "vexil/builder.hpp"

namespace quadrel {

using LexemeIdx = std::uint32_t;
using LexemeClass = std::uint8_t;
using TokenRange = std::pair<std::uint32_t, std::uint32_t>;  // inclusive
// Used as the default max_tokens of both lexemes and grammar symbols, and compared against to tell
// whether any limit was set.
inline constexpr std::size_t UNLIMITED_TOKENS = std::numeric_limits<std::size_t>::max();

struct LexemeInfo {
  std::string name;
  // Each pair is inclusive at both ends, so {10, 12} covers token ids 10, 11 and 12.
  // lexemes_in_set() reports only lexemes where this vector is non-empty.
  std::vector<TokenRange> token_ranges;
  std::optional<vexil::JsonQuoteOptions> json_options;
  std::vector<LexemeIdx> own_index;
  std::shared_ptr<const vexil::RegexAst> rx;  // immutable, so copies of the record share it
  std::size_t max_tokens = UNLIMITED_TOKENS;
  LexemeIdx idx = 0;
  vexil::ExprRef compiled_expr{};
  bool stop_like = false;
  bool lazy = false;
  bool contextual = false;
  bool is_extra = false;
  bool is_suffix = false;
  bool is_skip = false;
  // The class this lexeme was added under; a class is a one-byte index into the spec's per-class
  // skip lexemes.
  LexemeClass lexeme_class = 0;

  const vexil::RegexAst& regex() const;
};

class LexerSpec {
 public:
  LexerSpec() = default;

  // Each call registers a skip expression for a new class. num_classes() counts these entries, and
  // current_class() reports which class is active.
  Result<LexemeClass> new_lexeme_class(const vexil::RegexAst& skip);
  Result<LexemeIdx> add_lexeme_info(LexemeInfo info);
  Result<LexemeIdx> add_lexeme(std::string name, vexil::RegexAst rx, bool contextual,
                               std::optional<vexil::JsonQuoteOptions> json_options, std::size_t max_tokens);
  Result<LexemeIdx> add_lexeme_with_stop(std::string name, vexil::RegexAst body, vexil::RegexAst stop, bool lazy,
                                         std::size_t max_tokens, bool suffix);
  Result<LexemeIdx> add_token_range_lexeme(std::string name, std::vector<TokenRange> ranges);
  Result<LexemeIdx> add_literal_lexeme(std::string name, std::string text, bool contextual);
  Result<void> add_extra_lexemes(const std::vector<std::string>& texts);
  // Returns a Result, so an index `k` is reported through the error path rather than by indexing
  // directly.
  Result<LexemeIdx> extra_lexeme(std::size_t k) const;
  // The lexemes of `set` that have token ranges, in index order.
  Result<std::vector<const LexemeInfo*>> lexemes_in_set(const lattix::TokenSet& set) const;

  static std::string format_token_ranges(const std::vector<TokenRange>& ranges);
  std::vector<std::string> warning_texts() const;
  std::string debug() const;
  std::string lexeme_debug(const LexemeInfo& l) const;

  // lexeme() and skip_lexeme() index their vectors unchecked: `i` must be below lexemes().size()
  // and `c` below num_classes().
  const std::vector<LexemeInfo>& lexemes() const { return lexemes_; }
  const LexemeInfo& lexeme(LexemeIdx i) const { return lexemes_[i]; }
  std::size_t num_classes() const { return skip_by_class_.size(); }
  LexemeIdx skip_lexeme(LexemeClass c) const { return skip_by_class_[c]; }
  LexemeClass current_class() const { return current_class_; }
  vexil::RegexBuilder& regex_builder() { return builder_; }
  const vexil::RegexBuilder& regex_builder() const { return builder_; }
  // Both overloads forward to the builder's own set, so expressions built through regex_builder()
  // and the compiled_expr of each lexeme refer into the same ExprSet.
  vexil::ExprSet& exprset() { return builder_.exprset(); }
  const vexil::ExprSet& exprset() const { return builder_.exprset(); }
  std::size_t num_extra_lexemes() const { return num_extra_lexemes_; }
  std::optional<vexil::ExprRef> token_ref_expr() const { return token_ref_expr_; }
  void set_grammar_warnings(std::vector<std::pair<std::string, std::size_t>> w) { grammar_warnings_ = std::move(w); }

  // Plain public switches, all false until a front end sets them, read by later stages of the
  // compiled grammar.
  bool no_forcing = false;
  bool allow_initial_skip = false;
  bool has_stop = false;
  bool has_max_tokens = false;
  bool has_temperature = false;

 private:
  LexemeInfo new_info() const;

  // Indexed by LexemeIdx; the add_* methods return the index of the new record.
  std::vector<LexemeInfo> lexemes_;
  vexil::RegexBuilder builder_;
  // Indexed by LexemeClass: slot c holds the skip lexeme of class c, so its size is the number of
  // classes created.
  std::vector<LexemeIdx> skip_by_class_;
  std::vector<std::pair<std::string, std::size_t>> grammar_warnings_;
  std::optional<vexil::ExprRef> token_ref_expr_;
  std::map<std::uint32_t, LexemeClass> class_by_skip_;
  std::size_t num_extra_lexemes_ = 0;
  // Starts at class 0 until new_lexeme_class() moves it.
  LexemeClass current_class_ = 0;
};

}  // namespace quadrel
