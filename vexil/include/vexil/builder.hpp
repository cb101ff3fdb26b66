// The front door for grammar compilers: a tree of construction requests (`RegexAst`) or pattern
// text becomes an expression of the builder's one hash-consed set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vexil/error.hpp"
#include "vexil/expr_set.hpp"
#include "vexil/front_end.hpp"
#include "vexil/regex.hpp"

namespace vexil {

// Carried by value inside json_quote nodes and passed by reference to RegexBuilder::json_quote.
struct JsonQuoteOptions {
  std::string allowed_escapes = "nrbtf\\\"u";
  bool raw_mode = false;
  std::string debug() const;
};

// A node owns its children. Destruction and `clone` are iterative, so trees of any depth are safe.
class RegexAst {
 public:
  // The kind decides which payload fields a node uses: children, text, a_/b_, words or quote
  // options.
  enum class Kind : std::uint8_t {
    And, Or, Concat, LookAhead, Not, Repeat, MultipleOf, EmptyString, NoMatch, Regex, SearchRegex,
    Literal, ByteLiteral, Byte, ByteSet, JsonQuote, ExprRef,
  };

  // Factories take ownership of their children. Because copying is deleted, callers move existing
  // trees in or pass a clone.
  static RegexAst and_(std::vector<RegexAst> members) { return with_children(Kind::And, std::move(members)); }
  static RegexAst or_(std::vector<RegexAst> members) { return with_children(Kind::Or, std::move(members)); }
  static RegexAst concat(std::vector<RegexAst> members) { return with_children(Kind::Concat, std::move(members)); }
  // A single-child kind stores its operand as the only element of children.
  static RegexAst look_ahead(RegexAst inner) { return with_child(Kind::LookAhead, std::move(inner)); }
  static RegexAst not_(RegexAst inner) { return with_child(Kind::Not, std::move(inner)); }
  static RegexAst repeat(RegexAst inner, std::uint32_t min, std::uint32_t max);
  static RegexAst multiple_of(std::uint32_t divisor, std::uint32_t scale);
  static RegexAst empty_string() { return RegexAst(Kind::EmptyString); }
  static RegexAst no_match() { return RegexAst(Kind::NoMatch); }
  static RegexAst regex(std::string text) { return with_text(Kind::Regex, std::move(text)); }
  static RegexAst search_regex(std::string text) { return with_text(Kind::SearchRegex, std::move(text)); }
  static RegexAst literal(std::string text) { return with_text(Kind::Literal, std::move(text)); }
  static RegexAst byte_literal(std::string bytes) { return with_text(Kind::ByteLiteral, std::move(bytes)); }
  static RegexAst byte(std::uint8_t b);
  static RegexAst byte_set(std::vector<std::uint32_t> words);
  static RegexAst json_quote(RegexAst inner, JsonQuoteOptions options);
  static RegexAst expr_ref(vexil::ExprRef e);

  // Copying is deleted, so each tree has one owner; clone is the only way to duplicate one.
  RegexAst(RegexAst&&) noexcept = default;
  RegexAst& operator=(RegexAst&& other) noexcept;
  RegexAst(const RegexAst&) = delete;
  RegexAst& operator=(const RegexAst&) = delete;
  ~RegexAst();
  RegexAst clone() const;

  Kind kind() const { return kind_; }
  const std::vector<RegexAst>& children() const { return children_; }
  const std::string& text() const { return text_; }
  // a_ and b_ are read differently by kind: min, divisor, byte_value and ref all read a_, while
  // max and scale read b_. An accessor that does not match the node's kind returns whatever was
  // stored there, 0 by default.
  std::uint32_t min() const { return a_; }
  std::uint32_t max() const { return b_; }
  std::uint32_t divisor() const { return a_; }
  std::uint32_t scale() const { return b_; }
  // Only the low 8 bits of a_ are returned.
  std::uint8_t byte_value() const { return static_cast<std::uint8_t>(a_); }
  const std::vector<std::uint32_t>& words() const { return words_; }
  const JsonQuoteOptions& quote_options() const { return quote_; }
  vexil::ExprRef ref() const { return vexil::ExprRef{a_}; }
  static const char* kind_name(Kind k);

  // Appends the tree's rendering (bounded by `max_len` bytes of `out`); `ExprRef` leaves are shown
  // through `set` when given.
  void write_to_str(std::string& out, std::size_t max_len, const ExprSet* set) const;

 private:
  // Kept private so that nodes are made only through the factories, which fill in the fields each
  // kind needs.
  explicit RegexAst(Kind k) : kind_(k) {}
  static RegexAst with_children(Kind k, std::vector<RegexAst> c) {
    RegexAst r(k);
    r.children_ = std::move(c);
    return r;
  }
  static RegexAst with_child(Kind k, RegexAst c) {
    RegexAst r(k);
    r.children_.push_back(std::move(c));
    return r;
  }
  static RegexAst with_text(Kind k, std::string t) {
    RegexAst r(k);
    r.text_ = std::move(t);
    return r;
  }
  void release_children();

  Kind kind_;
  std::vector<RegexAst> children_;
  std::string text_;
  std::uint32_t a_ = 0, b_ = 0;
  std::vector<std::uint32_t> words_;
  JsonQuoteOptions quote_;
};

// Every mk call adds to the single exprset_, so references returned by separate calls point into
// the same set. parser_config_ is held alongside it and can be replaced through set_parser_config.
class RegexBuilder {
 public:
  RegexBuilder() : exprset_(256) {}

  Result<ExprRef> mk(const RegexAst& ast);
  Result<ExprRef> mk_regex(std::string_view pattern);
  Result<ExprRef> mk_regex_pattern_mode(std::string_view pattern);
  ExprRef mk_or_of_literals(std::vector<std::pair<std::string, ExprRef>> items) {
    return exprset_.mk_or_of_literals(std::move(items));
  }
  Result<ExprRef> json_quote(ExprRef e, const JsonQuoteOptions& options);
  // Const, so converting an expression never changes the set.
  Result<Regex> to_regex_limited(ExprRef e, std::uint64_t relevance_fuel) const;
  // Non-const, unlike to_regex_limited, so it may add expressions to the set.
  Result<bool> is_contained_in(std::string_view small, std::string_view big, std::uint64_t relevance_fuel);
  // Callable only on an rvalue builder, as in std::move(b).into_exprset(). The set is moved out,
  // so the builder should not be used for building afterwards.
  ExprSet into_exprset() && { return std::move(exprset_); }
  void reserve(std::size_t n) { exprset_.reserve(n); }
  bool is_nullable(ExprRef e) const { return exprset_.is_nullable(e); }
  ExprSet& exprset() { return exprset_; }
  const ExprSet& exprset() const { return exprset_; }
  const ParserConfig& parser_config() const { return parser_config_; }
  void set_parser_config(const ParserConfig& config) { parser_config_ = config; }

 private:
  // allowed is one byte wide, the same type as the first half of json_quote_cache_'s key.
  ExprRef quote_byte_set(ByteSetWords set, std::uint8_t allowed);

  ExprSet exprset_;
  ParserConfig parser_config_;
  // Quoted bodies keyed by (allowed escapes, expression): one expression may be quoted under
  // different escape sets.
  std::map<std::pair<std::uint8_t, std::uint32_t>, ExprRef> json_quote_cache_;
};

}  // namespace vexil
