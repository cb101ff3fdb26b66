/*
 * Tests the post-processors that frame one or two encodings with special tokens: Roberta, Bert,
 * template, byte-level and sequences of them. Inputs come from a fixture that builds an encoding
 * from ids. Each test checks ids, type ids, special-token masks and the sequence ranges that show
 * where each input's own tokens sit after framing. Passing false as the third argument skips the
 * special tokens and leaves a plain concatenation. Further tests cover overflowing parts,
 * added-token counts, template validation, default processing and offset trimming.
 */
#include <gtest/gtest.h>

#include "test_fixtures.hpp"

#include "lexmint/processors.hpp"

namespace lexmint {
namespace {

using namespace processors;
using U32s = std::vector<std::uint32_t>;

Encoding make(const std::vector<TokenId>& ids) { return fixtures::encoding_of(ids); }

// Shared processors; one of kRoberta's flags is switched on later to test offset trimming.
const RobertaProcessing kRoberta{{"</s>", 2}, {"<s>", 0}, false, false};
const BertProcessing kBert{{"[SEP]", 102}, {"[CLS]", 101}};

TEST(PostProcessors, RobertaSingleAndPair) {
  PostProcessorWrapper p(kRoberta);
  // <s> goes before the input and </s> after it; the range puts input 0 at 1..3, the ids in
  // between.
  auto single = p.process(make({5, 6}), std::nullopt, true);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->ids(), (std::vector<TokenId>{0, 5, 6, 2}));
  EXPECT_EQ(single->type_ids(), (U32s{0, 0, 0, 0}));
  EXPECT_EQ(single->special_tokens_mask(), (U32s{1, 0, 0, 1}));
  EXPECT_EQ(single->attention_mask(), (U32s{1, 1, 1, 1}));
  EXPECT_EQ(single->sequence_ranges(), (SequenceRanges{{0, {1, 3}}}));
  EXPECT_EQ(single->tokens().front(), "<s>");

  auto pair = p.process(make({5, 6}), make({7}), true);
  ASSERT_TRUE(pair);
  // A pair gets two </s> between the inputs, and Roberta keeps type id 0 throughout.
  EXPECT_EQ(pair->ids(), (std::vector<TokenId>{0, 5, 6, 2, 2, 7, 2}));
  EXPECT_EQ(pair->type_ids(), U32s(7, 0));
  EXPECT_EQ(pair->special_tokens_mask(), (U32s{1, 0, 0, 1, 1, 0, 1}));
  EXPECT_EQ(pair->sequence_ranges(), (SequenceRanges{{0, {1, 3}}, {1, {5, 6}}}));
  EXPECT_EQ(pair->offsets()[5], (Offsets{0, 1}));  // second input's offsets not shifted
  // The added special token has no word.
  EXPECT_EQ(pair->words()[0], std::nullopt);

  auto plain = p.process(make({5, 6}), make({7}), false);
  EXPECT_EQ(plain->ids(), (std::vector<TokenId>{5, 6, 7}));
  EXPECT_EQ(plain->type_ids(), (U32s{0, 0, 0}));
}

TEST(PostProcessors, BertSingleAndPair) {
  PostProcessorWrapper p(kBert);
  auto pair = p.process(make({5, 6}), make({7}), true);
  ASSERT_TRUE(pair);
  // The layout is [CLS] A [SEP] B [SEP], where the second input and its [SEP] take type id 1.
  EXPECT_EQ(pair->ids(), (std::vector<TokenId>{101, 5, 6, 102, 7, 102}));
  EXPECT_EQ(pair->type_ids(), (U32s{0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(pair->special_tokens_mask(), (U32s{1, 0, 0, 1, 0, 1}));
  EXPECT_EQ(pair->sequence_ranges(), (SequenceRanges{{0, {1, 3}}, {1, {4, 5}}}));

  auto plain = p.process(make({5, 6}), make({7}), false);
  EXPECT_EQ(plain->ids(), (std::vector<TokenId>{5, 6, 7}));
  // Bert keeps type id 1 on the second input even without special tokens.
  EXPECT_EQ(plain->type_ids(), (U32s{0, 0, 1}));
}

TEST(PostProcessors, OverflowingPartsAreFramedToo) {
  Encoding e = make({1, 2, 3, 4, 5});
  // A maximum of 3 with stride 1 keeps 1, 2, 3 and leaves 3, 4, 5 as overflow, which repeats one
  // token.
  ASSERT_TRUE(e.truncate(3, 1, TruncationDirection::Right));
  auto r = PostProcessorWrapper(kBert).process(e, std::nullopt, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ids(), (std::vector<TokenId>{101, 1, 2, 3, 102}));
  ASSERT_EQ(r->overflowing().size(), 1u);
  // The overflow is framed like the main part, and its range 1..4 covers its own three ids.
  EXPECT_EQ(r->overflowing()[0].ids(), (std::vector<TokenId>{101, 3, 4, 5, 102}));
  EXPECT_EQ(r->overflowing()[0].sequence_ranges(), (SequenceRanges{{0, {1, 4}}}));
}

TEST(PostProcessors, AddedTokenCounts) {
  PostProcessorWrapper seq(Sequence{{PostProcessorWrapper(ByteLevel{}), PostProcessorWrapper(kBert)}});
  // ByteLevel adds nothing, and Bert adds two tokens for one input and three for a pair; Roberta
  // adds four for a pair.
  EXPECT_EQ(seq.added_tokens(false), 2u);
  EXPECT_EQ(seq.added_tokens(true), 3u);
  EXPECT_EQ(PostProcessorWrapper(kRoberta).added_tokens(true), 4u);
}

TemplateProcessingDeserializer bert_template() {
  using P = Piece;
  TemplateProcessingDeserializer d;
  // Each piece carries a type id: the first input and its frame use 0, and the second input and
  // the closing [SEP] use 1.
  d.single = {P{P::SpecialToken{"[CLS]", 0}}, P{P::Sequence{SequenceId::A, 0}}, P{P::SpecialToken{"[SEP]", 0}}};
  d.pair = {P{P::SpecialToken{"[CLS]", 0}}, P{P::Sequence{SequenceId::A, 0}}, P{P::SpecialToken{"[SEP]", 0}},
            P{P::Sequence{SequenceId::B, 1}}, P{P::SpecialToken{"[SEP]", 1}}};
  // [SEP] maps to two ids and two token strings, and its two lists have the same length.
  d.special_tokens = {{"[CLS]", {"[CLS]", {101}, {"[CLS]"}}}, {"[SEP]", {"[SEP]", {102, 103}, {"[SEP]", "[X]"}}}};
  return d;
}

TEST(TemplateProcessing, AppliesTemplates) {
  auto t = TemplateProcessing::from_deserializer(bert_template());
  ASSERT_TRUE(t);
  // A single input adds 1 + 2 = 3 ids, and a pair adds 1 + 2 + 2 = 5.
  EXPECT_EQ(t->added_single(), 3u);  // the two-id token counts 2
  EXPECT_EQ(t->added_pair(), 5u);
  PostProcessorWrapper p(*t);
  auto pair = p.process(make({5, 6}), make({7}), true);
  ASSERT_TRUE(pair);
  // Each [SEP] expands to both of its ids.
  EXPECT_EQ(pair->ids(), (std::vector<TokenId>{101, 5, 6, 102, 103, 7, 102, 103}));
  EXPECT_EQ(pair->type_ids(), (U32s{0, 0, 0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(pair->special_tokens_mask(), (U32s{1, 0, 0, 1, 1, 0, 1, 1}));
  EXPECT_EQ(pair->sequence_ranges(), (SequenceRanges{{0, {1, 3}}, {1, {5, 6}}}));

  auto plain = p.process(make({5, 6}), make({7}), false);
  EXPECT_EQ(plain->ids(), (std::vector<TokenId>{5, 6, 7}));
  EXPECT_EQ(plain->type_ids(), (U32s{0, 0, 1}));
}

TEST(TemplateProcessing, RefusesBrokenTemplates) {
  using P = Piece;
  auto missing = bert_template();
  missing.pair.push_back(P{P::SpecialToken{"[EOS]", 1}});
  // A template that names a token missing from special_tokens is refused, and the message names
  // both the token and the template.
  auto r = TemplateProcessing::from_deserializer(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Template processing error: the pair template names the special token `[EOS]`, which is missing from "
            "special_tokens; add it to special_tokens or remove it from the template");

  auto uneven = bert_template();
  uneven.special_tokens["[CLS]"].tokens.push_back("extra");
  // More token strings than ids is refused.
  EXPECT_FALSE(TemplateProcessing::from_deserializer(uneven));

  auto second_in_single = bert_template();
  second_in_single.single.push_back(P{P::Sequence{SequenceId::B, 0}});
  // A single template that names the second input is refused.
  EXPECT_FALSE(TemplateProcessing::from_deserializer(second_in_single));

  // A template processor after another sees more than two encodings: an error, not a crash.
  auto t = *TemplateProcessing::from_deserializer(bert_template());
  PostProcessorWrapper twice(Sequence{{PostProcessorWrapper(t), PostProcessorWrapper(t)}});
  auto e = twice.process(make({5}), std::nullopt, true);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().debug(), "TemplateProcessingError");
}

TEST(PostProcessors, ByteLevelAndDefault) {
  Encoding e = make({5, 6});
  // This ByteLevel concatenates the pair with no added tokens; the second input's offsets restart
  // at 0, and the ranges mark 0..2 and 2..3.
  auto r = PostProcessorWrapper(ByteLevel{false, false, true}).process(e, make({7}), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ids(), (std::vector<TokenId>{5, 6, 7}));
  EXPECT_EQ(r->offsets(), (std::vector<Offsets>{{0, 1}, {1, 2}, {0, 1}}));
  EXPECT_EQ(r->sequence_ranges(), (SequenceRanges{{0, {0, 2}}, {1, {2, 3}}}));

  // A single encoding comes back with no sequence ranges.
  auto one = default_process_encodings({make({1, 2})}, true);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].sequence_ranges().empty());
  // Two encodings are merged into one of five ids, with a range for each input.
  auto two = default_process_encodings({make({1, 2}), make({3, 4, 5})}, true);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].size(), 5u);
  EXPECT_EQ(two[0].sequence_ranges(), (SequenceRanges{{0, {0, 2}}, {1, {2, 5}}}));
  // An empty list with false gives one default Encoding.
  EXPECT_EQ(default_process_encodings({}, false), std::vector<Encoding>{Encoding()});
}

TEST(PostProcessors, RobertaTrimsByteLevelOffsets) {
  // "Hello world": Ġworld at (5, 11) loses its leading space.
  Encoding e;
  e.push(1, 0, "Hello", 0, {0, 5}, 0, 1);
  e.push(2, 0, "\xC4\xA0world", 1, {5, 11}, 0, 1);
  RobertaProcessing trim = kRoberta;
  trim.trim_offsets = true;
  auto r = PostProcessorWrapper(trim).process(e, std::nullopt, true);
  ASSERT_TRUE(r);
  // With trimming, Ġworld goes from (5,11) to (6,11), and the added specials take (0,0).
  EXPECT_EQ(r->offsets(), (std::vector<Offsets>{{0, 0}, {0, 5}, {6, 11}, {0, 0}}));
}

}  // namespace
}  // namespace lexmint
