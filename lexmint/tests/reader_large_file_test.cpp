// Large tokenizer files: the 150k-token byte-level BPE fixture, and a file with many added tokens.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "lexmint/reader/tokenizer_file.hpp"

namespace lexmint::reader {
namespace {

TEST(ReaderLargeFiles, ByteLevelBpe150k) {
  std::filesystem::path path = std::filesystem::path(VANTRO_FIXTURES_DIR) / "tokenizer-files" / "bpe-150k" / "tokenizer.json";
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  auto tokenizer = read_tokenizer_file(path);
  ASSERT_TRUE(tokenizer) << tokenizer.error().reader_text();
  EXPECT_EQ(tokenizer->get_vocab_size(false), 150000u);
  EXPECT_EQ(tokenizer->get_vocab_size(true), 150004u);
  EXPECT_EQ(tokenizer->token_to_id("<|im_end|>"), std::optional<TokenId>(150002));
  const std::string text = "the quick brown fox, 12 jumps!\n<|endoftext|> over: the lazy dog";
  auto ids = encode_text(*tokenizer, text, true);
  ASSERT_TRUE(ids) << ids.error().display();
  EXPECT_NE(std::find(ids->begin(), ids->end(), 150000u), ids->end());
  auto back = tokenizer->decode(*ids, false);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, text);
}

// Registration indexes what it has registered, so a file with tens of thousands of added tokens
// loads in one pass; each new token takes the next id after the model's vocabulary.
TEST(ReaderLargeFiles, ManyAddedTokens) {
  constexpr int kTokens = 30000;
  std::string doc = R"({"model": {"type": "WordLevel", "vocab": {"a": 0, "b": 1}, "unk_token": "a"}, "added_tokens": [)";
  for (int i = 0; i < kTokens; ++i) {
    doc += fmt::format(R"({}{{"id": {}, "content": "<t{}>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": {}}})",
                       i ? "," : "", i + 2, i, i % 2 ? "true" : "false");
  }
  doc += "]}";
  auto tokenizer = read_tokenizer_json(doc);
  ASSERT_TRUE(tokenizer) << tokenizer.error().reader_text();
  EXPECT_EQ(tokenizer->get_vocab_size(true), static_cast<std::size_t>(kTokens + 2));
  EXPECT_EQ(tokenizer->token_to_id("<t29999>"), std::optional<TokenId>(kTokens + 1));
  auto ids = encode_text(*tokenizer, "<t7>a<t12345>", false);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<TokenId>{9, 0, 12347}));
}

}  // namespace
}  // namespace lexmint::reader
