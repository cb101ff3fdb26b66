/*
 * Tests the Lark lexer and parser. lex_lark is checked for token sequences, byte columns, error
 * messages and identical results across threads. The error-excerpt and token-display helpers are
 * checked for their output format. parse_lark is checked for the items it builds from rules,
 * repetitions, parameters, conditions, attributes and statements, and for its nesting limit.
 * lex_summary renders tokens as one string, parse_error gives "OK" or the displayed error, and
 * inner_message cuts the location prefix and trailing "(at ...)" from a top-level parse error, so
 * tables compare only the message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lark/lark.hpp"

using namespace quadrel;
using namespace quadrel::lark;
using K = TokenKind;

namespace {

// "Kind:text" per token ("Kind" alone for non-text values).
std::string lex_summary(std::string_view text) {
  auto r = lex_lark(text);
  if (!r) return "ERROR " + r.error().display();
  std::string out;
  for (const auto& t : *r) {
    if (!out.empty()) out += ' ';
    out += std::string(kind_name(t.kind));
    // Relies on TokenKind's declaration order: kinds from Op through HexNumber, plus SpecialToken
    // and GrammarRef, print their text, as in "Rule:a". Kinds such as Newline print bare.
    const bool variable = (t.kind >= K::Op && t.kind <= K::HexNumber) || t.kind == K::SpecialToken || t.kind == K::GrammarRef;
    if (const auto* s = std::get_if<std::string>(&t.value); s && variable) out += ":" + *s;
  }
  return out;
}

std::string parse_error(std::string_view text) {
  auto r = parse_lark(text);
  return r ? std::string("OK") : r.error().display();
}

// The inner message of a parse error raised at the top level ("L(C): inner (at ...)").
std::string inner_message(std::string_view text) {
  std::string m = parse_error(text);
  // Errors at the end of input carry "at EOF: " instead of a column. The 8-character prefix is cut
  // off.
  if (m.starts_with("at EOF: ")) return m.substr(8);
  const auto colon = m.find("): ");
  const auto at = m.rfind(" (at ");
  // If either marker is missing, or " (at " comes before "): ", the whole message is returned,
  // e.g. "OK".
  if (colon == std::string::npos || at == std::string::npos || at < colon) return m;
  // For example, "1(6): Expected token ')', found '\\n' (at ...)" yields "Expected token ')',
  // found '\\n'"; rfind takes the last " (at ".
  return m.substr(colon + 3, at - colon - 3);
}

// Flags, without stopping the test, any parse that is not exactly one rule item, then returns the
// first item's rule.
const Rule& only_rule(const std::vector<Item>& items) {
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, Item::Kind::Rule);
  return items[0].rule;
}

}  // namespace

// Lexing always ends with a Newline token, even on empty input. Lowercase-to-uppercase switches
// split names, so "fooBar" gives Rule:foo, Token:B and Rule:ar. "1..3" lexes "1." as a number,
// unlike the spaced "1 .. 3". Comments after # or // are dropped, and %json swallows its JSON
// object into one token.
TEST(LarkLexer, TokenSequences) {
  struct Case {
    const char* text;
    const char* tokens;
  } cases[] = {
      {"", "Newline"},
      {"a:b", "Rule:a Colon Rule:b Newline"},
      {"foo-bar A-B fooBar", "Rule:foo-bar Token:A-B Rule:foo Token:B Rule:ar Newline"},
      {"_ _x _X ?x !?x x?", "Underscore Rule:_x Token:_X Rule:?x Rule:!?x Rule:x Op:? Newline"},
      {"1..3", "Number:1. Dot Number:3 Newline"},
      {"1 .. 3", "Number:1 DotDot Number:3 Newline"},
      {"0x1F -5 +5 +", "HexNumber:0x1F Number:-5 Number:+5 Op:+ Newline"},
      {"a # c", "Rule:a Newline"},
      {"a // c\n\n  \t b", "Rule:a Newline Rule:b Newline"},
      {"a\r\nb", "Rule:a Newline Rule:b Newline"},
      {"\"x\\\"y\"i /a\\/b/is <eos> @sub-1 ::", "String:\"x\\\"y\"i Regexp:/a\\/b/is SpecialToken:<eos> GrammarRef:@sub-1 DoubleColon Newline"},
      {"%ignore %import %override %declare %if %lark ->", "KwIgnore KwImport KwOverride KwDeclare KwIf KwLark Arrow Newline"},
      {"%json {\"a\": [1, {}]} b", "KwJson Rule:b Newline"},
      {"x{2,} ~ & |", "Rule:x LBrace Number:2 Comma RBrace Tilde And VBar Newline"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex_summary(c.text), c.tokens) << c.text;
}

// Columns are 1-based byte offsets. %json at column 7 spans its whole object, so z lands at 22 and
// the final Newline at 23.
TEST(LarkLexer, ColumnsAreByteColumnsOfTheFirstByte) {
  auto s = lex_lark("a:(b) %json {\"k\": 1} z");
  ASSERT_TRUE(s.has_value());
  std::vector<std::uint32_t> cols;
  for (const auto& t : *s) cols.push_back(t.column);
  EXPECT_EQ(cols, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 7, 22, 23}));
  EXPECT_EQ(s->at(5).kind, K::KwJson);
  auto u = lex_lark("\"\xc3\xa9\" x");
  ASSERT_TRUE(u.has_value());
  // é takes two bytes, so x after the quoted é sits at column 6 rather than 5.
  EXPECT_EQ(u->at(1).column, 6u);
  // A %json token's value is the parsed document, not text.
  const auto& v = std::get<vantro::document::Value>(s->at(5).value);
  ASSERT_EQ(v.kind(), vantro::document::Value::Kind::Map);
  EXPECT_EQ(v.entries().at(0).key.text(), "k");
}

// Lexer errors show "L(C): lexer error" and an excerpt with a caret under the failing column. A
// bare \r is rejected. %json, %quadrel and %regex with nothing after them fail as empty JSON.
TEST(LarkLexer, Failures) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"a: $", "1(4): lexer error\n   1 | a: $\n          ^\n"},
      {"a\rb", "1(3): lexer error\n   1 | a\rb\n         ^\n"},
      {"x\n!\n", "2(2): lexer error\n   1 | x\n   2 | !\n        ^\n"},
      {"a: %json", "failed to parse %json: empty json"},
      {"a: %quadrel   ", "failed to parse %quadrel: empty json"},
      {"a: %regex", "failed to parse %regex: empty json"},
  };
  for (const auto& c : cases) {
    auto r = lex_lark(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().display(), c.message) << c.text;
  }
  auto bad = lex_lark("a: %json {\"a\" 1}");
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is checked, because the rest comes from the JSON parser's own wording.
  EXPECT_TRUE(bad.error().display().starts_with("failed to parse %json: expected `:`")) << bad.error().display();
  auto unknown = lex_lark("a: %regex {\"substring_words\": \"x\", \"other\": 1}");
  ASSERT_FALSE(unknown.has_value());
  // An unrecognised key in %regex fails during lexing, not later in the compiler.
  EXPECT_TRUE(unknown.error().display().starts_with("failed to parse %regex: ")) << unknown.error().display();
}

TEST(LarkLexer, ThreadsLexAtOnceAsOneThreadDoes) {
  const std::vector<std::string> texts = {
      "start: a | b\na: \"x\"i /[0-9]+/ -> r\n", "%import common.WS\n%ignore WS\nA: \"a\"..\"z\"",
      "x: %json {\"type\": \"integer\"} <tool> @sub 0x1F 2.5e3", "a: !\n",
  };
  // The expected summaries are computed on one thread before any worker starts.
  std::vector<std::string> want;
  for (const auto& t : texts) want.push_back(lex_summary(t));
  std::vector<std::thread> threads;
  // Atomic because all eight threads may increment it at once.
  std::atomic<int> mismatches{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 10; ++round)
        for (std::size_t k = 0; k < texts.size(); ++k)
          if (lex_summary(texts[k]) != want[k]) ++mismatches;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(LarkLexer, ErrorContextShowsFiveLinesAroundTheError) {
  std::string text;
  for (int i = 1; i <= 14; ++i) text += "l" + std::to_string(i) + "\n";
  EXPECT_EQ(lark_error_context(text, 1, 2), "   1 | l1\n        ^\n   2 | l2\n   3 | l3\n");
  EXPECT_EQ(lark_error_context(text, 10, 1),
            "   8 | l8\n   9 | l9\n  10 | l10\n       ^\n  11 | l11\n  12 | l12\n");
  // \r\n endings are stripped, and column 0 puts the caret where column 1 would be.
  EXPECT_EQ(lark_error_context("a\r\nb", 2, 0), "   1 | a\n   2 | b\n       ^\n");
  LarkToken long_token{K::Rule, std::string(150, 'a'), 1, 1};
  // Token text is cut at 100 bytes and followed by "...".
  EXPECT_EQ(token_value_display(long_token), std::string(100, 'a') + "...");
  // A character cut by the limit shows as one U+FFFD.
  LarkToken cut_token{K::String, std::string(98, 'a') + "\xE2\x82\xAC", 1, 1};
  // The 3-byte character starting at byte 99 crosses the 100-byte limit, so it is replaced by a
  // single U+FFFD.
  EXPECT_EQ(token_value_display(cut_token), std::string(98, 'a') + "\uFFFD...");
  LarkToken json{K::KwJson, vantro::document::Value::null(), 1, 1};
  // JSON values are never printed, only shown as a fixed marker.
  EXPECT_EQ(token_value_display(json), "{ ...json... }");
}

// A leading | on the next line continues the alternatives, but a comment line in between ends the
// rule, and the | then starts nothing.
TEST(LarkParser, RulesAndAlternatives) {
  {
    auto r = parse_lark("start: a | b\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(only_rule(*r).expansions.aliases.size(), 2u);
  }
  {
    auto r = parse_lark("start: a\n  | b\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(only_rule(*r).expansions.aliases.size(), 2u);
  }
  EXPECT_EQ(inner_message("start: a\n// note\n | b\n"), "expecting rule, token or statement");
  {
    auto r = parse_lark("a:\n");
    ASSERT_TRUE(r.has_value());
    const Rule& rule = only_rule(*r);
    ASSERT_EQ(rule.expansions.aliases.size(), 1u);
    ASSERT_EQ(rule.expansions.aliases[0].conjuncts.size(), 1u);
    // An empty body still yields one alternative with one empty conjunct.
    EXPECT_TRUE(rule.expansions.aliases[0].conjuncts[0].empty());
  }
  struct Prefix {
    const char* text;
    bool cond_inline, pin;
  } prefixes[] = {{"?x: y", true, false}, {"!x: y", false, true}, {"!?x: y", true, true}};
  // ? sets cond_inline and ! sets pin_terminals. Only the order !? is accepted, as the ?! check
  // below shows.
  for (const auto& p : prefixes) {
    auto r = parse_lark(p.text);
    ASSERT_TRUE(r.has_value()) << p.text;
    EXPECT_EQ(only_rule(*r).name, "x");
    EXPECT_EQ(only_rule(*r).cond_inline, p.cond_inline) << p.text;
    EXPECT_EQ(only_rule(*r).pin_terminals, p.pin) << p.text;
  }
  EXPECT_EQ(inner_message("?!x: y"), "expecting rule, token or statement");
  // A file of only comments and blank lines yields no items.
  EXPECT_EQ(parse_lark("# only a comment\n\n\n")->size(), 0u);
}

// {n} gives (n, n), an open end becomes INT32_MAX, and a missing start becomes 0. A reversed "~ 5
// .. 2" parses as is and is rejected only by the compiler.
TEST(LarkParser, Repetitions) {
  struct Case {
    const char* text;
    std::int32_t lo, hi;
  } cases[] = {
      {"s: x{2}", 2, 2}, {"s: x{2,}", 2, 2147483647}, {"s: x{,3}", 0, 3}, {"s: x{2,3}", 2, 3},
      {"s: x{,}", 0, 2147483647}, {"s: x ~ 0", 0, 0}, {"s: x ~ 5 .. 2", 5, 2}, {"s: x ~ 1 .. 3", 1, 3},
  };
  for (const auto& c : cases) {
    auto r = parse_lark(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
    const Expr& x = only_rule(*r).expansions.aliases[0].conjuncts[0][0];
    ASSERT_TRUE(x.range.has_value()) << c.text;
    EXPECT_EQ(*x.range, std::make_pair(c.lo, c.hi)) << c.text;
  }
  EXPECT_EQ(inner_message("s: x{0}"), "End number in range cannot be 0");
  // Without spaces, "1..3" lexes "1." as one number, so the signed-integer parse fails.
  EXPECT_EQ(inner_message("s: x ~ 1..3"), "error parsing signed integer: invalid digit found in string");
  EXPECT_EQ(inner_message("s: x ~ 99999999999"), "error parsing signed integer: number too large to fit in target type");
  EXPECT_EQ(inner_message("s: ~ ~ x"), "Expected value");
  // Non-numeric brace contents make a template usage, here with two values.
  auto t = parse_lark("s: x{y, \"z\"}");
  ASSERT_TRUE(t.has_value());
  const LarkValue& v = only_rule(*t).expansions.aliases[0].conjuncts[0][0].atom.value;
  EXPECT_EQ(v.kind, LarkValue::Kind::TemplateUsage);
  EXPECT_EQ(v.values.size(), 2u);
}

TEST(LarkParser, ParametersAndConditions) {
  auto value_of = [](const char* text) {
    auto r = parse_lark(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().display());
    return r ? only_rule(*r).expansions.aliases[0].conjuncts[0][0].atom.value.param : ParamExpr{};
  };
  // Parameter expressions: 0x10 is the constant 16, set_bit(3) ORs in 1 << 3 = 8, and clear_bit(0)
  // ANDs with every bit except bit 0.
  EXPECT_EQ(value_of("s: x::0x10"), ParamExpr::constant(16));
  EXPECT_EQ(value_of("s: x::_"), ParamExpr::self_ref());
  EXPECT_EQ(value_of("s: x::set_bit(3)"), ParamExpr::bit_or(8));
  EXPECT_EQ(value_of("s: x::clear_bit(0)"), ParamExpr::bit_and(~std::uint64_t{1}));
  EXPECT_EQ(value_of("s: x::incr([2:5])"), ParamExpr::incr(ParamRef{2, 5}));
  // Bit indexes may be 0 to 63. Range ends may reach 64, but must exceed the start.
  EXPECT_EQ(inner_message("s: x::clear_bit(64)"), "number 64 is too large; must be <= 63");
  EXPECT_EQ(inner_message("s: x::frob(1)"), "Unexpected expression 'frob'");
  EXPECT_EQ(inner_message("s: x %if bit_count_ge([0:8], 64)"), "number 64 is too large; must be <= 63");
  EXPECT_EQ(inner_message("s: x %if eq([3:3], 1)"), "end bit index 3 must be > start bit index 3");
  EXPECT_EQ(inner_message("s: x %if eq([0:65], 1)"), "number 65 is too large; must be <= 64");
  EXPECT_EQ(inner_message("s: x %if eq(x, 1)"), "expected '_' or '[start_bit:stop_bit]'");
  EXPECT_EQ(inner_message("s: x %if maybe(1)"), "Unexpected condition 'maybe'");
  auto r = parse_lark("s::_: x::_ %if and(is_ones([0:4]), not(bit_set(7)))");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const Rule& rule = only_rule(*r);
  EXPECT_TRUE(rule.is_parametric);
  const ParamCond& c = rule.expansions.aliases[0].param_cond;
  EXPECT_EQ(c.kind(), ParamCond::Kind::And);
  // With is_ones([0:4]) and not(bit_set(7)), 0x0F passes. 0x8F fails because bit 7 is set, and
  // 0x07 fails because bit 3 is clear.
  EXPECT_TRUE(c.eval(0x0F));
  EXPECT_FALSE(c.eval(0x8F));
  EXPECT_FALSE(c.eval(0x07));
}

// stop, suffix and lazy are mutually exclusive, since lazy counts as a stop/suffix condition.
// Attribute values must be plain strings without flags.
TEST(LarkParser, Attributes) {
  EXPECT_EQ(inner_message("s[stop=\"a\", suffix=\"b\"]: x"), "Cannot have multiple stop/suffix conditions");
  EXPECT_EQ(inner_message("s[lazy, stop=\"a\"]: x"), "Cannot have multiple stop/suffix conditions");
  EXPECT_EQ(inner_message("s[foo]: x"), "Expected token '=', found ']'");
  EXPECT_EQ(inner_message("s[foo=1]: x"), "Unknown attribute: foo");
  EXPECT_EQ(inner_message("s[capture=\"a\"i]: x"), "flags not allowed in this context");
  EXPECT_EQ(inner_message("s[stop_capture=\"a\", stop_capture=\"b\"]: x"), "Cannot have multiple stop_capture names");
  EXPECT_EQ(inner_message("s[max_tokens=-1]: x"), "error parsing unsigned integer: invalid digit found in string");
  {
    // A trailing comma is accepted, and a bare capture takes the rule's own name "s".
    auto r = parse_lark("s[stop=\"end\", lazy, max_tokens=5, temperature=0.5, capture, stop_capture=\"sc\",]: x");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const Rule& rule = only_rule(*r);
    ASSERT_TRUE(rule.stop.has_value());
    EXPECT_EQ(rule.stop->a, "end");
    EXPECT_FALSE(rule.suffix.has_value());
    EXPECT_EQ(rule.max_tokens, 5u);
    EXPECT_EQ(rule.temperature, 0.5f);
    EXPECT_EQ(rule.capture_name, "s");
    EXPECT_EQ(rule.stop_capture_name, "sc");
  }
  {
    // An empty stop together with lazy is stored as an empty LiteralRegex suffix, not as a stop.
    auto r = parse_lark("s[stop=\"\", lazy]: x");
    ASSERT_TRUE(r.has_value());
    const Rule& rule = only_rule(*r);
    ASSERT_TRUE(rule.suffix.has_value());
    EXPECT_EQ(rule.suffix->kind, LarkValue::Kind::LiteralRegex);
    EXPECT_TRUE(rule.suffix->a.empty());
  }
  {
    auto r = parse_lark("s[lazy]: x");
    ASSERT_TRUE(r.has_value());
    // lazy alone also produces a LiteralRegex suffix.
    EXPECT_EQ(only_rule(*r).suffix->kind, LarkValue::Kind::LiteralRegex);
  }
}

TEST(LarkParser, Statements) {
  {
    // Each statement becomes one item recording its source line. An import with a parenthesised
    // name list becomes MultiImport, and "-> NUM" is stored as the alias.
    auto r = parse_lark("%declare a B c\n%import common.WORD\n%import .x (A, B)\n%import common.NUMBER -> NUM\n%quadrel {\"no_forcing\": true}");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->size(), 5u);
    EXPECT_EQ((*r)[0].statement.kind, Statement::Kind::Declare);
    EXPECT_EQ((*r)[0].statement.names, (std::vector<std::string>{"a", "B", "c"}));
    EXPECT_EQ((*r)[1].statement.kind, Statement::Kind::Import);
    EXPECT_EQ((*r)[1].statement.path, "common.WORD");
    EXPECT_EQ((*r)[1].location.line, 2u);
    EXPECT_EQ((*r)[2].statement.kind, Statement::Kind::MultiImport);
    EXPECT_EQ((*r)[2].statement.path, ".x");
    EXPECT_EQ((*r)[2].statement.names, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ((*r)[3].statement.alias, "NUM");
    EXPECT_EQ((*r)[4].statement.kind, Statement::Kind::Quadrel);
  }
  EXPECT_EQ(inner_message("%declare"), "Expected at least one name after %declare");
  // A line starting with ':' has no rule or token name before it.
  EXPECT_EQ(inner_message(": x"), "expecting rule, token or statement");
}

TEST(LarkParser, ErrorWrappingAndNesting) {
  // Top-level errors read "L(C): message (at token)" followed by the excerpt.
  EXPECT_EQ(parse_error("a: (b"),
            "1(6): Expected token ')', found '\\n' (at \n ('\\n'))\n   1 | a: (b\n            ^\n");
  const std::string nested = parse_error("start: %lark { a: (b }");
  // The nested grammar's error is located at EOF of its own text. The outer parser wraps it at
  // column 23, just past the closing brace.
  EXPECT_TRUE(nested.starts_with("1(23): at EOF: Expected token ')', found end of input (at \n ('\\n'))")) << nested;
  EXPECT_EQ(inner_message("start: %lark a"), "Expected '{' after %lark");
  EXPECT_EQ(inner_message("start: %lark { a: b"), "Unmatched %lark { ... }");
  {
    // The "}" inside the JSON string does not close the nested block, because %json is lexed as a
    // whole.
    auto r = parse_lark("start: %lark { x: %json {\"}\": 1} }");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const LarkValue& v = only_rule(*r).expansions.aliases[0].conjuncts[0][0].atom.value;
    ASSERT_EQ(v.kind, LarkValue::Kind::NestedLark);
    EXPECT_EQ(v.items.size(), 1u);
  }
  auto parens = [](int n) { return "s: " + std::string(n, '(') + "x" + std::string(n, ')'); };
  // 28 levels of parentheses parse, and a 29th exceeds the depth limit.
  EXPECT_EQ(parse_error(parens(28)), "OK");
  EXPECT_EQ(inner_message(parens(29)), "lark grammar too deeply nested");
  // Template values and conditions count toward the same limit.
  std::string tmpl = "s: ";
  for (int i = 0; i < 40; ++i) tmpl += "t{";
  tmpl += "x" + std::string(40, '}');
  EXPECT_EQ(inner_message(tmpl), "lark grammar too deeply nested");
  std::string cond = "s: x %if ";
  for (int i = 0; i < 40; ++i) cond += "not(";
  cond += "true" + std::string(40, ')');
  EXPECT_EQ(inner_message(cond), "lark grammar too deeply nested");
  std::string lark = "start: ";
  for (int i = 0; i < 40; ++i) lark += "%lark { start: ";
  lark += "x" + std::string(40, '}');
  // The nested grammars wrap the message in several layers, so it is searched for rather than cut
  // out.
  EXPECT_NE(parse_error(lark).find("lark grammar too deeply nested"), std::string::npos);
}

TEST(LarkParser, TakeSingleAtom) {
  auto r = parse_lark("a: x+\nb: x y\nc: x %if true\n");
  ASSERT_TRUE(r.has_value());
  // take_single_atom removes the atom from a body made of one atom, leaving the alternative with
  // no conjuncts.
  auto atom = take_single_atom((*r)[0].rule.expansions);
  ASSERT_TRUE(atom.has_value());
  EXPECT_EQ(atom->value.a, "x");
  EXPECT_TRUE((*r)[0].rule.expansions.aliases[0].conjuncts.empty());
  EXPECT_FALSE(take_single_atom((*r)[1].rule.expansions).has_value());
  // Two atoms give none, while a %if true condition still allows taking the single atom.
  EXPECT_TRUE(take_single_atom((*r)[2].rule.expansions).has_value());
}
