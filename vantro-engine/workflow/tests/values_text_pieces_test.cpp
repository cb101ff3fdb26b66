// The pieces a stream delivers: the text each token adds to the decoded text, joining to the whole
// decode, with characters split over tokens held back until complete.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lexmint/reader/tokenizer_file.hpp"
#include "pipeline/values/text_pieces.hpp"

namespace vantro::engine::core {
namespace {

lexmint::Tokenizer read_json(const std::string& text) {
  auto tokenizer = lexmint::reader::read_tokenizer_json(text);
  if (!tokenizer) throw std::runtime_error(tokenizer.error().reader_text());
  return std::move(*tokenizer);
}

lexmint::Tokenizer read_file(const char* name) {
  std::ifstream in(std::string(VANTRO_SOURCE_DIR) + "/lexmint/tests/data/reader/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return read_json(text.str());
}

// Byte-level BPE whose two byte tokens are the halves of "é" (C3 A9).
const char* const kByteLevel = R"({
  "version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [{"id": 5, "content": "<|endoftext|>", "single_word": false, "lstrip": false, "rstrip": false,
                    "normalized": false, "special": true}],
  "normalizer": null,
  "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true, "use_regex": true},
  "post_processor": null,
  "decoder": {"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true, "use_regex": true},
  "model": {"type": "BPE", "dropout": null, "unk_token": null, "continuing_subword_prefix": null,
            "end_of_word_suffix": null, "fuse_unk": false, "byte_fallback": false, "ignore_merges": false,
            "vocab": {"h": 0, "\u00c3": 1, "\u00a9": 2, "\u0120": 3, "\u0120h": 4},
            "merges": [["\u0120", "h"]]}
})";

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

TEST(TextPieces, EachPieceIsWhatItsTokenAddsToTheDecodedText) {
  const auto metaspace = read_file("bpe_metaspace_byte_fallback.json");
  const auto byte_level = read_json(kByteLevel);
  const std::string e_acute = "\xC3\xA9", bad = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    const lexmint::Tokenizer& tokenizer;
    std::vector<TokenId> ids;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      // ▁hi ▁ <0xC3> <0xA9> ▁t h </s>: alone, each piece would lose its leading blank.
      // Byte tokens wait for the end of their run.
      {"metaspace, é split over byte tokens", metaspace, {9, 5, 3, 4, 11, 6, 2},
       {"hi", " ", "", "", e_acute + " t", "h", ""}},
      {"metaspace, words", metaspace, {9, 11, 9}, {"hi", " t", " hi"}},
      {"metaspace, ends inside a character", metaspace, {9, 5, 3}, {"hi", " ", bad}},
      {"metaspace, a byte run held until it ends", metaspace, std::vector<TokenId>(10, 3),
       {"", "", "", "", "", "", "", "", "", bad + bad + bad + bad + bad + bad + bad + bad + bad + bad}},
      // é, then a byte that makes the whole run invalid: every byte of it decodes to U+FFFD.
      {"metaspace, a run that turns invalid late", metaspace, {9, 3, 4, 4, 6}, {"hi", "", "", "", bad + bad + bad + "h"}},
      // h Ġ Ã © Ġh <|endoftext|>
      {"byte-level, é split over byte tokens", byte_level, {0, 3, 1, 2, 4, 5}, {"h", " ", "", e_acute, " h", ""}},
      {"byte-level, the split character first", byte_level, {1, 2, 0}, {"", e_acute, "h"}},
  };
  for (const auto& c : cases) {
    const values::TokenizerTextDecoder decoder(c.tokenizer);
    auto pieces = values::text_pieces(decoder, c.ids);
    ASSERT_TRUE(pieces) << c.what << ": " << pieces.error().to_string();
    EXPECT_EQ(*pieces, c.pieces) << c.what;
    auto whole = decoder.decode_token_ids(c.ids);
    ASSERT_TRUE(whole) << c.what;
    EXPECT_EQ(joined(*pieces), *whole) << c.what;
  }
}

// A stream whose end is not known in advance: what is held back comes out on flush.
TEST(TextPieces, FlushReleasesWhatIsHeldBack) {
  const auto metaspace = read_file("bpe_metaspace_byte_fallback.json");
  const values::TokenizerTextDecoder decoder(metaspace);
  values::TextPieces pieces;
  std::string all;
  for (TokenId id : {9, 5, 3}) {
    auto piece = pieces.push(decoder, id, false);
    ASSERT_TRUE(piece);
    all += *piece;
  }
  EXPECT_EQ(all, "hi ");
  auto held = pieces.flush(decoder);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, "\xEF\xBF\xBD");
  auto again = pieces.flush(decoder);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "");
}

}  // namespace
}  // namespace vantro::engine::core
