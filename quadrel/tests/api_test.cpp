/*
 * Tests the quadrel record readers and regex_rewrite against tables of inputs. Each table row
 * gives an input and whether it should be accepted, plus the exact error text when one is pinned.
 * After each table, a few parsed results are checked field by field. Readers that take an already
 * parsed Value get their input through parse; the other readers take raw text.
 */
#include <gtest/gtest.h>

#include "quadrel/api.hpp"
#include "vantro/document/json.hpp"

using namespace quadrel;

namespace {

// The result of parse_json is dereferenced directly, so every literal passed here must be
// well-formed JSON.
vantro::document::Value parse(std::string_view text) { return *vantro::document::parse_json(text, 128); }

TEST(Records, TopLevelGrammar) {
  struct Case {
    std::string json;
    bool ok;
    std::string error;  // the exact text, when given
  } cases[] = {
      {R"({"grammars": []})", true, ""},
      {R"({})", false, "missing field `grammars` at line 1 column 2"},
      {R"({"grammars": [{"name": "g", "lark_grammar": "start: \"a\""}], "max_tokens": null, "extra": 1})", true, ""},
      {R"({"grammars": [], "grammars": []})", false, "duplicate field `grammars` at line 1 column 27"},
      {R"([[], 5])", true, ""},
      {R"([[]])", false, "invalid length 1, expected struct TopLevelGrammar with 2 elements at line 1 column 4"},
      {R"({"grammars": [], "max_tokens": -1})", false, ""},
      {R"({"grammars": [{"name": "n", "json_schema": null, "lark_grammar": null}]})", true, ""},
      {R"({"grammars": []} x)", false, "trailing characters at line 1 column 18"},
      {R"(7)", false, ""},
  };
  for (const auto& c : cases) {
    auto r = read_top_level_grammar(c.json);
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    // An empty expected error checks only that the input fails, as for max_tokens -1 or a bare 7.
    if (!r && !c.error.empty()) {
      EXPECT_EQ(r.error().reader_text(), c.error) << c.json;
    }
  }
  // This case has max_tokens null and an unknown "extra" field, and it is accepted; the null
  // leaves max_tokens empty.
  auto one = read_top_level_grammar(cases[2].json);
  ASSERT_EQ(one->grammars.size(), 1u);
  EXPECT_EQ(one->grammars[0].name, "g");
  EXPECT_FALSE(one->max_tokens.has_value());
  // In the array form, grammars comes first and max_tokens second; "[[]]" fails because the form
  // needs both elements.
  auto arr = read_top_level_grammar("[[], 5]");
  EXPECT_EQ(arr->max_tokens, 5u);
  auto both_null = read_top_level_grammar(cases[7].json);
  EXPECT_FALSE(both_null->grammars[0].json_schema.has_value());
  EXPECT_FALSE(both_null->grammars[0].lark_grammar.has_value());
  EXPECT_NE(read_top_level_grammar("7").error().message.find("struct TopLevelGrammar"), std::string::npos);
  // 130 nested array pairs inside json_schema must fail with a recursion-limit error rather than
  // parse.
  std::string deep = R"({"grammars": [{"json_schema": )" + std::string(130, '[') + std::string(130, ']') + "}]}";
  EXPECT_NE(read_top_level_grammar(deep).error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(Records, OptionsAndExtensions) {
  auto ext = read_regex_ext(R"({"substring_words": "a b"})");
  ASSERT_TRUE(ext.has_value());
  // In the debug text, fields that were not given print as None.
  EXPECT_EQ(ext->debug(), "RegexExt { substring_chunks: None, substring_words: Some(\"a b\"), substring_chars: None }");
  // For a misspelt field, the error lists every accepted name in declaration order.
  EXPECT_EQ(read_regex_ext(R"({"substring_word": "a"})").error().message,
            "unknown field `substring_word`, expected one of `substring_chunks`, `substring_words`, `substring_chars`");

  EXPECT_EQ(*read_quadrel_options(parse("{}")), QuadrelOptions{});
  // A shorter array fills the leading fields in order: [true] sets only no_forcing, and four
  // elements are one too many.
  auto only_first = read_quadrel_options(parse("[true]"));
  ASSERT_TRUE(only_first.has_value());
  EXPECT_TRUE(only_first->no_forcing);
  EXPECT_FALSE(only_first->allow_invalid_utf8);
  EXPECT_EQ(read_quadrel_options(parse("[true, false, false, true]")).error().message,
            "invalid length 4, expected fewer elements in array");
  // no_forcing must be a JSON boolean, so the number 1 is refused.
  EXPECT_FALSE(read_quadrel_options(parse(R"({"no_forcing": 1})")).has_value());

  // Separators that are omitted take their defaults "," and ":".
  auto opts = read_json_compile_options(parse(R"({"whitespace_flexible": false})"));
  ASSERT_TRUE(opts.has_value());
  EXPECT_EQ(opts->item_separator, ",");
  EXPECT_EQ(opts->key_separator, ":");
  EXPECT_FALSE(opts->whitespace_flexible);
  EXPECT_EQ(read_json_compile_options(parse(R"({"bogus": 1})")).error().message,
            "unknown field `bogus`, expected one of `item_separator`, `key_separator`, `whitespace_flexible`, "
            "`whitespace_pattern`, `coerce_one_of`, `lenient`, `json_allowed_escapes`");
}

TEST(Records, AddedTokensVocabAndStopReasons) {
  auto ok = read_added_tokens(parse(R"([{"id": 3, "content": "<s>", "special": true, "lstrip": false}])"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0].id, 3u);
  // special has no default, so leaving it out fails. The array form with four elements is also
  // refused.
  EXPECT_EQ(read_added_tokens(parse(R"([{"id": 3, "content": "x"}])")).error().message, "missing field `special`");
  EXPECT_EQ(read_added_tokens(parse(R"([[3, "x", true, 1]])")).error().message, "invalid length 4, expected fewer elements in array");
  auto vocab = read_vocab(parse(R"({"a": 1, "b": 2})"));
  ASSERT_TRUE(vocab.has_value());
  EXPECT_EQ(vocab->at("b"), 2u);
  // Vocabulary ids must fit 32 bits unsigned, so -1 and 2^32 are both rejected.
  EXPECT_FALSE(read_vocab(parse(R"({"a": -1})")).has_value());
  EXPECT_FALSE(read_vocab(parse(R"({"a": 4294967296})")).has_value());
  // The JSON form is quoted, while the text form is the bare name.
  EXPECT_EQ(stop_reason_json(StopReason::EndOfSentence), "\"EndOfSentence\"");
  EXPECT_EQ(stop_reason_text(StopReason::ParserTooComplex), "ParserTooComplex");
}

}  // namespace

#include "regex_rewrite.hpp"

namespace {

// letters chooses which class escapes are expanded. A "/" is escaped once, even if already
// escaped. A trailing lone backslash is dropped, and "\\\\d" stays as is. Tabs and newlines become
// escapes, and UTF-8 passes through unchanged.
TEST(RegexRewrite, Table) {
  struct Case {
    std::string text, letters, out;
  } cases[] = {
      {"\\d+\\s", "dw", "[0-9]+\\s"},
      {"\\W", "dw", "[^0-9a-zA-Z_]"},
      {"\\S", "s", "[^ \\t\\n\\r\\f\\v]"},
      {"a/b", "", "a\\/b"},
      {"a\\/b", "", "a\\/b"},
      {"x\\", "dw", "x"},
      {"\\\\d", "d", "\\\\d"},
      {"[\\d]", "d", "[[0-9]]"},
      {"\\.\\d", "", "\\.\\d"},
      {"a\tb\n", "", "a\\tb\\n"},
      {"\xC3\xA9\\w", "w", "\xC3\xA9[0-9a-zA-Z_]"},
  };
  for (const auto& c : cases) EXPECT_EQ(regex_rewrite(c.text, c.letters), c.out) << c.text;
}

}  // namespace
