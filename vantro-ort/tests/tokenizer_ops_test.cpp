/*
 * Checks that the binding's encode_prompt and decode_token_ids round-trip a small word-level
 * vocabulary, and that a failed encode_text keeps the library's message under the Tokenizer error
 * kind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantro/ort/tokenizer_ops.hpp"

namespace {

using namespace vantro::ort;

// Ids are positions in `vocab`, so {"[UNK]", "hello", "world"} maps hello to 1 and world to 2;
// input is split on whitespace before lookup.
lexmint::Tokenizer words(std::vector<std::string> vocab) {
  lexmint::Vocab v;
  for (std::size_t i = 0; i < vocab.size(); ++i) v.emplace(vocab[i], static_cast<lexmint::TokenId>(i));
  auto model = lexmint::models::WordLevel::builder().vocab(v).unk_token("[UNK]").build();
  lexmint::Tokenizer t(lexmint::ModelWrapper(std::move(model)));
  t.set_pre_tokenizer(lexmint::pre_tokenizers::WhitespaceSplit{});
  return t;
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
  auto model = lexmint::models::WordLevel::builder().vocab({{"hello", 0}}).unk_token("[UNK]").build();
  lexmint::Tokenizer strict(lexmint::ModelWrapper(std::move(model)));
  strict.set_pre_tokenizer(lexmint::pre_tokenizers::WhitespaceSplit{});
  // Encoding directly with the library first yields the message the wrapper is expected to carry.
  auto direct = lexmint::encode_text(strict, "bye", false);
  ASSERT_FALSE(direct.has_value());
  auto ids = vantro::ort::encode_text(strict, "bye", false);
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().kind(), OrtError::Kind::Tokenizer);
  // The wrapped error's display is the library's message with "Tokenizer error: " in front.
  EXPECT_EQ(ids.error().display(), "Tokenizer error: " + direct.error().message);
}

}  // namespace
