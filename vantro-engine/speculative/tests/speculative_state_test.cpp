// Speculative state: the staged tool protocol around multi-token commits (saved slot, terminal
// observation, initial context-limit finish), canonical output tokens from the journal, prompt
// lookup settings, the draft history alignment and the speculative block's published values.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pipeline/speculative/canonical_output.hpp"
#include "pipeline/speculative/dflash_binding.hpp"
#include "pipeline/speculative/dflash_generation.hpp"
#include "pipeline/turns/staged_tool_protocol.hpp"
#include "speculative/decoder_state.hpp"
#include "speculative/head_weights.hpp"
#include "must.hpp"

using vantro::test::must;

namespace vantro::engine::speculative {
namespace {

using metadata::ToolEnvelopeFormat;
using ort::OrtTensor;
using turns::StagedToolDecoder;
using turns::ToolPolicy;

// Turns each token id into the char with that value and never fails, so token sequences built by
// bytes() decode back to their text. Tool-call markup can then be fed as tokens without a
// tokenizer.
class ByteDecoder final : public values::TokenTextDecoder {
 public:
  std::expected<std::string, ort::OrtError> decode_token_ids(std::span<const TokenId> ids) const override {
    std::string out;
    for (TokenId id : ids) out.push_back(static_cast<char>(id));
    return out;
  }
};

// Makes one token per byte of the text, so "ab" gives {97, 98}; for char-range text this is the
// inverse of ByteDecoder.
std::vector<TokenId> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// One complete TaggedJson call to a function named "f" with empty arguments; once observed as
// bytes, it should parse to exactly one tool call.
const std::string kCall = "<tool_call>{\"name\":\"f\",\"arguments\":{}}</tool_call>";

// finish_at_initial_boundary is checked with no protocol, with a complete staged call, with an
// incomplete call under a required policy, and with no output under a required policy. The failing
// cases must leave the decoder exactly as it was.
TEST(SpeculativeToolProtocol, InitialBoundaryFinishesWithLengthOrToolCalls) {
  const ByteDecoder decoder;
  constexpr auto kContext = "candidate-tree initial context-limit boundary";
  {  // no protocol
    // With a null protocol, the requested kind comes back unchanged and the finish carries no
    // calls, tokens or text.
    auto finish = finish_at_initial_boundary(nullptr, kContext, FinishReason::Kind::Length);
    ASSERT_TRUE(finish.has_value());
    EXPECT_EQ(finish->finish, FinishReason::Kind::Length);
    EXPECT_TRUE(finish->tool_calls.empty() && finish->tokens.empty() && finish->text.empty());
  }
  {  // a complete call already staged turns the finish into tool calls
    // ToolPolicy::none() still accepts a call. A fully staged call turns the requested Length
    // finish into ToolCalls.
    StagedToolDecoder d(ToolEnvelopeFormat::TaggedJson, ToolPolicy::none());
    ASSERT_TRUE(d.observe(decoder, bytes(kCall)));
    auto finish = finish_at_initial_boundary(&d, kContext, FinishReason::Kind::Length);
    ASSERT_TRUE(finish.has_value()) << finish.error().plain();
    EXPECT_EQ(finish->finish, FinishReason::Kind::ToolCalls);
    ASSERT_EQ(finish->tool_calls.size(), 1u);
    EXPECT_EQ(finish->tool_calls[0].name, "f");
    // Finishing at the boundary takes no checkpoint, so the baseline slot stays empty.
    EXPECT_FALSE(d.turn_baseline);
  }
  {  // a required call that is missing fails and leaves the protocol as it was
    StagedToolDecoder d(ToolEnvelopeFormat::TaggedJson, ToolPolicy::at_least_one());
    // Only an unterminated prefix of a call is staged, so the parser holds markup that cannot
    // complete at this boundary.
    ASSERT_TRUE(d.observe(decoder, bytes("<tool_call>{\"na")));
    // The ids and parser text are snapshotted so the assertions below can show that the failed
    // finish changed neither.
    const auto before_ids = d.token_ids();
    const auto before_text = d.parser().text();
    auto finish = finish_at_initial_boundary(&d, kContext, FinishReason::Kind::Length);
    ASSERT_FALSE(finish.has_value());
    // plain() gives only the outermost context; the cause ("incomplete staged output") is found
    // only in the chained() text.
    EXPECT_EQ(finish.error().plain(), "validate candidate-tree tool protocol before semantic commit");
    EXPECT_NE(finish.error().chained().find("incomplete staged output"), std::string::npos) << finish.error().chained();
    EXPECT_EQ(d.token_ids(), before_ids);
    EXPECT_EQ(d.parser().text(), before_text);
    EXPECT_FALSE(d.parsed_calls());
    EXPECT_FALSE(d.turn_baseline);
  }
  {  // plain text under a required call: the policy message
    // Nothing is observed at all. Empty output under at_least_one fails with the policy's message
    // instead of the incomplete-output one.
    StagedToolDecoder d(ToolEnvelopeFormat::TaggedJson, ToolPolicy::at_least_one());
    auto finish = finish_at_initial_boundary(&d, kContext, FinishReason::Kind::Length);
    ASSERT_FALSE(finish.has_value());
    EXPECT_NE(finish.error().chained().find("at least one was required"), std::string::npos) << finish.error().chained();
  }
}

// checkpoint_tool_protocol stores a copy of the decoder in turn_baseline. Observing "cd"
// afterwards changes the live decoder but not the copy, so assigning from the copy restores the
// "ab" state.
TEST(SpeculativeToolProtocol, CheckpointSavesACopyThatLaterTokensDoNotChange) {
  const ByteDecoder decoder;
  StagedToolDecoder d(ToolEnvelopeFormat::TaggedJson, ToolPolicy::none());
  ASSERT_TRUE(d.observe(decoder, bytes("ab")));
  checkpoint_tool_protocol(d);
  ASSERT_TRUE(d.turn_baseline);
  ASSERT_TRUE(d.observe(decoder, bytes("cd")));
  // Assigning from the saved copy rolls back the "cd" observation in both the token ids and the
  // text.
  d.assign(*d.turn_baseline);
  EXPECT_EQ(d.token_ids(), bytes("ab"));
  EXPECT_EQ(d.text(), "ab");
}

// collect_canonical_tokens concatenates the tokens of the journal entries for the named output
// only. It takes Append revisions and bare tensor entries, skips Finalize and null-tensor Append,
// and refuses Retract, Replace, non-int64 tensors and values outside uint32.
TEST(SpeculativeCanonicalOutput, JournalEntriesGiveTheCommittedTokens) {
  // Builds a [1, n] int64 tensor, the layout the canonical token output carries.
  auto ids = [](std::vector<std::int64_t> v) {
    const auto n = static_cast<std::int64_t>(v.size());
    return must(OrtTensor::from_vec_i64(std::move(v), {1, n}));
  };
  const auto a = ids({5, 6});
  const auto b = ids({7});
  const auto c = ids({9});
  const auto negative = ids({-1});
  // 4294967296 is 2^32, one past the largest uint32 value.
  const auto wide = ids({4294967296});
  // A float tensor, used below to check that a wrong element type is refused.
  const auto floats = must(OrtTensor::from_vec_f32({1.0f}, {1, 1}));
  using R = RevisionOperation;
  struct Case {
    const char* name;
    std::vector<CanonicalJournalEntry> entries;
    std::vector<TokenId> tokens;
    std::string error;
  };
  // In the first case, Append {5, 6}, then Append {7}, then a bare {9} give {5, 6, 7, 9}; the
  // Finalize and the null Append add nothing. The second case shows that a Replace on "text" is
  // not an error, because only "ids" entries are checked.
  const std::vector<Case> cases = {
      {"appends and a publication",
       {{"ids", JournalRevision{R::Append, &a}}, {"ids", JournalRevision{R::Append, &b}}, {"ids", &c},
        {"ids", JournalRevision{R::Finalize, nullptr}}, {"ids", JournalRevision{R::Append, nullptr}}},
       {5, 6, 7, 9},
       ""},
      {"other outputs ignored",
       {{"text", JournalRevision{R::Replace, &a}}, {"text", &c}, {"ids", JournalRevision{R::Append, &b}}},
       {7},
       ""},
      {"retract", {{"ids", JournalRevision{R::Append, &a}}, {"ids", JournalRevision{R::Retract, nullptr}}}, {},
       "candidate-tree canonical output 'ids' committed unexpected Retract revision operation"},
      {"replace", {{"ids", JournalRevision{R::Replace, &a}}}, {},
       "candidate-tree canonical output 'ids' committed unexpected Replace revision operation"},
      {"negative token", {{"ids", JournalRevision{R::Append, &negative}}}, {},
       "candidate-tree canonical generated-token output contains a token outside uint32"},
      {"2^32", {{"ids", &wide}}, {}, "candidate-tree canonical generated-token output contains a token outside uint32"},
  };
  // Each case must either give exactly the expected tokens or fail with exactly the expected plain
  // message.
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto tokens = collect_canonical_tokens(cs.entries, "ids");
    if (cs.error.empty()) {
      ASSERT_TRUE(tokens.has_value()) << tokens.error().plain();
      EXPECT_EQ(*tokens, cs.tokens);
    } else {
      ASSERT_FALSE(tokens.has_value());
      EXPECT_EQ(tokens.error().plain(), cs.error);
    }
  }
  // A float tensor under the tracked name is refused; its message is not pinned here.
  const std::vector<CanonicalJournalEntry> wrong_type = {{"ids", &floats}};
  EXPECT_FALSE(collect_canonical_tokens(wrong_type, "ids").has_value());
  // A token outside uint32 is a range failure that records its direction.
  for (const auto& [value, overflow] : {std::pair{&negative, EngineError::NumericRange::Overflow::Negative},
                                        std::pair{&wide, EngineError::NumericRange::Overflow::Positive}}) {
    // -1 must fail as a Negative overflow and 2^32 as a Positive one, both with the NumericRange
    // kind.
    const std::vector<CanonicalJournalEntry> entries = {{"ids", value}};
    const auto refused = collect_canonical_tokens(entries, "ids");
    ASSERT_FALSE(refused.has_value());
    ASSERT_EQ(refused.error().kind(), EngineError::Kind::NumericRange);
    EXPECT_EQ(std::get<EngineError::NumericRange>(refused.error().source()).overflow, overflow);
  }
}

// validate checks ngram before max_tokens. Both zero reports ngram; ngram 2 with max_tokens 0
// reports max_tokens; (3, 5) gives a config equal to {3, 5}.
TEST(SpeculativeDecoderState, PromptLookupSettingsCheckNgramFirst) {
  EXPECT_EQ(PromptLookupConfig::validate(0, 0).error().plain(), "ngram must be greater than zero");
  EXPECT_EQ(PromptLookupConfig::validate(2, 0).error().plain(), "max_tokens must be greater than zero");
  EXPECT_EQ(*PromptLookupConfig::validate(3, 5), (PromptLookupConfig{3, 5}));
}

// A draft participant that exposes its token list by reference so rewind_to_tokens can overwrite
// it. It records each rewind_kv length, and when fail is set it refuses without moving kv.
class FakeDraft final : public DraftParticipant {
 public:
  std::vector<TokenId>& token_ids() override { return ids; }
  std::uint64_t kv_len() const override { return kv; }
  // The length is recorded before the fail check, so a refused rewind still shows up in rewinds.
  std::expected<void, EngineError> rewind_kv(std::uint64_t length) override {
    rewinds.push_back(length);
    if (fail) return std::unexpected(EngineError::static_message("rewind refused"));
    kv = length;
    return {};
  }
  std::vector<TokenId> ids;
  std::uint64_t kv = 0;
  std::vector<std::uint64_t> rewinds;
  bool fail = false;
};

// rewind_to_tokens sets the draft's ids to the first keep committed tokens. It rewinds the KV to
// keep only when kv_len is larger than keep.
TEST(SpeculativeDecoderState, DraftHistoryIsCutToTheKeptCommittedTokens) {
  const std::vector<TokenId> committed = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    std::uint64_t kv;
    std::size_t keep;
    bool fail;
    std::vector<std::uint64_t> rewinds;
    bool ok;
  };
  // kv 4, keep 4: nothing to drop. kv 5, keep 3: rewind to 3. kv 2, keep 5: the KV is already
  // shorter, so no rewind. kv 5, keep 2 with fail set: the rewind to 2 is requested and refused,
  // so the call fails.
  const std::vector<Case> cases = {
      {"keep equals the KV length: no rewind", 4, 4, false, {}, true},
      {"KV ahead: rewound", 5, 3, false, {3}, true},
      {"KV behind: no rewind", 2, 5, false, {}, true},
      {"failed rewind keeps the cut ids", 5, 2, true, {2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDraft draft;
    // Seven 9s are longer than any keep and differ from every committed token, so the check below
    // shows the ids were replaced, not appended to.
    draft.ids = {9, 9, 9, 9, 9, 9, 9};
    draft.kv = c.kv;
    draft.fail = c.fail;
    SpeculativeDecoder decoder(DraftModelDecoder{&draft, nullptr});
    EXPECT_EQ(decoder.rewind_to_tokens(committed, c.keep).has_value(), c.ok);
    // In every case, the failing rewind included, the draft ends with exactly the first keep
    // committed tokens.
    EXPECT_EQ(draft.ids, std::vector<TokenId>(committed.begin(), committed.begin() + static_cast<std::ptrdiff_t>(c.keep)));
    EXPECT_EQ(draft.rewinds, c.rewinds);
  }
  // A prompt-lookup decoder has no draft participant, and rewinding it succeeds.
  SpeculativeDecoder lookup(PromptLookupConfig{2, 3});
  EXPECT_TRUE(lookup.rewind_to_tokens(committed, 1).has_value());
}

// publish_speculative_block_outputs writes one value per recognised bound port, stored under the
// bound value name. Unrecognised ports are skipped, and a value already present under a name is
// replaced.
TEST(SpeculativeDecoderState, BlockOutputsArePublishedPerRecognisedPort) {
  const std::vector<TokenId> committed = {1, 2, 3, 4, 5, 6};
  auto i64 = [](const workflow::ValueEnv& env, std::string_view name) { return *env.get(name)->to_vec_i64(); };
  auto flag = [](const workflow::ValueEnv& env, std::string_view name) { return (*env.get(name)->to_vec_bool())[0]; };
  {  // an active request that committed three tokens
    // Seven bindings, six of them recognised, so "unknown" produces no value and the env ends with
    // six.
    const workflow::PortBindings outputs = {{"token", "t"},       {"accepted_len", "k"}, {"lengths", "n"},
                                            {"cache_lengths", "c"}, {"done", "d"},        {"active", "a"},
                                            {"unknown", "u"}};
    workflow::ValueEnv env;
    // The step's new tokens are the last three of six committed. This gives token [4, 5, 6] with
    // shape [1, 3], accepted_len 3, lengths and cache_lengths both 6 (all committed), done false
    // and active true.
    ASSERT_TRUE(publish_speculative_block_outputs({committed, false}, outputs, env,
                                                  std::span(committed).subspan(3)));
    EXPECT_EQ(env.size(), 6u);
    EXPECT_EQ(env.get("t")->shape(), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(i64(env, "t"), (std::vector<std::int64_t>{4, 5, 6}));
    EXPECT_EQ(i64(env, "k"), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(i64(env, "n"), (std::vector<std::int64_t>{6}));
    EXPECT_EQ(i64(env, "c"), (std::vector<std::int64_t>{6}));
    EXPECT_FALSE(flag(env, "d"));
    EXPECT_TRUE(flag(env, "a"));
  }
  {  // after the request finished: an empty step; only the bound ports are stored
    const workflow::PortBindings outputs = {{"token", "t"}, {"done", "d"}};
    workflow::ValueEnv env;
    // A stale two-token value already sits under "t", so the publish must overwrite it rather than
    // add a value.
    env.insert("t", must(OrtTensor::from_vec_i64({7, 7}, {1, 2})));
    // A finished request with an empty step publishes token as a single 0 with shape [1, 1] and
    // done as true. The size stays 2, so the overwrite added no entry.
    ASSERT_TRUE(publish_speculative_block_outputs({committed, true}, outputs, env, {}));
    EXPECT_EQ(env.size(), 2u);
    EXPECT_EQ(env.get("t")->shape(), (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(i64(env, "t"), (std::vector<std::int64_t>{0}));
    EXPECT_TRUE(flag(env, "d"));
  }
}

// ---- head checks and target weights ----

TEST(SpeculativeHeadWeights, TargetHeadShapes) {
  using orvik::ir::DataType;
  // check_target_head_shapes reads vocab from the embedding's row count and checks it against
  // hidden 4096. It accepts an LM head of [hidden, vocab] (untransposed) or [vocab, hidden]
  // (transposed) in f32, f16 or bf16.
  struct Case {
    const char* name;
    std::vector<std::int64_t> embedding, lm_head;
    DataType dtype;
    std::uint64_t vocab;
    bool transposed;
    std::string error;
  };
  // A suffix shared by every message for an LM head that is not a dense float matrix; it follows
  // the shape and dtype.
  const std::string dense_tail =
      ", which is not a dense f32/f16/bf16 [vocab, hidden] matrix. A quantised (e.g. int4 MatMulNBits) shared LM-head "
      "requires a GPU/CPU projection device (only the native backend supplies one); it cannot be dequantised host-side.";
  // [4096, 32000] is untransposed and [32000, 4096] is transposed. A square 4096×4096 fits both
  // and counts as untransposed. [32000, 2048] fits neither. Int4 and rank 3 get the dense-matrix
  // message. An embedding with hidden 2048 is refused.
  const std::vector<Case> cases = {
      {"untransposed", {32000, 4096}, {4096, 32000}, DataType::Float32, 32000, false, ""},
      {"transposed", {32000, 4096}, {32000, 4096}, DataType::BFloat16, 32000, true, ""},
      {"square counts as untransposed", {4096, 4096}, {4096, 4096}, DataType::Float16, 4096, false, ""},
      {"wrong LM-head shape", {32000, 4096}, {32000, 2048}, DataType::Float32, 0, false,
       "target LM-head initializer 'lm' shape [32000, 2048] must be [4096, 32000] or [32000, 4096]"},
      {"int4", {32000, 4096}, {4096, 32000}, DataType::Int4, 0, false,
       "target LM-head initializer 'lm' has shape [4096, 32000] dtype Int4" + dense_tail},
      {"rank 3", {32000, 4096}, {1, 4096, 32000}, DataType::Float32, 0, false,
       "target LM-head initializer 'lm' has shape [1, 4096, 32000] dtype Float32" + dense_tail},
      {"embedding hidden", {32000, 2048}, {4096, 32000}, DataType::Float32, 0, false,
       "target embedding initializer 'embed' shape [32000, 2048] must be [vocab, 4096]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument, 4096, is the hidden size that every shape is checked against.
    auto layout = check_target_head_shapes("embed", c.embedding, "lm", c.lm_head, c.dtype, 4096);
    if (!c.error.empty()) {
      ASSERT_FALSE(layout);
      EXPECT_EQ(layout.error().plain(), c.error);
      continue;
    }
    ASSERT_TRUE(layout) << layout.error().plain();
    EXPECT_EQ(layout->vocab, c.vocab);
    EXPECT_EQ(layout->lm_head_transposed, c.transposed);
  }
  // 4 × 3 − 1 = 11 elements against hidden 4 × vocab 3 = 12 is refused with both numbers in the
  // message, while exactly 12 passes.
  EXPECT_EQ(lm_head_weight_length_error(std::vector<float>(4 * 3 - 1), 4, 3).error().plain(),
            "lm-head weight length 11 != hidden 4 * vocab 3");
  EXPECT_TRUE(lm_head_weight_length_error(std::vector<float>(12), 4, 3));
}

// check_proposer_token_map(map, 3, 10) needs at least 3 entries, one per logit id, and every entry
// must be a valid id below 10. Entries past the width are checked too, the first bad one is
// reported, and an accepted map comes back unchanged.
TEST(SpeculativeHeadWeights, ProposerTokenMap) {
  // Builds the expected message for entry i mapping to an id that is not below the vocabulary of
  // 10.
  const auto entry_text = [](int i, int id) {
    return fmt::format("proposer token map entry {} maps to target id {}, but the target/embedder vocabulary has only 10 "
                       "ids; every mapped id must be a valid target token",
                       i, id);
  };
  const struct {
    std::vector<std::uint32_t> map;
    std::string error;  // empty: accepted
  } cases[] = {
      {{1, 2, 9}, ""},
      {{1, 2, 3, 9}, ""},  // more entries than the width
      {{1, 2}, "proposer token map has 2 entries but logits expose 3 ids"},
      {{1, 10, 11}, entry_text(1, 10)},  // the first bad entry, at the vocabulary
      {{1, 2, 11}, entry_text(2, 11)},
      {{1, 2, 3, 10}, entry_text(3, 10)},  // entries past the width are checked too
  };
  for (const auto& c : cases) {
    auto r = check_proposer_token_map(c.map, 3, 10);
    // An accepted map maps to an empty string, so one comparison covers both success and the exact
    // refusal.
    EXPECT_EQ(r ? std::string() : r.error().plain(), c.error) << fmt::format("{}", c.map);
    if (r) EXPECT_EQ(*r, c.map);
  }
}

// apply_token_embedding_scale multiplies each element of a raw table by the scale in the table's
// own float type. Scale 1 must leave the bytes identical, scale 2 must double values exactly, and
// a non-float table is refused.
TEST(SpeculativeHeadWeights, TokenEmbeddingScale) {
  using ort::TensorElementType;
  // Copies a vector's elements into bytes in native order, the raw form the function takes.
  auto raw = [](auto values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(values[0]));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
  };
  const std::vector<float> f32 = {1.5f, -2.25f, 0.0f, 3e-5f};
  const std::vector<std::uint16_t> f16 = {ort::f32_to_f16_bits(1.5f), ort::f32_to_f16_bits(-0.333f)};
  const std::vector<std::uint16_t> bf16 = {ort::f32_to_bf16_bits(1.5f), ort::f32_to_bf16_bits(-7.0f)};
  for (auto [bytes, type] : {std::pair{raw(f32), TensorElementType::Float32}, std::pair{raw(f16), TensorElementType::Float16},
                             std::pair{raw(bf16), TensorElementType::BFloat16}}) {
    // Scale 1 must return byte-identical tables. This covers zero, a tiny f32 value and the f16
    // rounding of −0.333.
    EXPECT_EQ(*apply_token_embedding_scale(bytes, type, 1.0f), bytes);
  }
  const auto doubled = *apply_token_embedding_scale(raw(f32), TensorElementType::Float32, 2.0f);
  float first;
  // The first 4 bytes are element 0: 1.5 × 2 = 3.0 exactly.
  std::memcpy(&first, doubled.data(), 4);
  EXPECT_EQ(first, 3.0f);
  const auto bf_doubled = *apply_token_embedding_scale(raw(bf16), TensorElementType::BFloat16, 2.0f);
  std::uint16_t second;
  // Bytes 2 and 3 are the second bf16 element: −7 × 2 = −14, which is exact in bfloat16.
  std::memcpy(&second, bf_doubled.data() + 2, 2);
  EXPECT_EQ(ort::bf16_bits_to_f32(second), -14.0f);
  const std::vector<std::uint16_t> nan = {0x7f81};  // a signalling bfloat16 NaN
  const auto quiet = *apply_token_embedding_scale(raw(nan), TensorElementType::BFloat16, 2.0f);
  std::uint16_t q;
  std::memcpy(&q, quiet.data(), 2);
  // The mask covers the all-ones exponent and the top mantissa bit of a bfloat16. Both set means
  // the scaled NaN came out quiet.
  EXPECT_EQ(q & 0x7fc0, 0x7fc0);
  // An Int8 table with a scale is refused, and the message names the element type.
  EXPECT_EQ(apply_token_embedding_scale(std::vector<std::uint8_t>{1, 2}, TensorElementType::Int8, 2.0f).error().plain(),
            "token_embedding.scale is declared for a Int8 table; a normalizer is only meaningful on a float table, so "
            "either drop the scale or export the table scaled");
}

// require_host_embedding_table accepts a host f32 [2, 3] tensor. reshape_shared_tensor gives it
// shape [1, 2, 3] with the six values in the same order, and refuses [1, 3] for a 2-element tensor
// since the counts differ.
TEST(SpeculativeHeadWeights, SharedTensorsAndHostTables) {
  auto table = must(OrtTensor::from_vec_f32({1, 2, 3, 4, 5, 6}, {2, 3}));
  auto host = require_host_embedding_table(std::move(table));
  ASSERT_TRUE(host) << host.error().plain();
  auto view = reshape_shared_tensor(std::move(*host), {1, 2, 3});
  ASSERT_TRUE(view) << view.error().plain();
  EXPECT_EQ(view->shape(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(*view->to_vec_f32(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(reshape_shared_tensor(must(OrtTensor::from_vec_f32({1, 2}, {2})), {1, 3}));
}

// ---- DFlash resolution ----

metadata::SpeculativeContract dflash_contract() {
  // The accepted baseline: proposer "drafter", target "verifier", and a flat-block proposal of
  // version "1" with its default structure.
  metadata::SpeculativeContract contract;
  contract.proposer = "drafter";
  contract.target = "verifier";
  metadata::DflashFlatBlockProposal flat;
  flat.version = "1";
  contract.proposal_execution = flat;
  return contract;
}

// Each invocation holds input bindings (port to value) and then output bindings. "prompt" is the
// only declared PromptTokens input, so the verifier's input_ids is the one prompt port.
DFlashWorkflowView dflash_workflow() {
  DFlashWorkflowView view;
  view.invocations["drafter"] = {{{"hidden", "h"}, {"state_in", "draft_state"}}, {{"probs", "p"}}};
  view.invocations["verifier"] = {{{"input_ids", "prompt"}, {"past", "target_state"}}, {{"logits", "l"}}};
  view.declared_inputs = {{"prompt", metadata::RuntimeInputRole::PromptTokens},
                          {"seed", metadata::RuntimeInputRole::Seed}};
  return view;
}

// Each case changes one thing from the resolvable baseline. The checks run in order: proposal
// form, then version and structure, then whether proposer and target are invoked, then exactly one
// prompt-token port. The candidate-tree case also clears the invocations yet still gets the form
// message.
TEST(DFlashResolution, ExecutionBindingChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(metadata::SpeculativeContract&, DFlashWorkflowView&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"resolves", [](auto&, auto&) {}, ""},
      {"candidate tree", [](auto& c, auto& w) {
         c.proposal_execution = metadata::CandidateTreeProposal{};
         w.invocations.clear();
       },
       "speculative.proposal_execution is not dflash_flat_block; candidate-tree, chained, and generic block contracts "
       "are independent proposal forms"},
      {"version 2", [](auto& c, auto&) { std::get<metadata::DflashFlatBlockProposal>(c.proposal_execution).version = "2"; },
       "this runtime executes only DFlash flat-block version 1 with structure base; version 2 / Base must be refused at "
       "admission"},
      {"selector structure", [](auto& c, auto&) {
         metadata::SelectorConvolutionV1 sc;
         sc.selector.selected_tokens_output = "sel";
         sc.selector.candidate_ids_output = "ids";
         sc.selector.top_k = 4;
         sc.selector.rank = 1;
         sc.convolution.kernel_size = 3;
         sc.convolution.group_size = 2;
         std::get<metadata::DflashFlatBlockProposal>(c.proposal_execution).structure = sc;
       },
       "this runtime executes only DFlash flat-block version 1 with structure base; version 1 / SelectorConvolutionV1 "
       "{ selector: DFlashSelectorContract { selected_tokens_output: \"sel\", candidate_ids_output: \"ids\", "
       "conditional_probabilities_output: None, top_k: 4, rank: 1 }, convolution: DFlashConvolutionContract { "
       "kernel_size: 3, group_size: 2, first_position_reads_anchor: false } } must be refused at admission"},
      {"no proposer", [](auto&, auto& w) { w.invocations.erase("drafter"); },
       "DFlash proposer 'drafter' is never invoked by the workflow, so its explicit bindings cannot be resolved"},
      {"no target", [](auto&, auto& w) { w.invocations.erase("verifier"); },
       "DFlash target 'verifier' is never invoked by the workflow, so hidden and verifier outputs cannot be resolved"},
      {"two prompt ports", [](auto&, auto& w) { w.invocations["verifier"].inputs["ids2"] = "prompt"; },
       "DFlash target 'verifier' must bind exactly one declared runtime prompt_tokens input; found [\"ids2\", "
       "\"input_ids\"]. The verifier token port is semantic metadata, never inferred from a port name."},
      {"no prompt port", [](auto&, auto& w) { w.invocations["verifier"].inputs.erase("input_ids"); },
       "DFlash target 'verifier' must bind exactly one declared runtime prompt_tokens input; found []. The verifier "
       "token port is semantic metadata, never inferred from a port name."},
  };
  // Each case starts from a fresh contract and workflow, so no edit leaks into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto contract = dflash_contract();
    auto workflow = dflash_workflow();
    c.change(contract, workflow);
    auto binding = resolve_dflash_execution(contract, workflow);
    if (c.error.empty()) {
      ASSERT_TRUE(binding) << binding.error().plain();
      // On success, the prompt port name and the proposer's output bindings are carried into the
      // binding.
      EXPECT_EQ(binding->prompt_tokens_input, "input_ids");
      EXPECT_EQ(binding->proposer.outputs.at("probs"), "p");
    } else {
      ASSERT_FALSE(binding);
      EXPECT_EQ(binding.error().plain(), c.error);
    }
  }
}

TEST(DFlashResolution, RollbackParticipantsAndInputs) {
  // Covers the binding lookups, then collecting the rollback participants from workflow values,
  // then binding transaction-local rollback values to the input value names.
  auto contract = dflash_contract();
  contract.rollback_state = {"draft_kv", "target_kv"};
  auto workflow = dflash_workflow();
  // The target reads draft_kv read-only; the proposer reads it read-write and takes it.
  workflow.state_access = std::vector<StateAccessGroup>{
      {{"verifier", {{"draft_kv", "past", std::nullopt, true}, {"target_kv", "past", std::string("present"), false}}},
       {"drafter", {{"draft_kv", "state_in", std::string("state_out"), false}}}}};
  const DFlashPlanView plan{&contract, workflow.invocations["verifier"].inputs, workflow.invocations["drafter"].inputs};
  // dflash_bound_value looks a port up in a component's input bindings. The drafter's "hidden" is
  // "h", the verifier has no "hidden" port, and an unknown component gives nothing.
  EXPECT_EQ(dflash_bound_value(plan, "drafter", "hidden"), std::optional<std::string>("h"));
  EXPECT_EQ(dflash_bound_value(plan, "verifier", "hidden"), std::nullopt);
  EXPECT_EQ(dflash_bound_value(plan, "other", "hidden"), std::nullopt);
  // The verifier's "past" port lists both states, but only target_kv has the flag cleared, and
  // that is the state returned.
  EXPECT_EQ(read_write_state_of_port(workflow, "verifier", "past"), std::optional<std::string>("target_kv"));
  // The drafter writes draft_kv back through "state_out".
  EXPECT_EQ(state_output_port(workflow, "drafter", "draft_kv"), std::optional<std::string>("state_out"));

  workflow::ValueEnv values;
  values.insert("draft_state", must(OrtTensor::from_vec_f32({1.0f}, {1})));
  // Each participant starts from the workflow value bound to its port. draft_kv comes through the
  // drafter's state_in from "draft_state", which is present; target_kv comes through the
  // verifier's past from "target_state", which is missing and makes the collection fail.
  auto missing = collect_dflash_rollback_participants(plan, workflow, values);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().plain(),
            "DFlash rollback participant 'target_kv' starts from unavailable workflow value 'target_state'");
  values.insert("target_state", must(OrtTensor::from_vec_f32({2.0f}, {1})));
  auto participants = collect_dflash_rollback_participants(plan, workflow, values);
  ASSERT_TRUE(participants) << participants.error().plain();
  EXPECT_EQ(participants->size(), 2u);
  // The two addresses are equal, so the participant refers to the env's own value.
  EXPECT_EQ(&participants->at("draft_kv").get(), values.get("draft_state"));  // borrowed, not copied

  workflow::ValueEnv local;
  std::map<std::string, TensorHostView, std::less<>> inputs;
  // With an empty local env, binding fails on the verifier's target_kv read.
  auto unbound = bind_dflash_rollback_inputs(plan, workflow, local, inputs);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().plain(),
            "DFlash component 'verifier' reads rollback state 'target_kv', which has no transaction-local value");
  local.insert("target_kv", must(OrtTensor::from_vec_f32({3.0f}, {1})));
  local.insert("draft_kv", must(OrtTensor::from_vec_f32({4.0f}, {1})));
  ASSERT_TRUE(bind_dflash_rollback_inputs(plan, workflow, local, inputs));
  // Inputs are keyed by workflow value name: "target_state" gets target_kv's local 3.0 and
  // "draft_state" gets draft_kv's 4.0.
  EXPECT_EQ(*inputs.at("target_state").get().to_vec_f32(), std::vector<float>{3.0f});
  EXPECT_EQ(*inputs.at("draft_state").get().to_vec_f32(), std::vector<float>{4.0f});

  // A state read read-write only by a third component has no participant.
  contract.rollback_state = {"other_kv"};
  // "third" is neither proposer nor target, so its read-write access gives other_kv no
  // participant.
  workflow.state_access->push_back({{"third", {{"other_kv", "x", std::nullopt, false}}}});
  EXPECT_EQ(collect_dflash_rollback_participants(plan, workflow, values).error().plain(),
            "DFlash rollback participant 'other_kv' has no read-write target or proposer input binding");
  // No state-access table: nothing to bind.
  workflow.state_access.reset();
  std::map<std::string, TensorHostView, std::less<>> none;
  // Without a state-access table, binding succeeds even with an empty local env and adds no
  // inputs.
  EXPECT_TRUE(bind_dflash_rollback_inputs(plan, workflow, {}, none));
  EXPECT_TRUE(none.empty());
}

// The target's run takes its rollback-state inputs from the rollback values it is given, and
// needs only the states its own ports read.
TEST(DFlashResolution, TargetInputsFromRollbackValues) {
  // invoke_dflash_target first takes the rollback-state inputs from the rollback env. It then
  // takes the prompt from the env unless a block is given, and only after that needs the loaded
  // component.
  auto contract = dflash_contract();
  contract.rollback_state = {"draft_kv", "target_kv"};
  auto workflow = dflash_workflow();
  // The verifier reads only target_kv here, so draft_kv's absence from the rollback env must not
  // matter.
  workflow.state_access = std::vector<StateAccessGroup>{
      {{"verifier", {{"target_kv", "past", std::string("present"), false}}},
       {"drafter", {{"draft_kv", "state_in", std::string("state_out"), false}}}}};
  const auto binding = must(resolve_dflash_execution(contract, workflow));
  const std::vector<std::int64_t> block{4, 5};
  struct Case {
    const char* name;
    bool prompt;
    bool target_kv;
    const std::vector<std::int64_t>* block;
    std::string error;
  };
  // Without target_kv the run fails on the rollback input. With target_kv but no draft_kv, the
  // input checks pass. Without a prompt the run fails unless a block is given, and then the block
  // stands in for it. Every run that passes the checks stops at the component-load error.
  const std::vector<Case> cases = {
      {"state absent", true, false, &block,
       "DFlash target input 'past' reads rollback state 'target_kv', which is unavailable"},
      {"proposer's state absent", true, true, &block,
       "workflow ONNX component 'verifier' selected for 'verifier' was not loaded"},
      {"prompt absent, no block", false, true, nullptr,
       "DFlash target input 'input_ids' references unavailable workflow value 'prompt'"},
      {"prompt absent, block", false, true, &block,
       "workflow ONNX component 'verifier' selected for 'verifier' was not loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workflow::ValueEnv env;
    if (c.prompt) env.insert("prompt", must(OrtTensor::from_vec_i64({1, 2}, {1, 2})));
    workflow::ValueEnv rollback;
    if (c.target_kv) rollback.insert("target_kv", must(OrtTensor::from_vec_f32({3.0f}, {1})));
    // No case succeeds. The error text shows how far each case got through the input checks.
    auto ran = invoke_dflash_target("verifier", binding, workflow, nullptr, env, rollback, c.block);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().plain(), c.error);
  }
}

}  // namespace
}  // namespace vantro::engine::speculative
