/*
 * Tests the Tokenizer end to end on two small tokenizers built here: a word-level model split on
 * whitespace and a byte-level BPE. Each test sets a post-processor, truncation, padding or added
 * tokens on a fresh tokenizer, then checks the ids, offsets, masks or decoded text. The offset
 * tests check rules over a shared set of texts: offsets stay in order, inside the input and on
 * character boundaries. The last tests run one tokenizer from several threads and check the
 * parallelism switch, whose environment value is read once per process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "lexmint/added_vocabulary.hpp"
#include "lexmint/decoders.hpp"
#include "lexmint/model.hpp"
#include "lexmint/normalizer.hpp"
#include "lexmint/parallelism.hpp"
#include "lexmint/pre_tokenizer.hpp"
#include "lexmint/processors.hpp"
#include "lexmint/tokenizer.hpp"
#include "lexmint/unicode.hpp"
#include "lexmint/utils/padding.hpp"
#include "lexmint/utils/truncation.hpp"
#include "test_fixtures.hpp"

namespace lexmint {
namespace {

using Ids = std::vector<TokenId>;

// Word-level model over whitespace-separated words: B=0 x=1 y=2 E=3 C=4 [UNK]=5 Hello=6 world=7.
Tokenizer word_tokenizer() {
  // Ids follow list order through vocab_of, so B=0 and E=3; these match the ids that template_of
  // and BertProcessing give the special tokens.
  auto model = models::WordLevel::builder()
                   .vocab(fixtures::vocab_of({"B", "x", "y", "E", "C", "[UNK]", "Hello", "world"}))
                   .unk_token("[UNK]")
                   .build();
  Tokenizer t(ModelWrapper(std::move(model)));
  t.set_pre_tokenizer(pre_tokenizers::WhitespaceSplit{});
  return t;
}

// Each "$A" becomes the A sequence piece and each other string a special token piece; the pair
// template is a copy of the single one.
processors::TemplateProcessing template_of(std::vector<std::string> single) {
  processors::TemplateProcessingDeserializer d;
  for (const auto& part : single) {
    if (part == "$A") {
      d.single.push_back({processors::Piece::Sequence{processors::SequenceId::A, 0}});
    } else {
      d.single.push_back({processors::Piece::SpecialToken{part, 0}});
      // The special token's id is 0 for "B" and 3 for any other name, matching B and E in
      // word_tokenizer's vocabulary.
      d.special_tokens[part] = {part, {part == "B" ? 0u : 3u}, {part}};
    }
  }
  d.pair = d.single;
  return *processors::TemplateProcessing::from_deserializer(std::move(d));
}

// Byte-level BPE with every byte and a few merges.
Tokenizer byte_level_tokenizer() {
  Vocab vocab;
  TokenId next = 0;
  for (int b = 0; b < 256; ++b) vocab.emplace(unicode::to_utf8(byte_to_char()[b]), next++);
  models::Merges merges = {{"\u0120", "w"}, {"o", "r"}, {"\u0120w", "or"}, {"l", "d"}, {"\u0120wor", "ld"}, {"H", "e"}};
  for (const auto& [a, b] : merges) vocab.emplace(a + b, next++);
  auto bpe = models::BPE::builder().vocab_and_merges(std::move(vocab), merges).build();
  Tokenizer t(ModelWrapper(std::move(*bpe)));
  // The same ByteLevel type serves as pre-tokenizer and decoder, so decode maps byte characters
  // back to the input bytes.
  t.set_pre_tokenizer(ByteLevel{false, true, true});
  t.set_decoder(ByteLevel{});
  return t;
}

// A failed encode records a test failure with its message and gives empty ids, so the caller's
// comparison still runs.
Ids ids_of(const Result<Encoding>& e) {
  EXPECT_TRUE(e) << (e ? "" : e.error().message);
  return e ? e->ids() : Ids{};
}

// BertProcessing adds B (0) before and E (3) after, so even empty text gives {0, 3} with special
// tokens on.
TEST(Tokenizer, EncodeStagesAndSpecialTokens) {
  Tokenizer t = word_tokenizer();
  t.set_post_processor(processors::BertProcessing{{"E", 3}, {"B", 0}});
  EXPECT_EQ(ids_of(t.encode("", false)), Ids{});
  EXPECT_EQ(ids_of(t.encode("", true)), (Ids{0, 3}));
  EXPECT_EQ(ids_of(t.encode("x y", true)), (Ids{0, 1, 2, 3}));

  // The model has ids 0 to 7, so the added token gets 8; it is matched inside "x<sp>y" even
  // without spaces around it.
  AddedToken special{"<sp>", false, false, false, false, true};
  ASSERT_EQ(*t.add_tokens({special}), 1u);
  EXPECT_EQ(ids_of(t.encode("<sp>", false)), (Ids{8}));
  EXPECT_EQ(ids_of(t.encode("x<sp>y", false)), (Ids{1, 8, 2}));

  // "\xC3" opens a two-byte UTF-8 sequence with nothing after it.
  auto invalid = t.encode("x \xC3", false);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "Input text is not valid UTF-8; pass the text as UTF-8");

  auto enc = t.encode("\u00E9x Hello", false);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->offsets(), (std::vector<Offsets>{{0, 3}, {4, 9}}));
  EXPECT_EQ(enc->words(), (std::vector<std::optional<std::uint32_t>>{0, 1}));
}

TEST(Tokenizer, TruncationBudgetAndPadding) {
  Tokenizer t = word_tokenizer();
  t.set_post_processor(processors::BertProcessing{{"E", 3}, {"B", 0}});
  // With two special tokens added, a limit of 10 keeps 8 words plus B and E; without them it keeps
  // 10 words, so the first id is x (1).
  t.set_truncation(TruncationParams{TruncationDirection::Right, 10, TruncationStrategy::LongestFirst, 0});
  const std::string twelve = "x x x x x x x x x x x x";
  EXPECT_EQ(t.encode(twelve, true)->size(), 10u);
  EXPECT_EQ(t.encode(twelve, true)->ids().front(), 0u);
  EXPECT_EQ(t.encode(twelve, false)->size(), 10u);
  EXPECT_EQ(t.encode(twelve, false)->ids().front(), 1u);

  // A limit of 1 is below the 2 tokens BertProcessing adds, so encoding with special tokens fails.
  t.set_truncation(TruncationParams{TruncationDirection::Right, 1, TruncationStrategy::LongestFirst, 0});
  auto refused = t.encode("x", true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("raise the truncation max_length"), std::string::npos);

  t.set_truncation(std::nullopt);
  PaddingParams pad;
  pad.strategy = Fixed{6};
  pad.pad_id = 5;
  pad.pad_token = "[UNK]";
  // "x y" with B and E is 4 tokens; Fixed{6} adds two pad ids (5) with attention mask 0.
  t.set_padding(pad);
  auto padded = t.encode("x y", true);
  EXPECT_EQ(padded->ids(), (Ids{0, 1, 2, 3, 5, 5}));
  EXPECT_EQ(padded->attention_mask(), (std::vector<std::uint32_t>{1, 1, 1, 1, 0, 0}));
}

TEST(Tokenizer, DecodeAndVocabulary) {
  Tokenizer t = word_tokenizer();
  EXPECT_EQ(*t.decode({}, true), "");
  // Id 999 has no token; the decoded text shows it is left out.
  EXPECT_EQ(*t.decode(Ids{6, 999, 7}, true), "Hello world");
  AddedToken special{"E", false, false, false, false, true};
  AddedToken renamed{"Goodbye", false, false, false, false, false};
  // The model already has "E", so only "Goodbye" takes a new id (8) and the count with added
  // tokens rises by one, from 8 to 9.
  ASSERT_EQ(*t.add_tokens({special, renamed}), 2u);
  EXPECT_EQ(t.token_to_id("E"), 3u);       // the model's id is reused
  EXPECT_EQ(t.token_to_id("Goodbye"), 8u);
  // Skipping special tokens drops "E" (id 3) from the text; without skipping it stays.
  EXPECT_EQ(*t.decode(Ids{6, 3, 8}, true), "Hello Goodbye");
  EXPECT_EQ(*t.decode(Ids{6, 3, 8}, false), "Hello E Goodbye");
  EXPECT_EQ(t.id_to_token(8), "Goodbye");
  EXPECT_FALSE(t.id_to_token(999));
  EXPECT_EQ(t.get_vocab_size(false), 8u);
  EXPECT_EQ(t.get_vocab_size(true), 9u);
  EXPECT_EQ(t.get_vocab(true).at("Goodbye"), 8u);

  Tokenizer b = byte_level_tokenizer();
  auto bytes = b.encode("\u00E9x", false);  // byte tokens of one character share its span
  EXPECT_EQ(bytes->offsets(), (std::vector<Offsets>{{0, 2}, {0, 2}, {2, 3}}));
  auto world = b.token_to_id("\u0120world");
  ASSERT_TRUE(world);
  EXPECT_EQ(*b.decode(Ids{*b.token_to_id("H"), *world}, true), "H world");
}

// encode_prompt takes the post-processed ids; when the template's leading id equals the first id
// of the text, the cases show one copy is dropped.
TEST(Tokenizer, EncodePromptDuplicateLeadingId) {
  struct Case {
    const char* name;
    std::vector<std::string> tmpl;
    std::string text;
    Ids expected;
  };
  // With B $A, "B x y" gives B B x y before the drop, so {0, 1, 2}; with $A E, "B B x" keeps both
  // Bs and the trailing E (3).
  const std::vector<Case> cases = {
      {"duplicated lead dropped", {"B", "$A"}, "B x y", {0, 1, 2}},
      {"first ids differ", {"B", "$A"}, "C x", {0, 4, 1}},
      {"only the lead", {"B", "$A"}, "B", {0}},
      {"empty text", {"B", "B", "$A"}, "", {0, 0}},
      // The text begins with a repeated id and the post-processor adds a trailing token: the
      // trailing token is kept.
      {"trailing special kept", {"$A", "E"}, "B B x", {0, 0, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tokenizer t = word_tokenizer();
    t.set_post_processor(template_of(c.tmpl));
    auto ids = encode_prompt(t, c.text);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, c.expected);
  }
  Tokenizer failing = word_tokenizer();
  // word_tokenizer has no post-processor, so "x y" is 2 tokens over the limit of 1, and OnlySecond
  // has no second sequence to cut.
  failing.set_truncation(TruncationParams{TruncationDirection::Right, 1, TruncationStrategy::OnlySecond, 0});
  auto err = encode_prompt(failing, "x y");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "Truncation error: Second sequence not provided");
  EXPECT_EQ(*decode_token_ids(word_tokenizer(), {}), "");
}

// Covers empty text, CJK, combining marks, a joined emoji sequence, whitespace runs, CRLF, the
// added token "<|sp|>", a 401-byte text and a combining mark after precomposed characters.
std::vector<std::string> invariant_texts() {
  return {
      "",
      "Hello world",
      "\u4F60\u597D\uFF0C\u4E16\u754C",
      "e\u0301te\u0301 cafe\u0301",
      "family: \U0001F468\u200D\U0001F469\u200D\U0001F467 ok",
      "spaces   and\t\ttabs   ",
      "line one\r\nline two\r\n",
      "mid<|sp|>word and <|sp|>",
      std::string(300, 'a') + " " + std::string(100, 'z'),
      "\u00E9\u00E9\u00E9" + std::string(90, 'b') + "\u0301",
  };
}

// Encodes without special tokens, so decoding the ids must give back the input exactly.
TEST(Tokenizer, InvariantsOverTheTextSet) {
  Tokenizer t = byte_level_tokenizer();
  AddedToken sp{"<|sp|>", false, false, false, false, true};
  ASSERT_TRUE(t.add_tokens({sp}));
  for (const auto& text : invariant_texts()) {
    SCOPED_TRACE(text);
    auto enc = t.encode(text, false);
    ASSERT_TRUE(enc);
    EXPECT_EQ(*t.decode(enc->ids(), false), text);  // byte-level round trip
    std::size_t prev_start = 0, prev_end = 0;
    for (std::size_t i = 0; i < enc->size(); ++i) {
      auto [s, e] = enc->offsets()[i];
      ASSERT_LE(s, e);
      ASSERT_LE(e, text.size());
      // In order; byte tokens of one character share that character's span.
      EXPECT_GE(s, prev_start);
      EXPECT_GE(e, prev_end);
      // A token starts at or after the previous end, or shares the previous start when both are
      // bytes of one character.
      EXPECT_TRUE(s >= prev_end || s == prev_start);
      EXPECT_TRUE(unicode::is_char_boundary(text, s) && unicode::is_char_boundary(text, e));
      // A token that stands for whole characters is exactly its slice of the input.
      std::string decoded = ByteLevel{}.decode_chain({enc->tokens()[i]})[0];
      // A token decoded alone gives U+FFFD when it holds only part of a character; such tokens and
      // added tokens are not compared with their slice.
      if (decoded.find("\uFFFD") == std::string::npos && t.added_vocabulary().added_token_id(enc->tokens()[i]) == std::nullopt) {
        EXPECT_EQ(text.substr(s, e - s), decoded) << "token " << i;
      }
      prev_start = s;
      prev_end = e;
    }
    // Offsets slice the input: together the tokens cover it in order.
    if (!enc->empty()) {
      EXPECT_EQ(enc->offsets().front().first, 0u);
      EXPECT_EQ(enc->offsets().back().second, text.size());
    }
  }
}

// A byte-level vocabulary without a token for one byte (no byte fallback): the byte is dropped and
// every other token's offsets slice the input to its own text.
TEST(Tokenizer, ByteMissingFromTheVocabularyKeepsOtherOffsets) {
  // Byte 0x01 gets no id, so every later byte and merge id is one lower than in
  // byte_level_tokenizer.
  Vocab vocab;
  TokenId next = 0;
  for (int b = 0; b < 256; ++b) {
    if (b != 0x01) vocab.emplace(unicode::to_utf8(byte_to_char()[b]), next++);
  }
  models::Merges merges = {{"\u0120", "w"}, {"o", "r"}, {"\u0120w", "or"}, {"l", "d"}, {"\u0120wor", "ld"}, {"H", "e"}};
  for (const auto& [a, b] : merges) vocab.emplace(a + b, next++);
  Tokenizer t(ModelWrapper(std::move(*models::BPE::builder().vocab_and_merges(std::move(vocab), merges).build())));
  // No decoder is set, so only the offsets are checked here.
  t.set_pre_tokenizer(ByteLevel{false, true, true});
  struct Case {
    std::string text;
    std::vector<std::string> slices;
  };
  // Each 0x01 byte yields no token: "\x01" alone yields none, and in "Hello \x01\x01.." the space
  // stays its own token.
  const std::vector<Case> cases = {
      {"\x01!? world", {"!", "?", " world"}},
      {"\x01\x01!", {"!"}},
      {"Hello \x01\x01..", {"He", "l", "l", "o", " ", ".", "."}},
      {"wor\x01ld.\x01", {"w", "or", "ld", "."}},
      {"\x01", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto enc = t.encode(c.text, false);
    ASSERT_TRUE(enc) << enc.error().message;
    std::vector<std::string> slices;
    for (auto [s, e] : enc->offsets()) {
      ASSERT_LE(s, e);
      ASSERT_LE(e, c.text.size());
      slices.push_back(c.text.substr(s, e - s));
    }
    EXPECT_EQ(slices, c.slices);
  }
}

// Normalizing tokenizers: whatever the normalizers did to the text, every token's offsets are a
// non-empty slice of the input on character boundaries, in order.
TEST(Tokenizer, OffsetsStayInTheInputThroughNormalizers) {
  // WordPiece on BertNormalizer and BertPreTokenizer; most words are not in the vocabulary and
  // come out as [UNK].
  Vocab vocab = fixtures::vocab_of({"[UNK]", "a", "##a", "e", "##e", "\u4F60", "line", "one", "two"});
  Tokenizer bert(ModelWrapper(models::WordPiece::builder().vocab(vocab).unk_token("[UNK]").build()));
  bert.set_normalizer(normalizers::BertNormalizer{true, true, std::nullopt, true});
  bert.set_pre_tokenizer(pre_tokenizers::BertPreTokenizer{});

  auto unigram = models::Unigram::from_vocab({{"<unk>", 0.0}, {"\u2581", -2.0}, {"a", -3.0}, {"e", -3.0}}, 0, false);
  Tokenizer meta(ModelWrapper(std::move(*unigram)));
  meta.set_normalizer(normalizers::Sequence{{normalizers::NFKC{}, normalizers::Lowercase{}}});
  // Unigram with NFKC, lowercasing and Metaspace, which can change byte lengths and add a marker
  // before words.
  meta.set_pre_tokenizer(Metaspace(U'\u2581', PrependScheme::Always, true));

  for (const Tokenizer* t : {&bert, &meta}) {
    for (const auto& text : invariant_texts()) {
      SCOPED_TRACE(text);
      auto enc = t->encode(text, false);
      ASSERT_TRUE(enc);
      std::size_t prev = 0;
      for (auto [s, e] : enc->offsets()) {
        // Strict: every span is non-empty, unlike the byte-level test where split bytes may share
        // one span.
        EXPECT_LT(s, e);
        EXPECT_LE(e, text.size());
        EXPECT_GE(s, prev);
        EXPECT_TRUE(unicode::is_char_boundary(text, s) && unicode::is_char_boundary(text, e));
        // Only starts are compared from token to token, so two spans may overlap.
        prev = s;
      }
    }
  }
}

TEST(Tokenizer, ThreadsAndParallelSwitchGiveIdenticalResults) {
  Tokenizer t = byte_level_tokenizer();
  const auto texts = invariant_texts();
  std::vector<Ids> expected;
  for (const auto& text : texts) expected.push_back(ids_of(t.encode(text, false)));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  // Four threads share one Tokenizer by reference and each counts mismatches in its own slot, so
  // no counter is written by two threads.
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          auto e = t.encode(texts[i], false);
          if (!e || e->ids() != expected[i]) ++mismatches[k];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, (std::vector<int>(4, 0)));

  std::vector<Encoding> a, b;
  for (const auto& text : texts) a.push_back(*t.encode(text, false));
  // Copies a so both padding modes start from the same encodings.
  b = a;
  PaddingParams pad;
  pad.pad_id = 0;
  pad.pad_token = "\u0100";
  ASSERT_TRUE(pad_encodings_with(a, pad, true));
  ASSERT_TRUE(pad_encodings_with(b, pad, false));
  EXPECT_EQ(a, b);
}

TEST(Parallelism, SwitchValues) {
  struct Case {
    const char* value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {nullptr, true}, {"", false},   {"0", false},   {"f", false},  {"n", false},    {"no", false},
      {"off", false},  {"false", false}, {"FALSE", false}, {"No", false}, {"OFF", false}, {"0 ", true},
      {"1", true},     {"true", true}, {"yes", true},  {"on", true},  {"00", true},    {"\xFF", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parallelism_from_value(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
  // The environment is read once: a later change does not flip the answer.
  const bool first = parallelism_enabled();
  ::setenv("LEXMINT_PARALLELISM", first ? "off" : "on", 1);
  // The environment is set to the opposite answer, yet the cached result stays; unsetenv then
  // restores the environment.
  EXPECT_EQ(parallelism_enabled(), first);
  ::unsetenv("LEXMINT_PARALLELISM");
}

}  // namespace
}  // namespace lexmint
