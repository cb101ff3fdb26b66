/*
 * Tests compilation of Lark grammar text into a GrammarBuilder grammar plus lexer spec. Compiled
 * runs compile_lark_text once in its constructor, keeps the builder and either the start symbol or
 * the error, and builds a new lark_testing::Acceptor on each accepts() call to test whole strings.
 * Table tests compare error messages with their location stripped by unlocated, list accepted and
 * rejected strings per grammar, inspect the lexemes and symbols the builder produced, and probe
 * the nesting-depth limit. Two oracle tests read hex-encoded inputs with expected 0/1 answers from
 * case files, and skip when a file is absent.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "lark_acceptor.hpp"
#include "quadrel/cgrammar.hpp"
#include "lark/lark.hpp"
#include "vantro/base/try.hpp"
#include <fmt/format.h>
#include <set>

using namespace quadrel;
using namespace quadrel::lark;

namespace {

// Owns one compilation. The builder must outlive every Acceptor made from it, which holds here
// because each Acceptor lives only inside accepts().
struct Compiled {
  GrammarBuilder b{std::nullopt, EarleyLimits{}};
  // Holds an Internal "not run" error until the constructor assigns the real result.
  Result<SymIdx> start = std::unexpected(QuadrelError(QuadrelError::Kind::Internal, "not run"));

  // The JSON compiler defaults to an empty JsonSchemaCompiler, so any %json in the text fails with
  // "no JSON schema compiler given" unless a test passes one.
  explicit Compiled(std::string_view text, const JsonSchemaCompiler& json = {}) { start = compile_lark_text(b, text, json); }
  // Returns the literal "OK" on success, so error tables can use "OK" as the expected message for
  // grammars that must compile.
  std::string error() const { return start ? std::string("OK") : start.error().display(); }
  // Reads *start without checking it, so callers first assert that compilation succeeded. Each
  // call starts from a fresh Acceptor, and calls share no parse state.
  bool accepts(std::string_view s) {
    lark_testing::Acceptor a(b.grammar(), b.lexer_spec(), *start);
    return a.accepts(s);
  }
};

// The message without a leading "at L(C): " location and its excerpt.
std::string unlocated(std::string m) {
  // Each pass drops one "at L(C): " prefix and keeps only the text up to the first newline, which
  // removes the excerpt. For example, "at 1(1): no start rule found\n   1 | ..." becomes "no start
  // rule found".
  while (m.starts_with("at ")) {
    const auto colon = m.find("): ");
    const auto nl = m.find('\n');
    // If either the "): " marker or a newline is missing, the text is returned as it stands, e.g.
    // "OK" or a message with no excerpt.
    if (colon == std::string::npos || nl == std::string::npos) break;
    m = m.substr(colon + 3, nl - colon - 3);
  }
  return m;
}

// Decodes pairs of hex digits into bytes, e.g. "6162" gives "ab". A lone "-" yields the empty
// string, because reading with >> can never produce an empty word.
std::string from_hex(std::string_view h) {
  std::string out;
  if (h == "-") return out;
  // The i + 1 < size bound drops an unpaired last digit. std::stoi throws on a pair that is not
  // hex.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

}  // namespace

// An empty expected message only asserts that compilation failed. Rows expecting "OK" assert
// success, including the last two rows, where a rule or terminal nothing references may name
// undefined symbols without error.
TEST(LarkCompiler, Errors) {
  struct Case {
    const char* text;
    const char* message;  // without its location
  } cases[] = {
      {"x: \"a\"\nA: \"b\"\n%ignore \" \"", "no start rule found"},
      {"start: a\na: \"x\"\na: \"y\"", "duplicate rule: \"a\""},
      {"start: A\nA: \"x\"\nA: \"y\"", "duplicate token: \"A\""},
      {"start: x{a}\nx{a}: a", "params not supported yet"},
      {"start: x\nx.2: \"a\"", "priority not supported yet"},
      {"start: WS\nWS: \" \"\n%import common.WS", "duplicate token (in import): \"WS\""},
      {"start: WS\n%import common.WS\nWS: \" \"", "duplicate token: \"WS\""},
      {"%override start: \"a\"", "override statement not supported yet"},
      {"%declare A\nstart: A", "declare statement not supported yet"},
      {"start: missing", "unknown name: \"missing\""},
      {"start: a\na: b\nb: c_x", "unknown name: \"c_x\""},
      {"start: A\nA: B\nB: A", "circular reference in token \"A\" definition"},
      {"start: A\nA: start", "circular reference in token \"start\" definition"},
      {"start: A\nA: b\nb: \"x\"", "unknown name: \"b\""},
      {"start: a & b\na: \"a\"\nb: \"b\"", "& is only supported for tokens, not rules; try renaming the rule to UPPERCASE"},
      {"start: x{y}", "template usage not supported yet"},
      {"start: \"a\" ~ 3 .. 1", "range end must be >= start, got (3, 1)"},
      {"start: \"a\" ~ -1 .. 2", "range start must be >= 0, got -1"},
      {"start: A\nA: \"a\" ~ -1 .. 2", "range start must be >= 0, got (-1, 2)"},
      {"start: A\nA: \"a\" ~ 3 .. 1", "range end must be >= start, got (3, 1)"},
      {"start: A\nA: \"a\" %if true", "OK"},
      {"start: A\nA: \"a\" %if eq(_, 1)", "'%if' is not supported in terminals"},
      {"start: A\nA: x::1", "name::param cannot be used in terminals"},
      {"start: A\nA: /x/l", "l-flag is not supported in regexes"},
      {"start: A\nA: /x(/", ""},
      {"start: A\nA: \"ab\"..\"c\"", "range start must be a single character"},
      {"start: A\nA: \"a\"..\"\"", "range end must be a single character"},
      {"start: A\nA: \"z\"..\"a\"", "invalid range order: 'z'..'a'"},
      {"start: A\nA: @sub", "grammar references (like \"@sub\") cannot be used in terminals"},
      {"start: A\nA: <eos>", "special tokens (like \"<eos>\") cannot be used in terminals"},
      {"start: A\nA: %json {}", "%json literals cannot be used in terminals"},
      {"start: A\nA: %lark { start: \"a\" }", "nested %lark { ... } cannot be used in terminals"},
      {"start: A\nA: %regex {}", "no fields set on %regex"},
      {"start: A\nA: %regex {\"substring_words\": \"a\", \"substring_chars\": \"b\"}",
       "only one field can be set on %regex; got [\"substring_words\", \"substring_chars\"]"},
      {"start: <[]>", "empty token range"},
      {"start: <[,]>", "empty token range"},
      {"start: <[5-3]>", "invalid token range: \"5-3\""},
      {"start: <[1-2-3]>", "invalid token range: \"1-2-3\""},
      {"start: <[*,1]>", "wildcard token range '*' must not contain additional tokens"},
      {"start: <[^*]>", "negated wildcard token <[^*]> is not supported"},
      {"start: <[-1]>", "cannot parse integer from empty string"},
      {"start: <[4294967296]>", "number too large to fit in target type"},
      {"start: <[1x]>", "invalid digit found in string"},
      {"start: @12", "numeric grammar references no longer supported"},
      {"start: @12abc @1234567890123456789012345", "OK"},
      {"start[stop=\"a\", lazy]: \"x\"", "OK"},
      {"start: a\na[stop=\"a\"]: b\nb: \"x\"", "unknown name: \"b\""},
      {"start::_: \"a\"", "rule \"start\" is parametric, but its body doesn't need parameters"},
      {"start: a\na: b::incr(_)\nb::_: \"x\" b::incr(_)", "rule \"a\" is not parametric, but its body requires parameters"},
      {"start: a::0\na::_[max_tokens=3]: %json {}", "max_tokens= is not supported for parametric rules"},
      {"start: a\na[stop_capture=\"s\"]: \"x\"", "stop_capture_name requires stop= or suffix="},
      {"start: %json {}", "failed to compile JSON schema: no JSON schema compiler given"},
      {"%quadrel {\"no_forcing\": 1}\nstart: \"a\"", ""},
      {"start: \"a\"\nx: y", "OK"},
      {"start: \"a\"\nX: y z", "OK"},
  };
  for (const auto& c : cases) {
    Compiled g(c.text);
    if (std::string(c.message).empty()) {
      EXPECT_FALSE(g.start.has_value()) << c.text;
    } else {
      // On failure, prints the full message with its location too, so the caret excerpt is
      // visible.
      EXPECT_EQ(unlocated(g.error()), c.message) << c.text << "\nfull: " << g.error();
    }
  }
}

// Failures deep inside a body report the location of the offending token itself, followed by its
// excerpt. Outer context is appended after it, not placed before it.
TEST(LarkCompiler, ErrorsCarryTheInnermostLocation) {
  // A sized rule whose body is not a terminal: the located inner message comes first.
  Compiled sized("start: a\na[max_tokens=3]: b\nb: \"x\"");
  // Column 18 is where b begins in "a[max_tokens=3]: b": one character for a, fourteen for the
  // bracketed attribute, then the colon and a space.
  EXPECT_TRUE(sized.error().starts_with("at 2(18): unknown name: \"b\"\n")) << sized.error();
  EXPECT_TRUE(sized.error().ends_with("; temperature= and max_tokens= only supported on TERMINALS and @subgrammars")) << sized.error();
  Compiled g("start: a\na: \"x\"\n  | (\"y\" B)\nB: \"b\" C\nC: /(/");
  const std::string m = g.error();
  // Column 4 of "C: /(/" is the regex's opening slash.
  EXPECT_TRUE(m.starts_with("at 5(4): invalid regex \"(\" (in regex): ")) << m;
  // The caret sits 10 spaces in: the 7-character "   5 | " gutter plus 3 more to reach column 4.
  EXPECT_NE(m.find("   5 | C: /(/\n          ^\n"), std::string::npos) << m;
  // An unknown common terminal lists the whole table.
  Compiled imp("%import common.FOO\nstart: \"a\"");
  EXPECT_TRUE(imp.error().starts_with("at 1(1): Unknown common regex: common.FOO; following are available: common.DIGIT, "
                                      "common.HEXDIGIT, common.INT, "))
      << imp.error();
  // Only the start and end of the long list of available names are checked.
  EXPECT_NE(imp.error().find("common.C_COMMENT, common.SQL_COMMENT\n"), std::string::npos);
  // A nested grammar's failure is wrapped by both parsers.
  Compiled nested("start: %lark { start: missing }");
  EXPECT_NE(nested.error().find("unknown name: \"missing\""), std::string::npos) << nested.error();
}

// Every grammar must compile, then each yes string must be accepted and each no string rejected as
// a complete input. In the substring_words rows, any contiguous run of whole chunks is accepted,
// so "ello" (part of a word) and "hello world" (comma skipped) are rejected.
TEST(LarkCompiler, Languages) {
  struct Case {
    const char* grammar;
    std::vector<const char*> yes, no;
  } cases[] = {
      {"start: \"a\" b*\nb: \"b\" | \"c\"", {"a", "ab", "acbb"}, {"", "b", "aa"}},
      {"start: (\"a\" | \"b\") ~ 2 .. 3", {"ab", "bbb"}, {"a", "abab"}},
      {"start: \"a\"{2,}", {"aa", "aaaaa"}, {"a"}},
      {"start: \"a\" ~ 2 .. 2147483647", {"aa", "aaaaaaaaaaaaaa"}, {"a"}},
      {"start: [\"x\"] \"y\"", {"y", "xy"}, {"x"}},
      {"start: start \"a\" | \"b\"", {"b", "ba", "baaa"}, {"a", "ab"}},
      {"start: A\nA: /[a-z]+/ & /.*q.*/", {"q", "aqb"}, {"ab", "Q"}},
      {"start: A\nA: ~\"ab\"", {"", "a", "abc", "b"}, {"ab"}},
      {"start: A\nA: \"ab\"i", {"ab", "AB", "aB"}, {"a"}},
      {"start: A\nA: \"a.b\"i", {"a.b", "A.B"}, {"axb"}},
      {"start: A\nA: /x/is", {"x", "X"}, {"y"}},
      {"start: A\nA: \"-\"..\"/\"", {"-", ".", "/"}, {",", "0"}},
      {"start: A\nA: \"a\"..\"c\"+", {"a", "abc"}, {"d", ""}},
      {"start: WORD (\" \" WORD)*\n%import common.WORD", {"hi", "hi there"}, {"hi  there", "h1"}},
      {"start: NUM\n%import common.NUMBER -> NUM", {"12", "1.5e3"}, {"e3"}},
      {"start: WS DIGIT\n%import common (WS, DIGIT)", {" 1", "\t\n3"}, {"1"}},
      {"start: \"a\" \"b\"\n%ignore \" \"\n%ignore /#[^\\n]*\\n/", {"ab", " a b ", "a#c\nb"}, {"a c b"}},
      {"start: A\nA: %regex {\"substring_words\": \"hello, world\"}",
       {"", "hello", "hello,", ", world", "hello, world", " world"}, {"ello", "hello world", "world hello"}},
      {"start: A\nA: %regex {\"substring_chars\": \"abc\"}", {"", "a", "ab", "abc", "bc", "c"}, {"ac", "cb"}},
      {"start: A\nA: %regex {\"substring_chunks\": [\"x\", \"yz\"]}", {"", "x", "yz", "xyz"}, {"y", "xy"}},
      {"start: A\nA: %regex {\"substring_words\": \"a a\"}", {"a", " ", "a ", " a", "a a"}, {"aa", "a a a"}},
      {"start: A\nA: %regex {\"substring_words\": \"\\u00fcber 42_x\"}", {"\xc3\xbc" "ber", " 42_x", "\xc3\xbc" "ber 42_x"},
       {"ber", "42"}},
  };
  for (const auto& c : cases) {
    Compiled g(c.grammar);
    // ASSERT ends the test at the first grammar that fails to compile, since accepts() would
    // otherwise read an error as a start symbol.
    ASSERT_TRUE(g.start.has_value()) << c.grammar << ": " << g.error();
    for (const char* s : c.yes) EXPECT_TRUE(g.accepts(s)) << c.grammar << " should accept \"" << s << "\"";
    for (const char* s : c.no) EXPECT_FALSE(g.accepts(s)) << c.grammar << " should reject \"" << s << "\"";
  }
}

TEST(LarkCompiler, RulesTerminalsAndNodes) {
  {
    // A terminal used from ten rules is compiled once: one expression, one lexeme per use site
    // sharing it.
    std::string text = "start:";
    for (int i = 0; i < 10; ++i) text += " r" + std::to_string(i);
    text += "\n";
    for (int i = 0; i < 10; ++i) text += "r" + std::to_string(i) + ": T\n";
    text += "T: /[a-z]+[0-9]/\n";
    Compiled g(text);
    ASSERT_TRUE(g.start.has_value()) << g.error();
    // Gathers the expression ids of the non-skip lexemes. Ten use sites of T must reduce to one
    // distinct id.
    std::set<std::uint32_t> exprs;
    for (const auto& l : g.b.lexer_spec().lexemes())
      if (!l.is_skip) exprs.insert(l.compiled_expr.id);
    EXPECT_EQ(exprs.size(), 1u);
  }
  {
    // Direct recursion of start goes through a placeholder named "start_".
    Compiled g("start: \"(\" start \")\" | \"x\"");
    ASSERT_TRUE(g.start.has_value()) << g.error();
    // The placeholder symbol must exist in the final grammar, and the recursion through it must
    // still balance parentheses.
    EXPECT_TRUE(g.b.grammar().symbol_by_name("start_").has_value());
    EXPECT_TRUE(g.accepts("((x))"));
    EXPECT_FALSE(g.accepts("((x)"));
  }
  {
    // A rule name shared with a terminal resolves to the rule.
    Compiled g("start: a\na: \"r\"\n");
    ASSERT_TRUE(g.start.has_value());
    Compiled h("start: x\nx: \"rule\"\nX: \"terminal\"");
    // The lowercase reference x resolves to rule x, so its text "rule" is accepted.
    EXPECT_TRUE(h.accepts("rule"));
  }
  {
    // Stop values: the empty string gives a greedy stop-like lexeme, text a lazy one.
    Compiled empty("start: a\na[stop=\"\"]: /[a-z]+/");
    ASSERT_TRUE(empty.start.has_value()) << empty.error();
    Compiled text("start: a\na[stop=\"END\"]: /[a-z]+/");
    ASSERT_TRUE(text.start.has_value()) << text.error();
    // Checks the last lexeme added. For these grammars, that is the one produced from a's body
    // with its stop value.
    auto last = [](const Compiled& c) { return c.b.lexer_spec().lexemes().back(); };
    EXPECT_FALSE(last(empty).lazy);
    EXPECT_TRUE(last(empty).stop_like);
    EXPECT_TRUE(last(text).lazy);
  }
  {
    // Sized rules: a nested %json value and a grammar reference become grammar links.
    std::size_t json_calls = 0;
    // Stub schema compiler: it counts its calls and compiles every schema to a nested grammar
    // matching only the literal "{}".
    JsonSchemaCompiler json = [&](GrammarBuilder& b, const vantro::document::Value&, const JsonCompileOptions&) -> Result<SymIdx> {
      ++json_calls;
      VANTRO_TRY_ASSIGN(SymIdx s, b.begin_grammar(QuadrelOptions{}, vexil::RegexAst::no_match()));
      VANTRO_TRY_ASSIGN(NodeHandle n, b.literal("{}"));
      // The nested grammar's start node is a placeholder that must be bound to the literal, or it
      // would have no body.
      VANTRO_TRY(b.set_placeholder(*b.start_node(), n));
      return s;
    };
    Compiled g("start: a b %json {} %json {}\na[max_tokens=4]: %json {\"type\": \"object\"}\nb[temperature=0.5]: @other", json);
    ASSERT_TRUE(g.start.has_value()) << g.error();
    // Three %json uses, two in start and one in a, mean three calls. There is no caching by
    // schema.
    EXPECT_EQ(json_calls, 3u);
    std::set<std::string> nested;
    for (const auto& s : g.b.grammar().symbols())
      if (s.nested_grammar) nested.insert(s.nested_grammar->grammar.name);
    EXPECT_TRUE(nested.contains("other"));
    EXPECT_EQ(nested.size(), 4u);  // three distinct "%nested---" names and @other
  }
  {
    // Nested %lark grammars have their own names and options, and link to their start.
    Compiled g("start: \"<\" %lark { start: A\nA: \"x\" } \">\"\nA: \"y\"");
    ASSERT_TRUE(g.start.has_value()) << g.error();
    EXPECT_TRUE(g.accepts("<x>"));
    EXPECT_FALSE(g.accepts("<y>"));
  }
  {
    // %quadrel declarations merge key by key; a later non-object value replaces everything.
    Compiled g("%quadrel {\"no_forcing\": true}\n%quadrel {\"allow_initial_skip\": true}\nstart: \"a\"");
    ASSERT_TRUE(g.start.has_value()) << g.error();
    EXPECT_TRUE(g.b.lexer_spec().no_forcing);
    EXPECT_TRUE(g.b.lexer_spec().allow_initial_skip);
    // "%quadrel []" is not an object, so it replaces the merged settings and no_forcing falls back
    // to false.
    Compiled h("%quadrel {\"no_forcing\": true}\n%quadrel []\nstart: \"a\"");
    ASSERT_TRUE(h.start.has_value()) << h.error();
    EXPECT_FALSE(h.b.lexer_spec().no_forcing);
  }
  {
    // Token ranges: empty items are skipped, "+7" reads as 7.
    Compiled g("start: <[1,,3]> <[+7]>");
    ASSERT_TRUE(g.start.has_value()) << g.error();
    std::vector<std::vector<TokenRange>> ranges;
    for (const auto& l : g.b.lexer_spec().lexemes())
      if (!l.token_ranges.empty()) ranges.push_back(l.token_ranges);
    // Each range is a {low, high} pair, and a single number n becomes {n, n}.
    EXPECT_EQ(ranges, (std::vector<std::vector<TokenRange>>{{{1, 1}, {3, 3}}, {{7, 7}}}));
  }
}

// Deep chains are refused with a message rather than compiled by unbounded recursion. The check
// applies to rules, terminals and nested groups alike.
TEST(LarkCompiler, LongChainsOfReferencesAreRefused) {
  std::string text = "start: r0\n";
  for (int i = 0; i < 300; ++i) text += "r" + std::to_string(i) + ": r" + std::to_string(i + 1) + "\n";
  text += "r300: \"x\"\n";  // 300 rules and 300 bodies
  Compiled g(text);
  // The message is searched for rather than matched in full, and only its first 200 characters are
  // printed on failure, because it is long and carries a location.
  EXPECT_NE(g.error().find("rules, terminals and groups nest more than 500 deep; flatten the grammar"), std::string::npos)
      << g.error().substr(0, 200);
  std::string terms = "start: T0\n";
  for (int i = 0; i < 300; ++i) terms += "T" + std::to_string(i) + ": T" + std::to_string(i + 1) + "\n";
  terms += "T300: \"x\"\n";
  Compiled t(terms);
  EXPECT_NE(t.error().find("nest more than 500 deep"), std::string::npos);
  // Groups count too: a chain of rules whose bodies nest parentheses.
  std::string groups = "start: r0\n";
  for (int i = 0; i < 40; ++i) groups += "r" + std::to_string(i) + ": " + std::string(25, '(') + "r" + std::to_string(i + 1) + std::string(25, ')') + "\n";
  groups += "r40: \"x\"\n";
  EXPECT_NE(Compiled(groups).error().find("nest more than 500 deep"), std::string::npos);
  // Chains below the limit compile.
  std::string ok = "start: r0\n";
  // 150 chained rules, each with a literal before the next reference, stay within the limit and
  // compile.
  for (int i = 0; i < 150; ++i) ok += "r" + std::to_string(i) + ": \"a\" r" + std::to_string(i + 1) + "\n";
  ok += "r150: \"x\"\n";
  EXPECT_EQ(Compiled(ok).error(), "OK");
}

TEST(LarkCompiler, SubstringChunks) {
  // Words, single punctuation marks and spaces become separate chunks.
  EXPECT_EQ(split_words("hello, world"), (std::vector<std::string>{"hello", ",", " ", "world"}));
  // The two-byte UTF-8 letter stays inside its word, and digits and underscores join the word
  // chunk "42_x".
  EXPECT_EQ(split_words("\xc3\xbc" "ber 42_x"), (std::vector<std::string>{"\xc3\xbc" "ber", " ", "42_x"}));
  EXPECT_TRUE(split_words("").empty());
  // split_chars splits by UTF-8 character, so the two-byte é stays whole.
  EXPECT_EQ(split_chars("a\xc3\xa9" "b"), (std::vector<std::string>{"a", "\xc3\xa9", "b"}));
  vexil::RegexBuilder b;
  // An empty chunk list gives the regex matching only the empty string.
  EXPECT_EQ(substring_regex(b, {}), vexil::ExprRef::EMPTY_STRING);
  // A long chunk list is handled without recursion.
  std::vector<std::string> many;
  // Every third chunk is a space and the rest are "w" followed by i mod 7. So "w1w2 w4" is chunks
  // 1 to 4 in a row, while "w1w1" never occurs, because consecutive indices differ mod 7.
  for (int i = 0; i < 20000; ++i) many.push_back(i % 3 ? "w" + std::to_string(i % 7) : " ");
  const vexil::ExprRef big = substring_regex(b, many);
  // The fuel bounds the work spent building the 20000-chunk regex. Compilation must still succeed
  // within it.
  auto rx = vexil::Regex::new_with_fuel(b.exprset(), big, 100'000'000);
  ASSERT_TRUE(rx.has_value());
  EXPECT_TRUE(rx->is_match("w1w2 w4"));
  EXPECT_FALSE(rx->is_match("w1w1"));
}

// Common terminals against python3-lark's common.lark (tests/fixtures/lark_cases.py).
TEST(LarkOracle, CommonTerminals) {
  // The file is a stream of words. "T NAME" starts a new terminal, compiled as start: NAME with
  // its common import. Every other tag is followed by a hex input and "1" or "0" for the expected
  // acceptance.
  std::ifstream in(std::string(VANTRO_FIXTURES_DIR) + "/quadrel/lark_common.txt");
  if (!in) GTEST_SKIP() << "no python3-lark case file";
  std::string tag, a, b;
  std::optional<Compiled> g;
  std::string name;
  std::size_t checked = 0;
  std::set<std::string> names;
  while (in >> tag) {
    if (tag == "T") {
      in >> name;
      names.insert(name);
      g.emplace(fmt::format("start: {}\n%import common.{}\n", name, name));
      ASSERT_TRUE(g->start.has_value()) << name << ": " << g->error();
      continue;
    }
    in >> a >> b;
    const std::string s = from_hex(a);
    EXPECT_EQ(g->accepts(s), b == "1") << name << " on \"" << s << "\"";
    ++checked;
  }
  // Requiring 25 distinct names and over 1000 rows makes a short or partly read file fail instead
  // of passing with few checks.
  EXPECT_EQ(names.size(), 25u);
  EXPECT_GT(checked, 1000u);
}

// Acceptance of random grammars against python3-lark's Earley parser, on the grammar as built and
// after optimisation.
TEST(LarkOracle, AcceptanceDifferential) {
  // Same word stream as above. Here "G" carries a hex-encoded grammar, and every other row is
  // checked on two acceptors: one for the grammar as built and one for the optimised copy.
  std::ifstream in(std::string(VANTRO_FIXTURES_DIR) + "/quadrel/lark_differential.txt");
  if (!in) GTEST_SKIP() << "no python3-lark case file";
  std::string tag, a, b, grammar;
  std::optional<Compiled> g;
  std::optional<Grammar> opt;
  std::optional<lark_testing::Acceptor> raw, optimized;
  std::size_t grammars = 0, rows = 0;
  while (in >> tag) {
    if (tag == "G") {
      in >> a;
      grammar = from_hex(a);
      // Both acceptors are dropped before g and opt are replaced, since they were built from the
      // grammar and lexer spec those hold.
      optimized.reset();
      raw.reset();
      g.emplace(grammar);
      ASSERT_TRUE(g->start.has_value()) << grammar << g->error();
      opt.emplace(optimize(g->b.grammar()));
      // The optimised grammar's start symbol is found by its is_grammar_start flag, falling back
      // to 0 if no symbol has it.
      SymIdx ostart = 0;
      for (const auto& s : opt->symbols())
        if (s.props.is_grammar_start) {
          ostart = s.idx;
          break;
        }
      raw.emplace(g->b.grammar(), g->b.lexer_spec(), *g->start);
      // The optimised grammar is paired with the unoptimised builder's lexer spec, so only the
      // grammar side differs between the two acceptors.
      optimized.emplace(*opt, g->b.lexer_spec(), ostart);
      ++grammars;
      continue;
    }
    in >> a >> b;
    const std::string s = from_hex(a);
    EXPECT_EQ(raw->accepts(s), b == "1") << grammar << "on \"" << s << "\"";
    EXPECT_EQ(optimized->accepts(s), b == "1") << grammar << "optimised, on \"" << s << "\"";
    ++rows;
  }
  // The minimum counts make a short or partly read file fail the test.
  EXPECT_GE(grammars, 50u);
  EXPECT_GT(rows, 1000u);
}
