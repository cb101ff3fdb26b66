/*
 * Tests how a constraint type and its text become a TopLevelGrammar, and how the driver then
 * builds, compiles or validates it. It covers request-level errors, the JSON nesting limit, size
 * limits, logging by level, grouped warnings and references between grammars. Each test reads or
 * constructs the TopLevelGrammar first and only then builds or compiles it. Errors found while
 * reading the constraint and errors found while compiling therefore show up at separate steps.
 */
#include <gtest/gtest.h>

#include <string>

#include "quadrel/driver.hpp"
#include "vantro/document/json.hpp"

using namespace quadrel;

namespace {

// A non-empty `error` means the type must be refused with exactly that message. Otherwise the
// result holds one grammar whose name is checked, along with its Lark text when `lark` is set or
// the presence of a JSON schema when it is not. Type names match case-sensitively: "JSON" fails
// while "json" works. "json_object" ignores its text, a regex becomes a Lark `start` rule with its
// slashes escaped, and blank guidance text is refused.
TEST(FrontDoor, ConstraintTypes) {
  const struct {
    const char* type;
    const char* text;
    const char* error;          // empty: builds
    const char* name;           // the single grammar's name
    const char* lark;           // its Lark text, when it has one
  } cases[] = {
      {"JSON", "{}", "unknown constraint type: JSON", "", ""},
      {"json", "{}", "", "json_schema", nullptr},
      {"json_object", "not json at all", "", "json_schema", nullptr},
      {"regex", R"(\d+)", "", "regex", R"(start: /\d+/)"},
      {"regex", "a/b", "", "regex", R"(start: /a\/b/)"},
      {"lark", "start: \"x\"", "", "lark_grammar", "start: \"x\""},
      {"guidance", "   ", "Empty grammar", "", ""},
      {"quadrel", "start: \"y\"", "", "lark_grammar", "start: \"y\""},
  };
  for (const auto& c : cases) {
    auto r = top_level_from_constraint_type(c.type, c.text);
    // Dereferencing the message tests for a non-empty string without building one.
    if (*c.error) {
      ASSERT_FALSE(r) << c.type;
      EXPECT_EQ(r.error().display(), c.error);
      continue;
    }
    // The streamed r.error() is evaluated only when the assertion fails, so a successful result is
    // never asked for its error.
    ASSERT_TRUE(r) << c.type << ": " << r.error().display();
    ASSERT_EQ(r->grammars.size(), 1u);
    EXPECT_EQ(r->grammars[0].name, c.name);
    if (c.lark) EXPECT_EQ(r->grammars[0].lark_grammar, c.lark);
    else EXPECT_TRUE(r->grammars[0].json_schema.has_value());
  }
  // With empty text, "json_object" still yields a schema whose first entry has the value "object",
  // while "json" with empty text fails to read.
  auto obj = top_level_from_constraint_type("json_object", "");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->grammars[0].json_schema->entries()[0].value.text(), "object");
  EXPECT_FALSE(top_level_from_constraint_type("json", ""));
  // Native text with leading spaces reads without error. An empty grammars array is caught only by
  // compile_top_level_grammar.
  auto native = top_level_from_native_text("  {\"grammars\": []}");
  ASSERT_TRUE(native) << native.error().display();
  LogSink log;
  auto compiled = compile_top_level_grammar(std::move(*native), std::nullopt, log, EarleyLimits{}, {});
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().display(), "empty grammars array");
  // Unlike the spaces above, these two leading bytes are not skipped, so the text fails to read.
  EXPECT_FALSE(top_level_from_native_text("\xC2\xA0{}"));
}

// A schema text nested `depth` arrays or objects deep: a chain of "items" schemas, or "anyOf"
// lists (two levels per schema, so the innermost level is an object when `depth` is odd).
std::string nested_schema(bool any_of, int depth) {
  std::string open, close;
  int level = 1;
  // Each "items" wrapper adds one level and each "anyOf" wrapper adds two. "{}" is appended only
  // when the count lands exactly on `depth`. Example: anyOf with depth 3 gives level 1, then 3,
  // which yields {"anyOf":[{}]}. Depth 4 gives levels 1, 3 and 5, which yields
  // {"anyOf":[{"anyOf":[]}]}.
  for (; level < depth; level += any_of ? 2 : 1) {
    open += any_of ? R"({"anyOf":[)" : R"({"items":)";
    close = (any_of ? "]}" : "}") + close;
  }
  return open + (level == depth ? "{}" : "") + close;
}

// Depth 127 must read and compile for both shapes, and the 128th nesting level is refused with the
// column of its opening bracket. For items, 127 wrappers of 9 characters end at column 1143, so
// the 128th object opens at 1144. For anyOf at depth 129, 64 wrappers of 10 characters end with
// the 128th level's "[" at column 640.
TEST(FrontDoor, JsonSchemaNestingLimit) {
  const struct {
    bool any_of;
    int depth;
    const char* error;  // empty: reads and compiles
  } cases[] = {
      {false, 127, ""},
      {true, 127, ""},
      {false, 128, "recursion limit exceeded at line 1 column 1144"},
      {true, 129, "recursion limit exceeded at line 1 column 640"},
  };
  for (const auto& c : cases) {
    const std::string text = nested_schema(c.any_of, c.depth);
    auto r = top_level_from_constraint_type("json", text);
    if (*c.error) {
      ASSERT_FALSE(r) << c.depth;
      EXPECT_EQ(r.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.depth << (c.any_of ? " anyOf: " : " items: ") << r.error().display();
    // A successful read must also compile under default limits.
    auto built = build_grammar_with_lexer_spec(std::move(*r), std::nullopt, EarleyLimits{});
    EXPECT_TRUE(built) << c.depth << ": " << built.error().display();
  }
}

// Case 2 has a broken Lark text, yet the reported error concerns its second grammar lacking both
// sources. The list-wide checks therefore run before any grammar is compiled. Duplicate names are
// reported with an "@" prefix, and unnamed grammars can coexist.
TEST(Driver, RequestLevelChecksComeFirst) {
  // Builds a grammar entry with an optional name and Lark text, and with the schema `true` when
  // `json` is set.
  auto gl = [](std::optional<std::string> name, std::optional<std::string> lark, bool json) {
    GrammarWithLexer g;
    g.name = std::move(name);
    g.lark_grammar = std::move(lark);
    if (json) g.json_schema = vantro::document::Value::boolean(true);
    return g;
  };
  const struct {
    std::vector<GrammarWithLexer> grammars;
    const char* error;
  } cases[] = {
      {{gl("a", "start: \"x\"", false), gl("a", std::nullopt, true)}, "duplicate grammar name: @a"},
      {{gl(std::nullopt, "start: ???", false), gl(std::nullopt, std::nullopt, false)}, "grammar must have either lark_grammar or json_schema"},
      {{gl(std::nullopt, "start: \"x\"", true)}, "cannot have both lark_grammar and json_schema"},
      {{gl(std::nullopt, "start: \"x\"", false), gl(std::nullopt, std::nullopt, true)}, ""},
  };
  for (const auto& c : cases) {
    TopLevelGrammar t;
    t.grammars = c.grammars;
    auto r = build_grammar_with_lexer_spec(std::move(t), std::nullopt, EarleyLimits{});
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().display();
    }
  }
}

// At buffer level 2 the log holds the grammar, its optimized form and a build line. The extra
// lexeme "[a-z]+" is passed as the last argument.
TEST(Driver, CompilesAndLogsBySize) {
  auto schema = vantro::document::parse_json(R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]})");
  ASSERT_TRUE(schema);
  schema->own_strings();
  LogSink log;
  log.buffer_level = 2;
  auto cg = compile_top_level_grammar(top_level_from_json_schema(*schema), std::nullopt, log, EarleyLimits{}, {"[a-z]+"});
  ASSERT_TRUE(cg) << cg.error().display();
  EXPECT_NE(log.buffer.find("Grammar:\n"), std::string::npos);
  EXPECT_NE(log.buffer.find("  == Optimize ==>\n"), std::string::npos);
  EXPECT_NE(log.buffer.find("build grammar: "), std::string::npos);
  // At level 1 a regex grammar compiles without writing anything to the buffer.
  LogSink quiet;
  quiet.buffer_level = 1;
  ASSERT_TRUE(compile_top_level_grammar(top_level_from_regex("[0-9]+"), std::nullopt, quiet, EarleyLimits{}, {}));
  EXPECT_EQ(quiet.buffer, "");
  // The object schema needs more than three symbols, so building it under this limit fails.
  EarleyLimits tight;
  tight.grammar_size_limit = 3;
  auto big = build_grammar_with_lexer_spec(top_level_from_json_schema(*schema), std::nullopt, tight);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "grammar size (number of symbols) too big (limit for this grammar: 3)");
}

// Lenient mode turns unknown formats into warnings rather than errors. render() gives one line per
// distinct message and adds a count only when a message repeats: three "x" and one "y" here.
TEST(Driver, ValidationReportsWarnings) {
  auto schema = vantro::document::parse_json(
      R"({"x-quadrel":{"lenient":true},"anyOf":[{"type":"string","format":"x"},{"type":"string","format":"x"},
          {"type":"string","format":"x"},{"type":"string","format":"y"}]})");
  ASSERT_TRUE(schema);
  schema->own_strings();
  auto v = validate_top_level_grammar(top_level_from_json_schema(*schema), std::nullopt, EarleyLimits{});
  ASSERT_EQ(v.kind, GrammarValidation::Kind::Warnings) << v.error;
  EXPECT_EQ(v.render(), "Unknown format: x (3 times)\nUnknown format: y");
  auto ok = validate_top_level_grammar(top_level_from_regex("a+"), std::nullopt, EarleyLimits{});
  EXPECT_EQ(ok.kind, GrammarValidation::Kind::Valid);
  // A regex that does not parse gives Kind::Error with a non-empty message.
  auto bad = validate_top_level_grammar(top_level_from_regex("a("), std::nullopt, EarleyLimits{});
  EXPECT_EQ(bad.kind, GrammarValidation::Kind::Error);
  EXPECT_FALSE(bad.error.empty());
}

}  // namespace

namespace {

// A Lark rule embeds a JSON schema through %json and refers by @item to another grammar of the
// same request. The referenced grammar is appended to t.grammars. t is passed without std::move on
// the first build, so it can still be compiled afterwards. A reference to an absent name fails at
// build time.
TEST(Driver, LarkJsonValuesAndGrammarReferences) {
  TopLevelGrammar t = top_level_from_lark("start: \"n=\" %json {\"type\":\"integer\",\"maximum\":5} \";\" @item\n");
  GrammarWithLexer item;
  item.name = "item";
  auto schema = vantro::document::parse_json(R"({"enum":["a","b"]})");
  ASSERT_TRUE(schema);
  schema->own_strings();
  item.json_schema = std::move(*schema);
  t.grammars.push_back(std::move(item));
  auto r = build_grammar_with_lexer_spec(t, std::nullopt, EarleyLimits{});
  ASSERT_TRUE(r) << r.error().display();
  LogSink log;
  EXPECT_TRUE(compile_top_level_grammar(std::move(t), std::nullopt, log, EarleyLimits{}, {}));
  TopLevelGrammar dangling = top_level_from_lark("start: @nowhere\n");
  auto d = build_grammar_with_lexer_spec(std::move(dangling), std::nullopt, EarleyLimits{});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), "unknown grammar @nowhere");
}

}  // namespace
