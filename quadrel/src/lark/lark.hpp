// The Lark front end: the lexer's tokens, the syntax tree of a Lark grammar, and the entries that
// lex, parse and compile a grammar text into the builder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quadrel/api.hpp"
#include "quadrel/error.hpp"
#include "grammar_builder.hpp"
#include "quadrel/param.hpp"
#include "vantro/document/value.hpp"

namespace quadrel::lark {

enum class TokenKind : std::uint8_t {
  KwIgnore, KwImport, KwOverride, KwDeclare, KwJson, KwRegex, KwQuadrel, KwIf, KwLark,
  Colon, DoubleColon, Equals, Comma, Dot, DotDot, Arrow, LParen, RParen, LBrace, RBrace,
  LBracket, RBracket, Tilde, Hash, Underscore, Op, String, Regexp, Rule, Token, Number,
  HexNumber, Newline, VBar, And, SpecialToken, GrammarRef, SKIP, EOF_,
};
inline constexpr std::size_t TOKEN_KIND_COUNT = 39;

// The kind's lexeme name ("KwIgnore", ..., "EOF").
std::string_view kind_name(TokenKind k);
// The kind as error messages show it ("'%ignore'", "a number", ...).
std::string_view kind_description(TokenKind k);

struct LarkToken {
  TokenKind kind = TokenKind::EOF_;
  // Empty (taken by the parser), the exact source text, a JSON value (%json, %quadrel) or the
  // record of %regex.
  std::variant<std::monostate, std::string, vantro::document::Value, RegexExt> value;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

Result<std::vector<LarkToken>> lex_lark(std::string_view text);
// A token's text cut to 100 bytes ("..." after a cut), or "{ ...json... }" for other values.
std::string token_value_display(const LarkToken& token);
// Up to five numbered source lines around (line, column) with a "^" under the column.
std::string lark_error_context(std::string_view text, std::uint32_t line, std::uint32_t column);

// ---- syntax tree ----

struct Location {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::shared_ptr<const std::string> src;
};

struct Alias;
struct Item;

struct Expansions {
  Location location;
  std::vector<Alias> aliases;
};

struct LarkValue {
  enum class Kind : std::uint8_t {
    LiteralRange, Name, NameParam, LiteralString, LiteralRegex, GrammarRef, SpecialToken, Json, NestedLark,
    RegexExt, TemplateUsage,
  };
  Kind kind = Kind::Name;
  // LiteralRange: the two contents; Name, NameParam, TemplateUsage: `a` the name;
  // LiteralString and LiteralRegex: `a` the content or body, `b` the flags; GrammarRef and
  // SpecialToken: `a` the text.
  std::string a, b;
  ParamExpr param;                      // NameParam
  vantro::document::Value json;         // Json
  std::vector<Item> items;              // NestedLark
  quadrel::RegexExt regex_ext;          // RegexExt
  std::vector<LarkValue> values;        // TemplateUsage
};

struct Atom {
  enum class Kind : std::uint8_t { Group, Maybe, Value, Not };
  Kind kind = Kind::Value;
  Expansions expansions;         // Group, Maybe
  LarkValue value;               // Value
  std::unique_ptr<Atom> inner;   // Not
};

struct Expr {
  Atom atom;
  std::optional<std::string> op;
  std::optional<std::pair<std::int32_t, std::int32_t>> range;
};

using Expansion = std::vector<Expr>;

struct Alias {
  std::vector<Expansion> conjuncts;
  ParamCond param_cond;
  std::optional<std::string> alias;
};

struct Rule {
  std::string name;
  bool cond_inline = false;
  bool pin_terminals = false;
  std::optional<std::vector<std::string>> params;
  std::optional<std::int32_t> priority;
  Expansions expansions;
  bool is_parametric = false;
  std::optional<LarkValue> stop;
  std::optional<LarkValue> suffix;
  std::optional<std::uint64_t> max_tokens;
  std::optional<float> temperature;
  std::optional<std::string> capture_name;
  std::optional<std::string> stop_capture_name;
};

struct TokenDef {
  std::string name;
  std::optional<std::vector<std::string>> params;
  std::optional<std::int32_t> priority;
  Expansions expansions;
};

struct Statement {
  enum class Kind : std::uint8_t { Ignore, Import, MultiImport, Quadrel, OverrideRule, Declare };
  Kind kind = Kind::Ignore;
  Expansions expansions;               // Ignore
  std::string path;                    // Import, MultiImport
  std::optional<std::string> alias;    // Import
  std::vector<std::string> names;      // MultiImport, Declare
  vantro::document::Value json;        // Quadrel
  std::vector<Rule> rule;              // OverrideRule: exactly one
};

struct Item {
  enum class Kind : std::uint8_t { Rule, Token, Statement };
  Kind kind = Kind::Rule;
  Rule rule;
  TokenDef token;
  Location location;    // Statement: of its keyword
  Statement statement;
};

Result<std::vector<Item>> parse_lark(std::string_view text);
// The atom of expansions made of one alternative (condition true) with one conjunct of one
// expression; that conjunct list is emptied. Nothing otherwise.
std::optional<Atom> take_single_atom(Expansions& e);

// ---- compilation ----

// The regex text of a common terminal ("common.WORD", ...).
Result<std::string> lookup_common_regex(std::string_view name);

// Compiles a JSON Schema value as a further grammar of the builder and gives its start symbol.
using JsonSchemaCompiler =
    std::function<Result<SymIdx>(GrammarBuilder& builder, const vantro::document::Value& schema, const JsonCompileOptions& options)>;

// Compiles one Lark grammar text into the builder and gives its start symbol. Nested %json values
// go to `json_compiler`.
Result<SymIdx> compile_lark_text(GrammarBuilder& builder, std::string_view text,
                                 const JsonSchemaCompiler& json_compiler = {});

// Substring grammars of %regex: the chunk lists and the expression matching every contiguous run
// of chunks (and the empty text).
std::vector<std::string> split_words(std::string_view text);
std::vector<std::string> split_chars(std::string_view text);
vexil::ExprRef substring_regex(vexil::RegexBuilder& builder, const std::vector<std::string>& chunks);

}  // namespace quadrel::lark
