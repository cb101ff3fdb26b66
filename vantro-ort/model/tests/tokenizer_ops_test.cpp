/*
 * Checks that the vantro::ort tokenizer calls pass encoding and decoding through to lexmint. It
 * also checks that a lexmint failure becomes an OrtError of kind Tokenizer, whose display text is
 * built from lexmint's message. Each test builds a word-level tokenizer from JSON text.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lexmint/reader/tokenizer_file.hpp"
#include "vantro/ort/tokenizer_ops.hpp"

namespace {

using namespace vantro::ort;

// A word-level tokenizer that splits on white space; `vocab` entries take ids in order.
lexmint::Tokenizer words(const std::vector<std::string>& vocab) {
  // Builds the vocab object body with entries separated by commas, each word mapped to its index:
  // {"a", "b"} gives "a": 0, "b": 1.
  std::string entries;
  for (std::size_t i = 0; i < vocab.size(); ++i) entries += fmt::format("{}\"{}\": {}", i ? ", " : "", vocab[i], i);
  auto t = lexmint::reader::read_tokenizer_json(fmt::format(
      R"({{"version": "1.0", "truncation": null, "padding": null, "added_tokens": [], "normalizer": null,
          "pre_tokenizer": {{"type": "WhitespaceSplit"}}, "post_processor": null, "decoder": null,
          "model": {{"type": "WordLevel", "vocab": {{{}}}, "unk_token": "[UNK]"}}}})",
      entries));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(t.has_value()) << t.error().reader_text();
  return std::move(t).value();
}

TEST(TokenizerOps, EncodeAndDecodeThroughTheBinding) {
  auto t = words({"[UNK]", "hello", "world"});
  auto ids = vantro::ort::encode_prompt(t, "hello world");
  ASSERT_TRUE(ids.has_value()) << ids.error().display();
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{1, 2}));
  auto text = vantro::ort::decode_token_ids(t, *ids);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "hello world");
}

TEST(TokenizerOps, FailuresBecomeTheTokenizerKind) {
  // No unknown token in the vocabulary: an unseen word cannot be encoded.
  auto strict = words({"hello"});
  auto direct = lexmint::encode_text(strict, "bye", false);
  ASSERT_FALSE(direct.has_value());
  auto ids = vantro::ort::encode_text(strict, "bye", false);
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().kind(), OrtError::Kind::Tokenizer);
  // The display text is "Tokenizer error: " followed by lexmint's exact message.
  EXPECT_EQ(ids.error().display(), "Tokenizer error: " + direct.error().message);
}

}  // namespace
