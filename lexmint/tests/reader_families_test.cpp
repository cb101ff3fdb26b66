// One small tokenizer file per model family, read and run end to end, with ids, offsets and
// decoded text worked out by hand; and variants that change one setting.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lexmint/added_vocabulary.hpp"
#include "lexmint/reader/tokenizer_file.hpp"
#include "vantro/base/diagnostics.hpp"

#include <fmt/format.h>

namespace lexmint::reader {
namespace {

std::string data_path(std::string_view name) {
  return std::string(VANTRO_SOURCE_DIR) + "/lexmint/tests/data/reader/" + std::string(name);
}

std::string load_text(std::string_view name) {
  std::ifstream in(data_path(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `text` with the one occurrence of `from` replaced by `to`.
std::string with(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct Golden {
  std::string input;
  std::vector<TokenId> ids;
  std::vector<Offsets> offsets;
  std::string decoded;
};

void expect_golden(const std::string& document, const Golden& g) {
  auto tokenizer = read_tokenizer_json(document);
  ASSERT_TRUE(tokenizer) << tokenizer.error().reader_text();
  auto encoding = tokenizer->encode(g.input, true);
  ASSERT_TRUE(encoding) << encoding.error().display();
  EXPECT_EQ(encoding->ids(), g.ids) << g.input;
  EXPECT_EQ(encoding->offsets(), g.offsets) << g.input;
  auto decoded = decode_token_ids(*tokenizer, encoding->ids());
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(*decoded, g.decoded) << g.input;
}

TEST(ReaderFamilies, ByteLevelBpe) {
  const std::string doc = load_text("bpe_byte_level.json");
  // "hello" and " world" merge whole; the post-processor trims the space from the offsets.
  expect_golden(doc, {"hello world!", {11, 16, 17}, {{0, 5}, {6, 11}, {11, 12}}, "hello world!"});
  // The special token is cut out before the model; the model does not know it, so it gets the
  // vocabulary size as its id.
  expect_golden(doc, {"hello<|endoftext|>", {11, 18}, {{0, 5}, {5, 18}}, "hello"});
  expect_golden(with(doc, R"("post_processor": {"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true)",
                     R"("post_processor": {"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": false)"),
                {"hello world!", {11, 16, 17}, {{0, 5}, {5, 11}, {11, 12}}, "hello world!"});
  // Merges written as strings give the same model.
  std::string strings = doc;
  auto start = strings.find("\"merges\"");
  auto end = strings.find("]]", start) + 2;
  strings.replace(start, end - start,
                  "\"merges\": [\"h e\", \"l l\", \"he ll\", \"hell o\", \"\u0120 w\", \"o r\", \"\u0120w or\", "
                  "\"\u0120wor l\", \"\u0120worl d\"]");
  expect_golden(strings, {"hello world!", {11, 16, 17}, {{0, 5}, {6, 11}, {11, 12}}, "hello world!"});
}

TEST(ReaderFamilies, ByteLevelBpeMergeStringsMustNotMix) {
  auto t = read_tokenizer_json(with(load_text("bpe_byte_level.json"), R"(["h", "e"], ["l", "l"])", R"("h e", "l l")"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "data did not match any variant of untagged enum MergeType");
}

TEST(ReaderFamilies, MetaspaceBpeWithByteFallback) {
  const std::string doc = load_text("bpe_metaspace_byte_fallback.json");
  // "▁hi▁té": merges give ▁hi and ▁t; é is not in the vocabulary and falls back to its bytes.
  const Golden golden{"hi té", {1, 9, 11, 3, 4}, {{0, 0}, {0, 2}, {2, 4}, {4, 6}, {4, 6}}, "hi té"};
  expect_golden(doc, golden);
  // The older layout: the normalizer prepends and replaces, no pre-tokenizer.
  std::string prepend_replace = with(
      doc, R"("normalizer": null,)",
      R"("normalizer": {"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": "\u2581"},
         {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]},)");
  prepend_replace = with(prepend_replace,
                         R"("pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": false},)",
                         R"("pre_tokenizer": null,)");
  expect_golden(prepend_replace, golden);
  // Without byte fallback, é is the unknown token.
  expect_golden(with(doc, R"("byte_fallback": true)", R"("byte_fallback": false)"),
                {"hi té", {1, 9, 11, 0}, {{0, 0}, {0, 2}, {2, 4}, {4, 6}}, "hi t"});
}

TEST(ReaderFamilies, UnigramWithPrecompiledAndMetaspace) {
  const std::string doc = load_text("unigram_precompiled.json");
  // "▁ab" (-1.5) beats "▁a"+"b" (-3); "▁b" is only reachable as "▁"+"b".
  expect_golden(doc, {"ab b", {4, 1, 3}, {{0, 2}, {2, 3}, {3, 4}}, "ab b"});
  // Never prepending: "ab" becomes "a"+"b".
  std::string never = with(doc, R"("pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always")",
                           R"("pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "never")");
  expect_golden(never, {"ab b", {5, 3, 1, 3}, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, "ab b"});
  // A character map (one 256-unit trie block per node) that maps the ligature U+FB01 to "ab":
  // the ids are those of "ab b", the offsets point into the original text.
  std::string charsmap = load_text("ligature_fi_to_ab.charsmap.b64");
  expect_golden(with(doc, "AAAAAA==", charsmap), {"\uFB01 b", {4, 1, 3}, {{0, 3}, {3, 4}, {4, 5}}, "ab b"});
}

TEST(ReaderFamilies, WordPieceBert) {
  const std::string doc = load_text("wordpiece_bert.json");
  const Golden golden{"Hello, unaffable world",
                      {2, 4, 8, 5, 6, 7, 9, 3},
                      {{0, 0}, {0, 5}, {5, 6}, {7, 9}, {9, 12}, {12, 16}, {17, 22}, {0, 0}},
                      "hello, unaffable world"};
  expect_golden(doc, golden);
  std::string bert_processing = doc;
  auto start = bert_processing.find("\"post_processor\"");
  auto end = bert_processing.find("\"decoder\"");
  bert_processing.replace(start, end - start,
                          R"("post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
  )");
  expect_golden(bert_processing, golden);
  // Not lowercasing: "Hello" is unknown.
  expect_golden(with(doc, R"("lowercase": true)", R"("lowercase": false)"),
                {"Hello, unaffable world",
                 {2, 1, 8, 5, 6, 7, 9, 3},
                 {{0, 0}, {0, 5}, {5, 6}, {7, 9}, {9, 12}, {12, 16}, {17, 22}, {0, 0}},
                 ", unaffable world"});
}

TEST(ReaderFamilies, WordLevel) {
  const std::string doc = load_text("wordlevel.json");
  expect_golden(doc, {"the cat sat on.", {1, 2, 3, 0, 4}, {{0, 3}, {4, 7}, {8, 11}, {12, 14}, {14, 15}},
                      "the cat sat [UNK] ."});
  expect_golden(with(doc, R"({"type": "Whitespace"})", R"({"type": "WhitespaceSplit"})"),
                {"the cat sat on.", {1, 2, 3, 0}, {{0, 3}, {4, 7}, {8, 11}, {12, 15}}, "the cat sat [UNK]"});
}

TEST(ReaderFamilies, AddedTokensOnLoad) {
  const std::string model = R"("model": {"type": "WordLevel", "vocab": {"a": 0, "b": 1, "c": 2}, "unk_token": "a"})";
  auto entry = [](int id, std::string_view content, bool special) {
    return fmt::format(R"({{"id": {}, "content": "{}", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": {}}})",
                       id, content, special ? "true" : "false");
  };
  // Declared ids play no part: new tokens take the vocabulary size onwards in document order, a
  // known content keeps the model's id; an empty content is not registered.
  std::string doc = "{\"added_tokens\": [" + entry(101, "<y>", false) + ", " + entry(100, "<x>", true) + ", " +
                    entry(7, "b", true) + ", " + entry(9, "", true) + "], " + model + "}";
  auto capture = std::make_shared<vantro::diag::CapturingSubscriber>();
  vantro::diag::ScopedSubscriber scoped(capture);
  auto t = read_tokenizer_json(doc);
  ASSERT_TRUE(t) << t.error().reader_text();
  EXPECT_EQ(t->token_to_id("<y>"), std::optional<TokenId>(3));
  EXPECT_EQ(t->token_to_id("<x>"), std::optional<TokenId>(4));
  EXPECT_EQ(t->token_to_id("b"), std::optional<TokenId>(1));
  EXPECT_TRUE(t->added_vocabulary().is_special("b"));
  EXPECT_FALSE(t->added_vocabulary().is_special(""));
  // The declared id of "b" differs from the model's: a warning, nothing more.
  auto warnings = capture->matching("Warning: Token 'b' was expected to have ID '7' but was given ID '1'");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "lexmint::tokenizer::serialization");
  EXPECT_EQ(capture->matching("<x>").size(), 0u);

  // The same tokens before or after the model give the same tokenizer.
  std::string after = "{" + model + ", \"added_tokens\": [" + entry(101, "<y>", false) + ", " + entry(100, "<x>", true) + "]}";
  auto t2 = read_tokenizer_json(after);
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->token_to_id("<y>"), std::optional<TokenId>(3));
  EXPECT_EQ(t2->token_to_id("<x>"), std::optional<TokenId>(4));
}

TEST(ReaderFamilies, FilesAndFailureTexts) {
  auto t = read_tokenizer_file(data_path("wordlevel.json"));
  ASSERT_TRUE(t) << t.error().reader_text();
  auto missing = read_tokenizer_file(data_path("no-such-file.json"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no-such-file.json"), std::string::npos);
  auto bad = read_tokenizer_json("{\"version\": \"2.0\"}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(tokenizer_error_text(bad.error()), "Tokenizer error: Unknown tokenizer version '2.0' at line 1 column 18");
  auto not_utf8 = read_tokenizer_json("{\"version\": \"\xff\"}");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().reader_text(), "the tokenizer file is not valid UTF-8 text; it must be UTF-8 encoded JSON");
  // A user's text that ends like a place is kept as it is.
  auto odd = read_tokenizer_json("{\"version\": \"at line 3 column 4\"}");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().reader_text(), "Unknown tokenizer version 'at line 3 column 4' at line 1 column 33");
}

}  // namespace
}  // namespace lexmint::reader
