// Recursive-descent parser of Lark grammars over the Lark lexer's tokens. Every construct that
// nests (groups, optional parts, rule and token bodies, %ignore, nested %lark grammars, template
// values and conditions) counts toward one depth limit.
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "internal.hpp"
#include "lark/lark.hpp"
#include "vantro/base/try.hpp"
#include "vantro/document/json.hpp"

namespace quadrel::lark {

namespace {

namespace doc = vantro::document;
using K = TokenKind;

// Upper bound for depth_. deeper() refuses to go past it, and parse_items of a nested %lark parser
// checks its starting depth against it.
constexpr unsigned kMaxDepth = 29;
// Upper bound stored for open-ended brace repetitions such as "{2,}" or "{}".
constexpr std::int32_t kNoMax = std::numeric_limits<std::int32_t>::max();

QuadrelError syntax(std::string text) { return QuadrelError(QuadrelError::Kind::Syntax, std::move(text)); }
std::unexpected<QuadrelError> fail(std::string text) { return std::unexpected(syntax(std::move(text))); }

// Integer reading with the messages of the usual integer reader.
template <class T>
Result<T> parse_int(std::string_view s, bool is_signed_text) {
  if (s.empty()) return fail(std::string(is_signed_text ? "cannot parse integer from empty string" : "cannot parse integer from empty string"));
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    // A '-' is rejected for unsigned types, and a lone sign is rejected for any type.
    if (neg && !std::numeric_limits<T>::is_signed) return fail("invalid digit found in string");
    s.remove_prefix(1);
    if (s.empty()) return fail("invalid digit found in string");
  }
  for (char c : s)
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  T value = 0;
  for (char c : s) {
    const T d = static_cast<T>(c - '0');
    if (!neg) {
      if (value > (std::numeric_limits<T>::max() - d) / 10) return fail("number too large to fit in target type");
      value = static_cast<T>(value * 10 + d);
    } else {
      if (value < (std::numeric_limits<T>::min() + d) / 10) return fail("number too small to fit in target type");
      value = static_cast<T>(value * 10 - d);
    }
  }
  return value;
}

// The caller strips the "0x" prefix, and the HexNumber lexeme guarantees only hex digits follow.
// The check before each shift rejects any value that would lose high bits. Leading zeros do not
// count, so "0000000000000000f" (17 digits) still gives 15.
Result<std::uint64_t> parse_hex(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d = c >= '0' && c <= '9' ? unsigned(c - '0') : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10) : unsigned(c - 'A' + 10);
    if (v > (std::numeric_limits<std::uint64_t>::max() >> 4)) return fail("number too large to fit in target type");
    v = v << 4 | d;
  }
  return v;
}

// Owns its token list and moves each token's value out as it is consumed. src_ is shared into
// every Location and into error context. A nested %lark parser starts at its parent's depth plus
// one.
class Parser {
 public:
  Parser(std::vector<LarkToken> tokens, std::shared_ptr<const std::string> src, unsigned depth)
      : tokens_(std::move(tokens)), src_(std::move(src)), depth_(depth) {}

  Result<std::vector<Item>> parse_items();

 private:
  bool at_end() const { return pos_ >= tokens_.size(); }
  const LarkToken* peek(std::size_t ahead = 0) const {
    return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead] : nullptr;
  }
  bool next_is(K k, std::size_t ahead = 0) const {
    const LarkToken* t = peek(ahead);
    return t && t->kind == k;
  }
  // Precondition: the current token holds its source text, as every token does except the
  // JSON-valued keywords. The token is left empty.
  std::string take_text() { return std::get<std::string>(std::exchange(tokens_[pos_++].value, std::monostate{})); }
  Result<void> expect(K k);
  Result<std::string> expect_text(K k);
  Result<std::string> expect_name();
  // Each successful call must be matched by a --depth_ once the nested construct has been parsed.
  // On failure the whole parse stops, so no decrement is needed.
  Result<void> deeper() {
    if (depth_ + 1 > kMaxDepth) return fail("lark grammar too deeply nested");
    ++depth_;
    return {};
  }
  // The position of the next token, or 0:0 when no token is left.
  Location here() const {
    const LarkToken* t = peek();
    return Location{t ? t->line : 0, t ? t->column : 0, src_};
  }

  Result<Item> parse_item();
  Result<Rule> parse_rule();
  Result<TokenDef> parse_token_def();
  Result<Statement> parse_statement();
  Result<void> parse_attributes(Rule& rule);
  Result<Expansions> parse_expansions();
  Result<Alias> parse_alias();
  Result<Expansion> parse_conjunct();
  Result<Expr> parse_expr();
  Result<Atom> parse_atom();
  Result<LarkValue> parse_value();
  Result<LarkValue> parse_nested_lark();
  Result<ParamExpr> parse_param_expr();
  Result<ParamCond> parse_cond();
  Result<ParamRef> parse_param_ref();
  Result<std::uint64_t> parse_u64();
  Result<std::uint64_t> parse_u64_or_hex();
  Result<std::uint8_t> parse_bit_index();
  Result<std::int32_t> parse_i32();
  Result<std::pair<std::string, std::string>> parse_string();
  Result<std::string> parse_plain_string();

  std::vector<LarkToken> tokens_;
  std::shared_ptr<const std::string> src_;
  std::size_t pos_ = 0;
  unsigned depth_ = 0;
};

Result<void> Parser::expect(K k) {
  const LarkToken* t = peek();
  if (!t) return fail(fmt::format("Expected token {}, found end of input", kind_description(k)));
  if (t->kind != k) return fail(fmt::format("Expected token {}, found {}", kind_description(k), kind_description(t->kind)));
  ++pos_;
  return {};
}

// expect checks the kind and steps past the token. Stepping back lets take_text consume that same
// token and move its text out.
Result<std::string> Parser::expect_text(K k) {
  VANTRO_TRY(expect(k));
  --pos_;
  return take_text();
}

Result<std::string> Parser::expect_name() {
  if (next_is(K::Rule) || next_is(K::Token)) return take_text();
  return fail("Expected name (RULE or TOKEN)");
}

// Items are separated by any number of Newline tokens. On failure, pos_ is not rewound, so the
// message points at the token where parsing stopped and shows its text, kind and source lines. A
// nested %lark parser wraps its own errors too, and the outer parser wraps them again at the token
// after the block's closing brace.
Result<std::vector<Item>> Parser::parse_items() {
  auto body = [&]() -> Result<std::vector<Item>> {
    if (depth_ > kMaxDepth) return fail("lark grammar too deeply nested");
    std::vector<Item> items;
    while (true) {
      while (next_is(K::Newline)) ++pos_;
      if (at_end()) break;
      VANTRO_TRY_ASSIGN(Item it, parse_item());
      items.push_back(std::move(it));
    }
    return items;
  };
  auto r = body();
  if (r) return r;
  const std::string& inner = r.error().display();
  const LarkToken* t = peek();
  if (!t) return std::unexpected(r.error().with_message(fmt::format("at EOF: {}", inner)));
  return std::unexpected(r.error().with_message(fmt::format("{}({}): {} (at {} ({}))\n{}", t->line, t->column, inner,
                                                            token_value_display(*t), kind_description(t->kind),
                                                            lark_error_context(*src_, t->line, t->column))));
}

Result<Item> Parser::parse_item() {
  Item item;
  if (next_is(K::Token)) {
    item.kind = Item::Kind::Token;
    VANTRO_TRY_ASSIGN(item.token, parse_token_def());
  } else if (next_is(K::Rule)) {
    item.kind = Item::Kind::Rule;
    VANTRO_TRY_ASSIGN(item.rule, parse_rule());
  } else {
    item.kind = Item::Kind::Statement;
    // The location is taken before the keyword is consumed, so it points at the keyword.
    item.location = here();
    VANTRO_TRY_ASSIGN(item.statement, parse_statement());
  }
  return item;
}

// Reads the name, an optional "::_" (parametric), an optional "{params}", an optional ".priority"
// and an optional "[attributes]", then the body. The prefixes are stripped "!" first, then "?". So
// "!?_expr" sets both flags and names the rule "_expr".
Result<Rule> Parser::parse_rule() {
  Rule rule;
  std::string name = take_text();
  if (next_is(K::DoubleColon)) {
    ++pos_;
    VANTRO_TRY(expect(K::Underscore));
    rule.is_parametric = true;
  }
  if (next_is(K::LBrace)) {
    ++pos_;
    std::vector<std::string> params;
    VANTRO_TRY_ASSIGN(std::string first, expect_text(K::Rule));
    params.push_back(std::move(first));
    while (next_is(K::Comma)) {
      ++pos_;
      VANTRO_TRY_ASSIGN(std::string p, expect_text(K::Rule));
      params.push_back(std::move(p));
    }
    VANTRO_TRY(expect(K::RBrace));
    rule.params = std::move(params);
  }
  if (next_is(K::Dot)) {
    ++pos_;
    VANTRO_TRY_ASSIGN(rule.priority, parse_i32());
  }
  if (name.starts_with('!')) {
    rule.pin_terminals = true;
    name.erase(0, 1);
  }
  if (name.starts_with('?')) {
    rule.cond_inline = true;
    name.erase(0, 1);
  }
  rule.name = std::move(name);
  // Attributes come after the prefixes are stripped, so a bare "capture" uses the stripped name.
  if (next_is(K::LBracket)) VANTRO_TRY(parse_attributes(rule));
  VANTRO_TRY(expect(K::Colon));
  VANTRO_TRY(deeper());
  VANTRO_TRY_ASSIGN(rule.expansions, parse_expansions());
  --depth_;
  return rule;
}

// Like parse_rule, but without the "::_" marker, name prefixes or attributes.
Result<TokenDef> Parser::parse_token_def() {
  TokenDef def;
  def.name = take_text();
  if (next_is(K::LBrace)) {
    ++pos_;
    std::vector<std::string> params;
    VANTRO_TRY_ASSIGN(std::string first, expect_text(K::Token));
    params.push_back(std::move(first));
    while (next_is(K::Comma)) {
      ++pos_;
      VANTRO_TRY_ASSIGN(std::string p, expect_text(K::Token));
      params.push_back(std::move(p));
    }
    VANTRO_TRY(expect(K::RBrace));
    def.params = std::move(params);
  }
  if (next_is(K::Dot)) {
    ++pos_;
    VANTRO_TRY_ASSIGN(def.priority, parse_i32());
  }
  VANTRO_TRY(expect(K::Colon));
  VANTRO_TRY(deeper());
  VANTRO_TRY_ASSIGN(def.expansions, parse_expansions());
  --depth_;
  return def;
}

// Precondition: a token is present. parse_items calls parse_item only when not at the end.
Result<Statement> Parser::parse_statement() {
  Statement st;
  const LarkToken* t = peek();
  switch (t->kind) {
    case K::KwIgnore: {
      ++pos_;
      st.kind = Statement::Kind::Ignore;
      VANTRO_TRY(deeper());
      VANTRO_TRY_ASSIGN(st.expansions, parse_expansions());
      --depth_;
      return st;
    }
    case K::KwImport: {
      ++pos_;
      // A leading "." marks a relative path, and names are joined with dots. "%import common.WORD
      // -> W" gives path "common.WORD" with alias "W". "%import .a.b (x, y)" gives a MultiImport
      // of x and y from ".a.b".
      std::string path;
      if (next_is(K::Dot)) {
        ++pos_;
        path = ".";
      }
      VANTRO_TRY_ASSIGN(std::string first, expect_name());
      path += first;
      while (next_is(K::Dot)) {
        ++pos_;
        VANTRO_TRY_ASSIGN(std::string n, expect_name());
        path += ".";
        path += n;
      }
      st.path = std::move(path);
      if (next_is(K::LParen)) {
        ++pos_;
        st.kind = Statement::Kind::MultiImport;
        VANTRO_TRY_ASSIGN(std::string n, expect_name());
        st.names.push_back(std::move(n));
        while (next_is(K::Comma)) {
          ++pos_;
          VANTRO_TRY_ASSIGN(std::string m, expect_name());
          st.names.push_back(std::move(m));
        }
        VANTRO_TRY(expect(K::RParen));
      } else if (next_is(K::Arrow)) {
        ++pos_;
        st.kind = Statement::Kind::Import;
        VANTRO_TRY_ASSIGN(st.alias, expect_name());
      } else {
        st.kind = Statement::Kind::Import;
      }
      return st;
    }
    case K::KwOverride: {
      ++pos_;
      st.kind = Statement::Kind::OverrideRule;
      if (!next_is(K::Rule)) return fail("expecting rule, token or statement");
      VANTRO_TRY_ASSIGN(Rule r, parse_rule());
      st.rule.push_back(std::move(r));
      return st;
    }
    case K::KwDeclare: {
      ++pos_;
      st.kind = Statement::Kind::Declare;
      while (next_is(K::Rule) || next_is(K::Token)) st.names.push_back(take_text());
      if (st.names.empty()) return fail("Expected at least one name after %declare");
      return st;
    }
    case K::KwQuadrel: {
      st.kind = Statement::Kind::Quadrel;
      // The JSON value lives on the keyword token itself, so it is taken before pos_ moves. If it
      // is not JSON, it is put back so the error message can show it.
      auto v = std::exchange(tokens_[pos_].value, std::monostate{});
      if (auto* json = std::get_if<doc::Value>(&v)) {
        ++pos_;
        st.json = std::move(*json);
        return st;
      }
      tokens_[pos_].value = std::move(v);
      return fail(fmt::format("expected JSON value, got {}", token_value_display(tokens_[pos_])));
    }
    default:
      return fail("expecting rule, token or statement");
  }
}

// Reads a comma-separated list inside brackets. Both "[]" and a trailing comma are accepted.
// Without a comma after an attribute, the list must close.
Result<void> Parser::parse_attributes(Rule& rule) {
  VANTRO_TRY(expect(K::LBracket));
  auto empty_string = [](const std::optional<LarkValue>& v) {
    return v && v->kind == LarkValue::Kind::LiteralString && v->a.empty();
  };
  while (!next_is(K::RBracket)) {
    VANTRO_TRY_ASSIGN(std::string name, expect_text(K::Rule));
    // "lazy" sets suffix to an empty regex, but only when there is no stop or suffix yet, when
    // stop is an empty string literal, or when there is no stop and suffix is an empty string.
    // Otherwise it has no effect. Because lazy can set suffix, a later stop= or suffix= is then
    // rejected as a second condition.
    if (name == "lazy") {
      LarkValue lazy;
      lazy.kind = LarkValue::Kind::LiteralRegex;
      if (!rule.stop && !rule.suffix) {
        rule.suffix = std::move(lazy);
      } else if (empty_string(rule.stop) || (!rule.stop && empty_string(rule.suffix))) {
        rule.suffix = std::move(lazy);
      }
    } else if (name == "capture" && !next_is(K::Equals)) {
      if (!rule.capture_name) rule.capture_name = rule.name;
    } else {
      VANTRO_TRY(expect(K::Equals));
      if (name == "capture") {
        VANTRO_TRY_ASSIGN(rule.capture_name, parse_plain_string());
      } else if (name == "stop" || name == "suffix") {
        VANTRO_TRY_ASSIGN(LarkValue v, parse_value());
        // The value is parsed before the duplicate check, so a malformed value is reported ahead
        // of the duplicate.
        if (rule.stop || rule.suffix) return fail("Cannot have multiple stop/suffix conditions");
        (name == "stop" ? rule.stop : rule.suffix) = std::move(v);
      } else if (name == "max_tokens") {
        VANTRO_TRY_ASSIGN(rule.max_tokens, parse_u64());
      } else if (name == "temperature") {
        VANTRO_TRY_ASSIGN(std::string text, expect_text(K::Number));
        std::string_view s = text;
        // from_chars does not accept a leading '+', so one is stripped. Any second '+' or an
        // out-of-range value is rejected.
        if (s.starts_with('+')) s.remove_prefix(1);
        float f = 0;
        const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
        if (s.empty() || s[0] == '+' || ec != std::errc() || p != s.data() + s.size()) return fail("invalid float literal");
        rule.temperature = f;
      } else if (name == "stop_capture") {
        VANTRO_TRY_ASSIGN(std::string n, parse_plain_string());
        if (rule.stop_capture_name) return fail("Cannot have multiple stop_capture names");
        rule.stop_capture_name = std::move(n);
      } else {
        return fail(fmt::format("Unknown attribute: {}", name));
      }
    }
    if (next_is(K::Comma)) ++pos_;
    else break;
  }
  return expect(K::RBracket);
}

// Alternatives are separated by "|", or by a Newline followed by "|", which allows continuation
// lines. The Newline lexeme has already absorbed the indentation. The location is that of the
// first token of the body.
Result<Expansions> Parser::parse_expansions() {
  Expansions e;
  e.location = here();
  VANTRO_TRY_ASSIGN(Alias first, parse_alias());
  e.aliases.push_back(std::move(first));
  while (true) {
    if (next_is(K::VBar)) {
      ++pos_;
    } else if (next_is(K::Newline) && next_is(K::VBar, 1)) {
      pos_ += 2;
    } else {
      break;
    }
    VANTRO_TRY_ASSIGN(Alias a, parse_alias());
    e.aliases.push_back(std::move(a));
  }
  return e;
}

// An alternative is conjuncts joined by "&", then an optional "-> alias", then an optional "%if"
// condition, in that order.
Result<Alias> Parser::parse_alias() {
  Alias a;
  VANTRO_TRY_ASSIGN(Expansion first, parse_conjunct());
  a.conjuncts.push_back(std::move(first));
  while (next_is(K::And)) {
    ++pos_;
    VANTRO_TRY_ASSIGN(Expansion c, parse_conjunct());
    a.conjuncts.push_back(std::move(c));
  }
  if (next_is(K::Arrow)) {
    ++pos_;
    VANTRO_TRY_ASSIGN(a.alias, expect_text(K::Rule));
  }
  if (next_is(K::KwIf)) {
    ++pos_;
    VANTRO_TRY_ASSIGN(a.param_cond, parse_cond());
  }
  return a;
}

// Collects expressions up to a token that closes or separates alternatives, or up to the end of
// input. The result may be empty. For example, "a: | b" has an empty first alternative.
Result<Expansion> Parser::parse_conjunct() {
  Expansion e;
  while (const LarkToken* t = peek()) {
    switch (t->kind) {
      case K::KwIf: case K::Arrow: case K::RParen: case K::RBrace: case K::RBracket: case K::Newline:
      case K::VBar: case K::And:
        return e;
      default:
        break;
    }
    VANTRO_TRY_ASSIGN(Expr x, parse_expr());
    e.push_back(std::move(x));
  }
  return e;
}

// A "~" before the atom negates it. A "~" after it followed by a number is a repetition count:
// "x~3" gives (3,3) and "x ~ 2..5" gives (2,5). With braces, "{2}" gives (2,2), "{2,}" and "{}"
// give an upper bound of kNoMax, and "{,3}" gives (0,3). An upper bound of 0, as in "{0}", is
// rejected.
Result<Expr> Parser::parse_expr() {
  Expr x;
  bool negated = false;
  if (next_is(K::Tilde)) {
    ++pos_;
    negated = true;
  }
  VANTRO_TRY_ASSIGN(Atom atom, parse_atom());
  if (negated) {
    Atom n;
    n.kind = Atom::Kind::Not;
    n.inner = std::make_unique<Atom>(std::move(atom));
    x.atom = std::move(n);
  } else {
    x.atom = std::move(atom);
  }
  if (next_is(K::Op)) {
    x.op = take_text();
  } else if (next_is(K::Tilde) && next_is(K::Number, 1)) {
    ++pos_;
    VANTRO_TRY_ASSIGN(std::int32_t lo, parse_i32());
    std::int32_t hi = lo;
    if (next_is(K::DotDot)) {
      ++pos_;
      VANTRO_TRY_ASSIGN(hi, parse_i32());
    }
    x.range = std::pair{lo, hi};
  } else if (next_is(K::LBrace)) {
    ++pos_;
    std::int32_t lo = 0, hi = 0;
    bool has_lo = false;
    if (next_is(K::Number)) {
      VANTRO_TRY_ASSIGN(lo, parse_i32());
      has_lo = true;
    }
    if (next_is(K::Comma)) {
      ++pos_;
      if (next_is(K::Number)) {
        VANTRO_TRY_ASSIGN(hi, parse_i32());
      } else {
        hi = kNoMax;
      }
    } else {
      hi = has_lo ? lo : kNoMax;
    }
    VANTRO_TRY(expect(K::RBrace));
    if (hi == 0) return fail("End number in range cannot be 0");
    x.range = std::pair{lo, hi};
  }
  return x;
}

// "(...)" is a group and "[...]" an optional part. Both count toward the depth limit and must
// close with the matching bracket.
Result<Atom> Parser::parse_atom() {
  Atom a;
  if (next_is(K::LParen) || next_is(K::LBracket)) {
    const bool group = next_is(K::LParen);
    ++pos_;
    VANTRO_TRY(deeper());
    VANTRO_TRY_ASSIGN(a.expansions, parse_expansions());
    --depth_;
    VANTRO_TRY(expect(group ? K::RParen : K::RBracket));
    a.kind = group ? Atom::Kind::Group : Atom::Kind::Maybe;
    return a;
  }
  a.kind = Atom::Kind::Value;
  VANTRO_TRY_ASSIGN(a.value, parse_value());
  return a;
}

Result<LarkValue> Parser::parse_value() {
  LarkValue v;
  const LarkToken* t = peek();
  if (!t) return fail("Expected value");
  switch (t->kind) {
    case K::KwJson: {
      // The lexer stored the decoded JSON on the %json token, and it is moved out here.
      auto* json = std::get_if<doc::Value>(&tokens_[pos_].value);
      if (!json) return fail(fmt::format("expected JSON value, got {}", token_value_display(*t)));
      v.kind = LarkValue::Kind::Json;
      v.json = std::move(*json);
      tokens_[pos_++].value = std::monostate{};
      return v;
    }
    case K::KwRegex: {
      auto* ext = std::get_if<RegexExt>(&tokens_[pos_].value);
      if (!ext) return fail(fmt::format("expected regex JSON value, got {}", token_value_display(*t)));
      v.kind = LarkValue::Kind::RegexExt;
      v.regex_ext = std::move(*ext);
      tokens_[pos_++].value = std::monostate{};
      return v;
    }
    case K::KwLark:
      return parse_nested_lark();
    case K::String: {
      // The form "a".."z" is a character range. Both ends must be plain strings without the "i"
      // flag, and the ++pos_ skips the "..".
      if (next_is(K::DotDot, 1) && next_is(K::String, 2)) {
        VANTRO_TRY_ASSIGN(v.a, parse_plain_string());
        ++pos_;
        VANTRO_TRY_ASSIGN(v.b, parse_plain_string());
        v.kind = LarkValue::Kind::LiteralRange;
        return v;
      }
      VANTRO_TRY_ASSIGN(auto s, parse_string());
      v.kind = LarkValue::Kind::LiteralString;
      v.a = std::move(s.first);
      v.b = std::move(s.second);
      return v;
    }
    case K::Regexp: {
      const std::string text = take_text();
      // Flags can only be letters, so the last '/' is the closing one. "/ab+/i" gives body "ab+"
      // and flags "i".
      const std::size_t last = text.rfind('/');
      v.kind = LarkValue::Kind::LiteralRegex;
      v.a = text.substr(1, last - 1);
      v.b = text.substr(last + 1);
      return v;
    }
    case K::Rule:
    case K::Token: {
      v.a = take_text();
      // A "{" followed by a comma or a number is a repetition, so it is left for parse_expr. "::"
      // introduces a parameter expression. Any other "{" starts a comma-separated list of template
      // values.
      if (next_is(K::LBrace) && (next_is(K::Comma, 1) || next_is(K::Number, 1))) {
        v.kind = LarkValue::Kind::Name;
      } else if (next_is(K::DoubleColon)) {
        ++pos_;
        v.kind = LarkValue::Kind::NameParam;
        VANTRO_TRY_ASSIGN(v.param, parse_param_expr());
      } else if (next_is(K::LBrace)) {
        ++pos_;
        v.kind = LarkValue::Kind::TemplateUsage;
        VANTRO_TRY(deeper());
        while (true) {
          VANTRO_TRY_ASSIGN(LarkValue inner, parse_value());
          v.values.push_back(std::move(inner));
          if (!next_is(K::Comma)) break;
          ++pos_;
        }
        --depth_;
        VANTRO_TRY(expect(K::RBrace));
      } else {
        v.kind = LarkValue::Kind::Name;
      }
      return v;
    }
    case K::SpecialToken:
      v.kind = LarkValue::Kind::SpecialToken;
      v.a = take_text();
      return v;
    case K::GrammarRef:
      v.kind = LarkValue::Kind::GrammarRef;
      v.a = take_text();
      return v;
    default:
      return fail("Expected value");
  }
}

// Finds the matching "}" by counting brace tokens. Braces inside strings, regexes or JSON values
// belong to those tokens and are not counted. The enclosed tokens are moved into a fresh parser
// one level deeper, and pos_ moves past the block first.
Result<LarkValue> Parser::parse_nested_lark() {
  ++pos_;  // %lark
  if (!next_is(K::LBrace)) return fail("Expected '{' after %lark");
  ++pos_;
  std::size_t level = 1, end = pos_;
  for (; end < tokens_.size(); ++end) {
    if (tokens_[end].kind == K::LBrace) ++level;
    if (tokens_[end].kind == K::RBrace && --level == 0) break;
  }
  if (end >= tokens_.size()) return fail("Unmatched %lark { ... }");
  std::vector<LarkToken> inner(std::make_move_iterator(tokens_.begin() + static_cast<std::ptrdiff_t>(pos_)),
                               std::make_move_iterator(tokens_.begin() + static_cast<std::ptrdiff_t>(end)));
  pos_ = end + 1;
  Parser nested(std::move(inner), src_, depth_ + 1);
  LarkValue v;
  v.kind = LarkValue::Kind::NestedLark;
  VANTRO_TRY_ASSIGN(v.items, nested.parse_items());
  return v;
}

Result<std::uint64_t> Parser::parse_u64() {
  VANTRO_TRY_ASSIGN(std::string text, expect_text(K::Number));
  auto r = parse_int<std::uint64_t>(text, false);
  if (!r) return fail(fmt::format("error parsing unsigned integer: {}", r.error().display()));
  return *r;
}

Result<std::uint64_t> Parser::parse_u64_or_hex() {
  if (next_is(K::HexNumber)) {
    const std::string text = take_text();
    // The substr(2) drops the "0x" prefix that the HexNumber lexeme always carries.
    return parse_hex(std::string_view(text).substr(2));
  }
  return parse_u64();
}

Result<std::int32_t> Parser::parse_i32() {
  VANTRO_TRY_ASSIGN(std::string text, expect_text(K::Number));
  auto r = parse_int<std::int32_t>(text, true);
  if (!r) return fail(fmt::format("error parsing signed integer: {}", r.error().display()));
  return *r;
}

// A bit position in a 64-bit parameter, so 0 to 63.
Result<std::uint8_t> Parser::parse_bit_index() {
  VANTRO_TRY_ASSIGN(std::uint64_t k, parse_u64());
  if (k > 63) return fail(fmt::format("number {} is too large; must be <= {}", k, 63));
  return static_cast<std::uint8_t>(k);
}

// The token text still has its quotes and any trailing "i" flag. A String token otherwise ends in
// '"', so a final 'i' is always the flag. The JSON reader then decodes the escapes. For example,
// "ab"i gives ("ab", "i").
Result<std::pair<std::string, std::string>> Parser::parse_string() {
  VANTRO_TRY_ASSIGN(std::string text, expect_text(K::String));
  std::string flags;
  if (text.ends_with('i')) {
    flags = "i";
    text.pop_back();
  }
  doc::JsonReader reader(text);
  auto s = reader.read_string();
  if (!s) return fail(fmt::format("error parsing string: {}", s.error().text()));
  return std::pair{std::string(*s), std::move(flags)};
}

Result<std::string> Parser::parse_plain_string() {
  VANTRO_TRY_ASSIGN(auto s, parse_string());
  if (!s.second.empty()) return fail("flags not allowed in this context");
  return std::move(s.first);
}

// "_" refers to the whole 64-bit range {0,64}. "[s:e]" is half-open with 0 <= s < e <= 64, so
// "[4:8]" covers bits 4 to 7.
Result<ParamRef> Parser::parse_param_ref() {
  if (next_is(K::Underscore)) {
    ++pos_;
    return ParamRef{0, 64};
  }
  if (!next_is(K::LBracket)) return fail("expected '_' or '[start_bit:stop_bit]'");
  ++pos_;
  VANTRO_TRY_ASSIGN(std::uint64_t start, parse_u64());
  if (start > 63) return fail(fmt::format("number {} is too large; must be <= {}", start, 63));
  VANTRO_TRY(expect(K::Colon));
  VANTRO_TRY_ASSIGN(std::uint64_t stop, parse_u64());
  if (stop > 64) return fail(fmt::format("number {} is too large; must be <= {}", stop, 64));
  VANTRO_TRY(expect(K::RBracket));
  if (stop <= start) return fail(fmt::format("end bit index {} must be > start bit index {}", stop, start));
  return ParamRef{static_cast<std::uint8_t>(start), static_cast<std::uint8_t>(stop)};
}

// A constant (decimal or hex), "_" for the parameter itself, or one of the named functions.
// set_bit(k) becomes bit_or(1<<k) and clear_bit(k) becomes bit_and(~(1<<k)). So set_bit(3) is
// bit_or(8).
Result<ParamExpr> Parser::parse_param_expr() {
  if (next_is(K::Number) || next_is(K::HexNumber)) {
    VANTRO_TRY_ASSIGN(std::uint64_t k, parse_u64_or_hex());
    return ParamExpr::constant(k);
  }
  if (next_is(K::Underscore)) {
    ++pos_;
    return ParamExpr::self_ref();
  }
  VANTRO_TRY_ASSIGN(std::string name, expect_text(K::Rule));
  if (name != "incr" && name != "decr" && name != "bit_or" && name != "bit_and" && name != "set_bit" && name != "clear_bit")
    return fail(fmt::format("Unexpected expression '{}'", name));
  VANTRO_TRY(expect(K::LParen));
  ParamExpr e;
  if (name == "incr" || name == "decr") {
    VANTRO_TRY_ASSIGN(ParamRef r, parse_param_ref());
    e = name == "incr" ? ParamExpr::incr(r) : ParamExpr::decr(r);
  } else if (name == "bit_or" || name == "bit_and") {
    VANTRO_TRY_ASSIGN(std::uint64_t k, parse_u64_or_hex());
    e = name == "bit_or" ? ParamExpr::bit_or(k) : ParamExpr::bit_and(k);
  } else {
    VANTRO_TRY_ASSIGN(std::uint8_t k, parse_bit_index());
    e = name == "set_bit" ? ParamExpr::bit_or(ParamValue{1} << k) : ParamExpr::bit_and(~(ParamValue{1} << k));
  }
  VANTRO_TRY(expect(K::RParen));
  return e;
}

// "true" takes no parentheses, and every other condition does. Comparisons and bit counts take a
// ParamRef and a value. bit_set(k) and bit_clear(k) compare the one-bit range [k,k+1) with 1 or 0.
// is_ones compares the range with its mask. The combinators and, or and not recurse one level
// deeper, and both operands share that one level.
Result<ParamCond> Parser::parse_cond() {
  using CK = ParamCond::Kind;
  VANTRO_TRY_ASSIGN(std::string name, expect_text(K::Rule));
  if (name == "true") return ParamCond::always();
  static constexpr std::pair<std::string_view, CK> kCompare[] = {
      {"ne", CK::NE}, {"eq", CK::EQ}, {"lt", CK::LT}, {"le", CK::LE}, {"gt", CK::GT}, {"ge", CK::GE}};
  static constexpr std::pair<std::string_view, CK> kCount[] = {
      {"bit_count_ne", CK::BitCountNE}, {"bit_count_eq", CK::BitCountEQ}, {"bit_count_lt", CK::BitCountLT},
      {"bit_count_le", CK::BitCountLE}, {"bit_count_gt", CK::BitCountGT}, {"bit_count_ge", CK::BitCountGE}};
  std::optional<CK> compare, count;
  for (auto [n, k] : kCompare)
    if (name == n) compare = k;
  for (auto [n, k] : kCount)
    if (name == n) count = k;
  const bool known = compare || count || name == "bit_set" || name == "bit_clear" || name == "is_ones" ||
                     name == "is_zeros" || name == "and" || name == "or" || name == "not";
  if (!known) return fail(fmt::format("Unexpected condition '{}'", name));
  VANTRO_TRY(expect(K::LParen));
  ParamCond c;
  if (compare || count) {
    VANTRO_TRY_ASSIGN(ParamRef r, parse_param_ref());
    VANTRO_TRY(expect(K::Comma));
    if (compare) {
      VANTRO_TRY_ASSIGN(std::uint64_t v, parse_u64_or_hex());
      c = ParamCond::compare(*compare, r, v);
    } else {
      VANTRO_TRY_ASSIGN(std::uint8_t n, parse_bit_index());
      c = ParamCond::bit_count(*count, r, n);
    }
  } else if (name == "bit_set" || name == "bit_clear") {
    VANTRO_TRY_ASSIGN(std::uint8_t k, parse_bit_index());
    c = ParamCond::compare(CK::EQ, ParamRef{k, static_cast<std::uint8_t>(k + 1)}, name == "bit_set" ? 1 : 0);
  } else if (name == "is_ones" || name == "is_zeros") {
    VANTRO_TRY_ASSIGN(ParamRef r, parse_param_ref());
    c = ParamCond::compare(CK::EQ, r, name == "is_ones" ? r.mask() : 0);
  } else {
    VANTRO_TRY(deeper());
    VANTRO_TRY_ASSIGN(ParamCond a, parse_cond());
    if (name == "not") {
      c = ParamCond::not_(std::move(a));
    } else {
      VANTRO_TRY(expect(K::Comma));
      VANTRO_TRY_ASSIGN(ParamCond b, parse_cond());
      c = name == "and" ? ParamCond::and_(std::move(a), b) : ParamCond::or_(std::move(a), b);
    }
    --depth_;
  }
  VANTRO_TRY(expect(K::RParen));
  return c;
}

}  // namespace

// Only the atom is returned. The expression's op and range go with the cleared conjunct list, and
// the single alias stays in place with no conjuncts.
std::optional<Atom> take_single_atom(Expansions& e) {
  if (e.aliases.size() != 1) return std::nullopt;
  Alias& a = e.aliases[0];
  if (!a.param_cond.is_true() || a.conjuncts.size() != 1 || a.conjuncts[0].size() != 1) return std::nullopt;
  Atom atom = std::move(a.conjuncts[0][0].atom);
  a.conjuncts.clear();
  return atom;
}

Result<std::vector<Item>> parse_lark(std::string_view text) {
  return vantro::base::guard(on_guard_failure, [&]() -> Result<std::vector<Item>> {
    VANTRO_TRY_ASSIGN(auto tokens, lex_lark(text));
    // The text is copied into a shared string so Locations and error context stay valid after the
    // caller's view goes away.
    Parser p(std::move(tokens), std::make_shared<const std::string>(text), 0);
    return p.parse_items();
  });
}

}  // namespace quadrel::lark
