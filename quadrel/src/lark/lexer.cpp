// The Lark lexer: one lexeme per token kind in a lexer spec, driven byte by byte through
// the lexer automaton with longest-match semantics; JSON after %json, %regex and %quadrel is read
// by the JSON reader.
#include <array>

#include <fmt/format.h>

#include "lark/lark.hpp"
#include "internal.hpp"
#include "quadrel/regexvec.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"
#include "vantro/document/json.hpp"
#include "vantro/document/record.hpp"

namespace quadrel::lark {

namespace {

namespace doc = vantro::document;

// Pairs the lexeme name used when registering a lexeme with the text that error messages show for
// the same kind.
struct KindText {
  std::string_view name, description;
};

// Indexed by the numeric value of TokenKind, so entries must stay in the enum's declaration order.
// The entry for EOF_ is named "EOF".
constexpr std::array<KindText, TOKEN_KIND_COUNT> kKinds{{
    {"KwIgnore", "'%ignore'"}, {"KwImport", "'%import'"}, {"KwOverride", "'%override'"},
    {"KwDeclare", "'%declare'"}, {"KwJson", "'%json'"}, {"KwRegex", "'%regex'"}, {"KwQuadrel", "'%quadrel'"},
    {"KwIf", "'%if'"}, {"KwLark", "'%lark'"}, {"Colon", "':'"}, {"DoubleColon", "'::'"}, {"Equals", "'='"},
    {"Comma", "','"}, {"Dot", "'.'"}, {"DotDot", "'..'"}, {"Arrow", "'->'"}, {"LParen", "'('"},
    {"RParen", "')'"}, {"LBrace", "'{'"}, {"RBrace", "'}'"}, {"LBracket", "'['"}, {"RBracket", "']'"},
    {"Tilde", "'~'"}, {"Hash", "'#'"}, {"Underscore", "'_'"}, {"Op", "'+' or '*' or '?'"},
    {"String", "\"string...\""}, {"Regexp", "/regexp.../"}, {"Rule", "'rule_name'"}, {"Token", "'TOKEN_NAME'"},
    {"Number", "a number"}, {"HexNumber", "a 0x-hex-number"}, {"Newline", "'\\n'"}, {"VBar", "'|'"},
    {"And", "'&'"}, {"SpecialToken", "<special_token>"}, {"GrammarRef", "@grammar_name"}, {"SKIP", "SKIP"},
    {"EOF", "EOF"},
}};

struct Literal {
  std::string_view text;
  TokenKind kind;
};

// Fixed-text lexemes. Each is registered right after the skip lexeme (index 0), so each one's
// lexeme index is its position here plus one. Because matching is longest-first, ".." wins over
// "." and "::" wins over ":".
constexpr std::array<Literal, 27> kLiterals{{
    {"->", TokenKind::Arrow}, {":", TokenKind::Colon}, {",", TokenKind::Comma}, {".", TokenKind::Dot},
    {"..", TokenKind::DotDot}, {"%declare", TokenKind::KwDeclare}, {"%quadrel", TokenKind::KwQuadrel},
    {"%ignore", TokenKind::KwIgnore}, {"%import", TokenKind::KwImport}, {"%override", TokenKind::KwOverride},
    {"%json", TokenKind::KwJson}, {"%regex", TokenKind::KwRegex}, {"%lark", TokenKind::KwLark},
    {"%if", TokenKind::KwIf}, {"(", TokenKind::LParen}, {")", TokenKind::RParen}, {"{", TokenKind::LBrace},
    {"}", TokenKind::RBrace}, {"[", TokenKind::LBracket}, {"]", TokenKind::RBracket}, {"~", TokenKind::Tilde},
    {"|", TokenKind::VBar}, {"&", TokenKind::And}, {"=", TokenKind::Equals}, {"#", TokenKind::Hash},
    {"_", TokenKind::Underscore}, {"::", TokenKind::DoubleColon},
}};

struct Pattern {
  std::string_view regex;
  TokenKind kind;
};

// Regex lexemes, registered after the literals. The Rule pattern admits the leading "!" and "?"
// prefixes that parse_rule strips off. The String pattern takes JSON escapes and an optional
// trailing "i". The Newline pattern swallows following blank lines and the indentation of the next
// line.
constexpr std::array<Pattern, 10> kPatterns{{
    {R"([+*?])", TokenKind::Op},
    {R"(!?[_?]?[a-z][_a-z0-9\-]*)", TokenKind::Rule},
    {R"(_?[A-Z][_A-Z0-9\-]*)", TokenKind::Token},
    {R"("(\\([\"\\\/bfnrt]|u[a-fA-F0-9]{4})|[^\"\\\x00-\x1F\x7F])*"(i|))", TokenKind::String},
    {R"(/(\\.|[^/\\])+/[imslux]*)", TokenKind::Regexp},
    {R"([+-]?[0-9]+(\.[0-9]*)?([eE][+-]?[0-9]+)?)", TokenKind::Number},
    {R"(0[xX][0-9a-fA-F]+)", TokenKind::HexNumber},
    {R"((\r?\n)+[ \t]*)", TokenKind::Newline},
    {R"(<[^<>\s]+>)", TokenKind::SpecialToken},
    {R"(@[a-zA-Z0-9_\-]+)", TokenKind::GrammarRef},
}};

// Text that is read but never emitted: comments from "#" or "//" to the end of the line, and runs
// of spaces or tabs. It becomes lexeme 0, the SKIP kind.
constexpr std::string_view kSkip = R"(((#|//)[^\n]*)|[ \t]+)";

QuadrelError syntax(std::string text) { return QuadrelError(QuadrelError::Kind::Syntax, std::move(text)); }

// Cuts by bytes, which may split a UTF-8 sequence; to_valid then repairs the cut. For example, a
// 150-byte string gives its first 100 bytes, made valid, plus "...".
std::string lossy_prefix(std::string_view s, std::size_t limit) {
  const bool cut = s.size() > limit;
  if (cut) s = s.substr(0, limit);
  std::string out = *vantro::utf8::to_valid(s, vantro::utf8::Policy::ReplaceMaximalSubpart);
  if (cut) out += "...";
  return out;
}

// The lexer of Lark's own syntax: the same for every grammar, so it is built once per process.
// Each run works on its own copy, whose automaton grows lazily as before.
struct LarkSyntax {
  LexerSpec spec;
  // Maps a lexeme index from the spec to the TokenKind it produces.
  std::vector<TokenKind> kinds;
  std::optional<Lexer> lexer;
};

// The registration order fixes the lexeme indexes. If an index differs from kinds.size(), the
// index-to-kind mapping would be wrong, so construction fails instead.
Result<LarkSyntax> build_lark_syntax() {
  LarkSyntax out;
  VANTRO_TRY(out.spec.new_lexeme_class(vexil::RegexAst::regex(std::string(kSkip))));
  out.kinds.push_back(TokenKind::SKIP);
  for (const Literal& l : kLiterals) {
    VANTRO_TRY_ASSIGN(LexemeIdx idx,
                      out.spec.add_literal_lexeme(std::string(kind_name(l.kind)), std::string(l.text), false));
    if (idx != out.kinds.size())
      return std::unexpected(QuadrelError(QuadrelError::Kind::Internal, "assertion failed: distinct lexemes"));
    out.kinds.push_back(l.kind);
  }
  for (const Pattern& p : kPatterns) {
    VANTRO_TRY_ASSIGN(LexemeIdx idx, out.spec.add_lexeme(std::string(kind_name(p.kind)),
                                                         vexil::RegexAst::regex(std::string(p.regex)), false,
                                                         std::nullopt, UNLIMITED_TOKENS));
    if (idx != out.kinds.size())
      return std::unexpected(QuadrelError(QuadrelError::Kind::Internal, "assertion failed: distinct lexemes"));
    out.kinds.push_back(p.kind);
  }
  EarleyLimits limits;
  VANTRO_TRY_ASSIGN(Lexer lx, Lexer::create(out.spec, limits));
  out.lexer.emplace(std::move(lx));
  return out;
}

// The static local is initialised once. A failed build is kept as well, so every later call
// returns the same error.
const Result<LarkSyntax>& lark_syntax() {
  static const Result<LarkSyntax> syntax = build_lark_syntax();
  return syntax;
}

// Each instance lexes one text: run fills out_ and moves it out.
class LarkLexer {
 public:
  Result<std::vector<LarkToken>> run(std::string_view text);

 private:
  Result<void> emit(LexemeIdx lexeme, std::size_t end);
  void advance(std::size_t upto);
  // run appends a '\n' to the text, so that byte is dropped before the context lines are printed.
  QuadrelError lexer_error(std::string_view what) const {
    const std::string_view original = std::string_view(text_).substr(0, text_.size() - 1);
    return syntax(fmt::format("{}({}): {}\n{}", line_, column_, what, lark_error_context(original, line_, column_)));
  }

  const std::vector<TokenKind>* kinds_ = nullptr;
  std::optional<Lexer> lexer_;
  std::string text_;
  std::size_t pos_ = 0;        // bytes before pos_ are consumed (line_/column_ describe pos_)
  std::size_t token_start_ = 0;
  std::uint32_t line_ = 1, column_ = 1, token_line_ = 1, token_column_ = 1;
  std::vector<LarkToken> out_;
};

// Moves pos_ forward to upto and keeps line_/column_ in step. Columns count bytes, not characters.
// It does nothing if upto is not past pos_.
void LarkLexer::advance(std::size_t upto) {
  for (; pos_ < upto; ++pos_) {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
  }
}

// Turns the bytes from token_start_ up to end into a token located at the token's start. The next
// token then starts wherever pos_ ends up, which is past the JSON value for the three JSON
// keywords.
Result<void> LarkLexer::emit(LexemeIdx lexeme, std::size_t end) {
  const TokenKind kind = (*kinds_)[lexeme];
  advance(end);
  LarkToken tok{kind, std::monostate{}, token_line_, token_column_};
  // After %json, %regex or %quadrel, the JSON value is read straight from the text that follows
  // the keyword. The reader's offset then moves pos_ past that value, so run resumes lexing after
  // it.
  if (kind == TokenKind::KwJson || kind == TokenKind::KwRegex || kind == TokenKind::KwQuadrel) {
    const std::string_view keyword = std::string_view(text_).substr(token_start_, end - token_start_);
    const std::string_view rest = std::string_view(text_).substr(end);
    auto fail = [&](std::string inner) {
      if (kind == TokenKind::KwRegex) return syntax(fmt::format("failed to parse %regex: {}", inner));
      return syntax(fmt::format("failed to parse {}: {}", keyword, inner));
    };
    doc::JsonReader reader(rest, 128);
    // A negative peek means the reader found no value after the keyword.
    if (reader.peek() < 0) return std::unexpected(fail("empty json"));
    auto value = reader.read_buffered();
    if (!value) return std::unexpected(fail(value.error().text()));
    value->own_strings();
    if (kind == TokenKind::KwRegex) {
      auto ext = doc::read_from_value<RegexExt>(*value);
      if (!ext) return std::unexpected(fail(ext.error().text()));
      tok.value = std::move(*ext);
    } else {
      tok.value = std::move(*value);
    }
    advance(end + reader.offset());
  } else if (kind != TokenKind::SKIP) {
    tok.value = std::string(std::string_view(text_).substr(token_start_, end - token_start_));
  }
  // Skipped text still moves the position forward, but it adds no token.
  if (kind != TokenKind::SKIP) out_.push_back(std::move(tok));
  token_start_ = pos_;
  token_line_ = line_;
  token_column_ = column_;
  return {};
}

// Uses a copy of the shared lexer, so this run's lazy DFA growth stays private. Matching is
// longest-match: bytes are fed until the next transition is DEAD, then the first greedy-accepting
// lexeme of the last live state is emitted. The appended '\n' means even a text without a final
// newline ends in a Newline token.
Result<std::vector<LarkToken>> LarkLexer::run(std::string_view text) {
  const auto& shared = lark_syntax();
  if (!shared) return std::unexpected(shared.error());
  kinds_ = &shared->kinds;
  lexer_.emplace(*shared->lexer);
  RegexVec& dfa = lexer_->dfa();
  auto all = lattix::TokenSet::alloc(shared->spec.lexemes().size());
  all.set_all(true);
  const StateID start = dfa.state_for_lexeme_set(all);
  text_.assign(text);
  text_ += '\n';
  StateID state = start;
  // `i` is the next byte to read; bytes of the current token before `i` are read but consumed
  // (for line counting) only when the token is emitted.
  std::size_t i = 0;
  while (true) {
    // At the end of the text, the pending token must already be accepted, or the text cannot be
    // lexed.
    if (i == text_.size()) {
      const auto& acc = dfa.state_desc(state).greedy_accepting;
      if (acc.empty()) {
        advance(i);
        return std::unexpected(lexer_error("lexer error"));
      }
      VANTRO_TRY(emit(acc.front(), i));
      // A JSON value may run to the end of the text.
      if (pos_ >= text_.size()) break;
      i = pos_;
      state = start;
      continue;
    }
    const auto b = static_cast<std::uint8_t>(text_[i]);
    const StateID next = dfa.transition(state, b);
    if (next == StateID::DEAD) {
      const auto& acc = dfa.state_desc(state).greedy_accepting;
      // The token ends before byte b. It fails if b cannot start any lexeme or if nothing has been
      // accepted yet. The first-bytes check also guarantees that restarting on b from the start
      // state is not DEAD.
      if (!lexer_->first_bytes().contains(b) || acc.empty()) {
        advance(i);
        return std::unexpected(lexer_error("lexer error"));
      }
      VANTRO_TRY(emit(acc.front(), i));
      // If no JSON was read, b was only looked at, so lexing restarts from the start state with b
      // already fed in. For example, in "ab:" the ':' ends "ab" and also begins the next token.
      if (pos_ != i) {  // a JSON value was read: continue after it
        i = pos_;
        state = start;
      } else {
        state = dfa.transition(start, b);
        ++i;
      }
      continue;
    }
    const StateDesc& nd = dfa.state_desc(next);
    // A lazily accepting state ends the token at once, including byte i, without looking for a
    // longer match.
    if (nd.lazy_accepting) {
      if (nd.token_ref_accepting) {
        advance(i);
        return std::unexpected(lexer_error("lexer special token"));
      }
      VANTRO_TRY(emit(nd.lazy_accepting->front(), i + 1));
      i = pos_;
      state = start;
      continue;
    }
    state = next;
    ++i;
  }
  return std::move(out_);
}

}  // namespace

std::string_view kind_name(TokenKind k) { return kKinds[static_cast<std::size_t>(k)].name; }
std::string_view kind_description(TokenKind k) { return kKinds[static_cast<std::size_t>(k)].description; }

std::string token_value_display(const LarkToken& token) {
  if (const auto* s = std::get_if<std::string>(&token.value)) return lossy_prefix(*s, 100);
  return "{ ...json... }";
}

std::string lark_error_context(std::string_view text, std::uint32_t line, std::uint32_t column) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    const bool last = nl == std::string_view::npos;
    std::size_t end = last ? text.size() : nl;
    std::string_view l = text.substr(start, end - start);
    if (!last && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (last) break;
    start = nl + 1;
  }
  const std::size_t first = line >= 3 ? line - 3 : 0;
  const std::size_t last = std::min<std::size_t>(lines.size(), std::size_t{line} + 2);
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t k = i + 1;
    const std::string prefix = fmt::format("{:>4} | ", k);
    out += prefix;
    out += lines[i];
    out += '\n';
    if (k == line) {
      out.append(prefix.size() + (column > 0 ? column - 1 : 0), ' ');
      out += "^\n";
    }
  }
  return out;
}

// Failures raised inside the guard become an out-of-memory error or an Internal error through
// on_guard_failure.
Result<std::vector<LarkToken>> lex_lark(std::string_view text) {
  return vantro::base::guard(on_guard_failure, [&]() -> Result<std::vector<LarkToken>> {
    LarkLexer lx;
    return lx.run(text);
  });
}

}  // namespace quadrel::lark
