// Value helpers, KV and state tensor operations, the model memory plan and the failure messages.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "core_fakes.hpp"
#include "engine/governor/memory_plan.hpp"
#include "pipeline/values/messages.hpp"
#include "pipeline/values/tensor_values.hpp"
#include "pipeline/values/list_conversions.hpp"
#include "lattix/token_set.hpp"
#include "vantro/engine/decode/logits_processor.hpp"

namespace vantro::engine::core::test {
namespace {

// Each converter must fail on its first out-of-range element with a NumericRange error whose
// overflow direction matches that element.
TEST(Values, CheckedConversionsStopAtTheFirstBadElement) {
  struct Case {
    const char* name;
    std::function<std::optional<EngineError>()> run;
    std::string message;
    values::Overflow overflow;
  };
  // -1 is the last element, so the earlier in-range rows are walked before the failure.
  const std::vector<std::int64_t> rows{0, 2, -1};
  // 4294967296 is one past the uint32 maximum, and also beyond int32.
  const std::vector<std::int64_t> big{1, 4294967296};
  // Turns an expected result into an optional error so that converters with different value types
  // fit one Case type.
  auto error_of = [](auto r) -> std::optional<EngineError> {
    if (r) return std::nullopt;
    return std::move(r.error());
  };
  const Case cases[] = {
      {"negative source row", [&] { return error_of(values::collect_source_rows(rows, "rows")); },
       "row selection input 'rows' contains negative source row -1", values::Overflow::Negative},
      {"proposer id too large", [&] { return error_of(values::map_proposer_tokens(big)); },
       "mapped proposer token id 4294967296 is outside the target range", values::Overflow::Positive},
      {"emitted token", [&] { return error_of(values::collect_emitted_tokens_u32(rows)); },
       "the workflow emitted a token outside uint32", values::Overflow::Negative},
      {"emitted token into a buffer",
       [&] {
         // The buffer matches big's length, so the failure comes from the value and not from the
         // buffer size.
         std::array<TokenId, 2> out{};
         return error_of(values::collect_emitted_tokens_u32(big, out));
       },
       "the workflow emitted a token outside uint32", values::Overflow::Positive},
      {"canonical output token", [&] { return error_of(values::collect_candidate_tree_tokens_u32(big)); },
       "candidate-tree canonical generated-token output contains a token outside uint32", values::Overflow::Positive},
      {"tree node token", [&] { return error_of(values::collect_tree_node_tokens_u32(big)); },
       "candidate-tree token at flattened node 1 is 4294967296, outside the non-negative u32 token domain",
       values::Overflow::Positive},
      {"position beyond i64", [&] { return error_of(values::collect_position_range(0x8000000000000000ull, 0x8000000000000002ull)); },
       "position id exceeds i64 range", values::Overflow::Positive},
      {"Int32 narrowing", [&] { return error_of(values::i64_to_i32_bytes(big, "input_ids")); },
       "Int32 input 'input_ids' cannot hold the value 4294967296", values::Overflow::Positive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = c.run();
    ASSERT_TRUE(e);
    EXPECT_EQ(text_of(*e), c.message);
    ASSERT_EQ(e->kind(), EngineError::Kind::NumericRange);
    EXPECT_EQ(std::get<EngineError::NumericRange>(e->source()).overflow, c.overflow);
  }
  // The bare try_ forms return only the overflow direction, with no message.
  EXPECT_EQ(values::try_collect_u32(big).error(), values::IntConversion{values::Overflow::Positive});
  EXPECT_EQ(values::try_collect_nonnegative(rows).error(), values::IntConversion{values::Overflow::Negative});
  // An empty row list succeeds with an empty result.
  EXPECT_TRUE(values::collect_source_rows({}, "rows")->empty());
  // Ranges are half-open: [5, 5) is empty and [3, 6) is 3, 4, 5.
  EXPECT_TRUE(values::collect_position_range(5, 5)->empty());
  EXPECT_EQ(*values::collect_position_range(3, 6), (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_EQ(text_of(values::collect_dflash_absolute_positions(0, 2, 0x7FFFFFFFFFFFFFFF).error()), "DFlash absolute position overflow");
  const std::vector<std::int64_t> narrow{-1, 258};
  // Each value narrows to four little-endian bytes: -1 becomes FF FF FF FF, and 258 = 0x0102
  // becomes 02 01 00 00.
  EXPECT_EQ(*values::i64_to_i32_bytes(narrow, "x"), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 2, 1, 0, 0}));
}

// A non-positive batch extent becomes 1; any other non-positive extent names its axis.
TEST(Values, StateDims) {
  const struct {
    std::vector<std::int64_t> declared;
    std::vector<std::int64_t> dims;
    std::string error;  // empty: success
  } cases[] = {
      {{-1, 8, 64}, {1, 8, 64}, ""},
      {{0, 8}, {1, 8}, ""},
      {{}, {}, ""},
      {{1, -1, 64}, {},
       "state input 's' has dynamic or invalid non-batch dimension 1 in shape [1, -1, 64]; zero initialization "
       "requires every non-batch fixed-state dimension to be concrete and positive"},
      {{1, 4, 0}, {},
       "state input 's' has dynamic or invalid non-batch dimension 2 in shape [1, 4, 0]; zero initialization "
       "requires every non-batch fixed-state dimension to be concrete and positive"},
  };
  for (const auto& c : cases) {
    // Axis 0 is named as the batch axis; an empty declared shape passes through unchanged.
    const auto dims = values::collect_state_dims(c.declared, 0, "s");
    if (c.error.empty()) {
      ASSERT_TRUE(dims) << text_of(dims.error());
      EXPECT_EQ(*dims, c.dims);
    } else {
      ASSERT_FALSE(dims);
      EXPECT_EQ(text_of(dims.error()), c.error);
    }
  }
}

TEST(Values, PlainMaps) {
  const std::vector<float> target{0.5f, 0.2f};
  const std::vector<float> proposal{0.3f, 0.4f};
  // 0.5 - 0.3 = 0.2 stays 0.2, so the residual is not renormalized. 0.2 - 0.4 is negative and
  // clamps to 0.
  const auto residual = values::collect_residual_distribution(target, proposal, 0, 2);
  EXPECT_FLOAT_EQ(residual[0], 0.2f);
  EXPECT_EQ(residual[1], 0.0f);
  // Covers positions 3 to 6; those at or past 5 get 1, giving {0, 0, 1, 1}.
  EXPECT_EQ(values::collect_position_mask(3, 7, 5), (std::vector<std::uint8_t>{0, 0, 1, 1}));
  // A NaN difference counts as 0; the shorter row bounds the walk.
  const std::vector<float> a{NAN, 3.0f};
  const std::vector<float> b{0.0f, 1.0f, 9.0f};
  // NaN - 0 gives 0 and 3 - 1 gives 2. The third element of b has no partner and is dropped.
  EXPECT_EQ(values::collect_dflash_row_pairs(a, b), (std::vector<float>{0.0f, 2.0f}));
  const std::vector<std::uint8_t> mask{0, 1, 1, 0, 1, 0};
  EXPECT_EQ(values::collect_mask_row_indices(mask, 3, 1, 0, 3), (std::vector<std::size_t>{1}));
  // bfloat16 1.0 (0x3F80) in four 4-byte chunks, scaled by 2: one 2.0 (0x4000) per chunk.
  const std::vector<std::uint8_t> table{0x80, 0x3F, 9, 9, 0x80, 0x3F, 9, 9, 0x80, 0x3F, 9, 9, 0x80, 0x3F, 9, 9, 1};
  // Only the first two bytes of each 4-byte chunk are read and scaled. The trailing odd byte,
  // which completes no chunk, is ignored.
  EXPECT_EQ(values::scale_embedding_table_bf16(table, 4, 2.0f), (std::vector<std::uint8_t>{0, 0x40, 0, 0x40, 0, 0x40, 0, 0x40}));
  // The float16 path keeps the same output length: two bytes for each of the four chunks.
  EXPECT_EQ(values::scale_embedding_table_f16(table, 4, 1.0f).size(), 8u);
  const auto contracts = values::decode_core_contracts();
  // Exactly four core contracts are decoded, and the speculative-block one is among them.
  EXPECT_EQ(contracts.size(), 4u);
  EXPECT_TRUE(contracts.count("vantro.speculative-block"));
}

// A mask holds one spare bit past its size; a candidate there is outside the set, as is any id
// beyond it.
TEST(Values, CandidatesAgainstATokenSet) {
  auto set = lattix::TokenSet::alloc_with_capacity(5, 6);
  // Ids 1, 3 and 5 are allowed. Per the comment above, 5 falls on the spare bit, so it still
  // counts as outside the set.
  for (const TokenId id : {1u, 3u, 5u}) set.allow(id);
  const std::vector<decode::Candidate> candidates{{"", 0, false}, {"", 1, false}, {"", 3, true},
                                                  {"", 5, false}, {"", 40, false}};
  EXPECT_EQ(values::collect_candidate_token_ids(candidates), (std::vector<TokenId>{0, 1, 3, 5, 40}));
  // 0 was never allowed, 1 and 3 are allowed, 5 sits on the spare bit, and 40 is beyond the mask,
  // so the result is {0, 1, 1, 0, 0}.
  EXPECT_EQ(values::collect_allowed_flags(candidates, set), (std::vector<std::uint8_t>{0, 1, 1, 0, 0}));
  EXPECT_TRUE(values::collect_allowed_flags({}, set).empty());
}

TEST(TensorValues, FimSentinelsFromAJsonDocument) {
  using J = document::JsonValue;
  // Builds {"model": {"added": [texts...]}}, the layout the sentinel lookup reads from.
  auto doc = [](std::vector<std::string> texts) {
    J::Array items;
    for (auto& t : texts) items.push_back(J::string(std::move(t)));
    J::Object inner;
    inner.emplace_back("added", J::array(std::move(items)));
    J::Object root;
    root.emplace_back("model", J::object(std::move(inner)));
    return J::object(std::move(root));
  };
  // When both sentinel families are present, the <|fim_...|> set is returned, even though its
  // suffix entry carries a leading 'x'. The result orders the sentinels as prefix, middle, suffix.
  EXPECT_EQ(values::fim_sentinel_tokens(doc({"<|fim_prefix|>", "x<|fim_suffix|>", "<|fim_middle|>", "<PRE>", "<SUF>", "<MID>"})),
            (values::FimSentinels{"<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", 0}));
  EXPECT_EQ(values::fim_sentinel_tokens(doc({"<PRE>", "<SUF>", "<MID>"})), (values::FimSentinels{"<PRE>", "<MID>", "<SUF>", 0}));
  // Without a middle sentinel, no set is returned.
  EXPECT_EQ(values::fim_sentinel_tokens(doc({"<PRE>", "<SUF>"})), std::nullopt);
}

// Each element's bits equal its flat index, so a read-back value gives its original position. For
// example, head h at position p in a {1, 8, 6, 64} tensor starts at (h * 6 + p) * 64.
OrtTensor f16(std::vector<std::int64_t> shape) {
  std::uint64_t n = 1;
  for (auto d : shape) n *= static_cast<std::uint64_t>(d);
  std::vector<std::uint16_t> bits(n);
  for (std::uint64_t i = 0; i < n; ++i) bits[i] = static_cast<std::uint16_t>(i);
  return ok(OrtTensor::from_vec_f16_bits(std::move(bits), std::move(shape)));
}

TEST(TensorValues, SliceAndConcatenate) {
  const auto t = f16({1, 8, 6, 64});
  // Takes 4 positions starting at 2 along axis 2, the sequence axis.
  const auto s = ok(values::slice_cached_kv(t, 2, 2, 4));
  EXPECT_EQ(s.shape(), (std::vector<std::int64_t>{1, 8, 4, 64}));
  const auto bits = ok(s.to_vec_f16_bits());
  EXPECT_EQ(bits[0], 2 * 64);                   // head 0, position 2
  EXPECT_EQ(bits[4 * 64], 6 * 64 + 2 * 64);     // head 1, position 2
  // Start 4 plus length 3 reaches 7, past the axis length of 6.
  EXPECT_EQ(text_of(values::slice_cached_kv(t, 2, 4, 3).error()), "KV slice [4..7) exceeds axis length 6");
  // Axis 4 does not exist in a rank-4 tensor.
  EXPECT_EQ(text_of(values::slice_cached_kv(t, 4, 0, 1).error()), "KV slice axis is out of bounds");

  const auto a = f16({1, 8, 1, 64});
  // Concatenating 1 and 4 positions along axis 2 gives 5.
  const auto joined = ok(values::concat_cached_kv(a, s, 2));
  EXPECT_EQ(joined.shape(), (std::vector<std::int64_t>{1, 8, 5, 64}));
  const auto jb = ok(joined.to_vec_f16_bits());
  // Head 0 holds a's single position (flat 0..63) followed by the slice, whose first element was
  // originally at position 2.
  EXPECT_EQ(jb[64], 2 * 64);  // after head 0's single position come the slice's positions
  EXPECT_EQ(text_of(values::concat_cached_kv(a, f16({1, 4, 4, 64}), 2).error()),
            "cannot concatenate KV tensors: mismatched shape on axis 1");
  const auto i64 = ok(OrtTensor::from_vec_i64({1, 2}, {1, 1, 2, 1}));
  // Only the float dtypes can be sliced.
  EXPECT_EQ(text_of(values::slice_cached_kv(i64, 2, 0, 1).error()), "cannot slice cached KV tensor with dtype Int64");
  // The Int64 tensor also differs in head count, and the shape error is the one reported.
  EXPECT_EQ(text_of(values::concat_cached_kv(a, i64, 2).error()), "cannot concatenate KV tensors: mismatched shape on axis 1");
}

TEST(TensorValues, EmptyKvZeroStateAndFixedStateBudget) {
  // The dynamic batch axis becomes 1 and the dynamic sequence axis becomes 0, so the result holds
  // no data.
  const auto empty = ok(values::empty_kv_input({"past", TensorElementType::Float16, {-1, 8, -1, 64}}));
  EXPECT_EQ(empty.shape(), (std::vector<std::int64_t>{1, 8, 0, 64}));
  // A second dynamic axis before the sequence has no value to take, so axis 1 is refused.
  EXPECT_EQ(text_of(values::empty_kv_input({"past", TensorElementType::Float16, {-1, -1, -1, 64}}).error()),
            "cannot infer static dimension 1 for empty KV input 'past' shape [-1, -1, -1, 64]");
  EXPECT_EQ(text_of(values::empty_kv_input({"past", TensorElementType::Int64, {1, 8, 0, 64}}).error()),
            "KV input 'past' must be Float32, Float16, or BFloat16, got Int64");

  // The batch axis becomes 1, so the state holds 4 * 16 = 64 zero floats.
  const auto zero = ok(values::zero_init_loop_state({"state", TensorElementType::Float32, {-1, 4, 16}}));
  EXPECT_EQ(zero.shape(), (std::vector<std::int64_t>{1, 4, 16}));
  EXPECT_EQ(ok(zero.to_vec_f32()), std::vector<float>(64, 0.0f));
  EXPECT_EQ(text_of(values::zero_init_loop_state({"state", TensorElementType::Int32, {1, 4}}).error()),
            "state input 'state' has unsupported zero-initialization dtype Int32");
  EXPECT_EQ(text_of(values::zero_init_loop_state({"state", TensorElementType::Float32, {}}).error()),
            "state input 'state' has scalar shape; loop-carried state requires at least a batch axis");

  const std::vector<IoInfo> inputs{{"state", TensorElementType::Float32, {-1, 4, 16}}};
  const std::vector<std::string> names{"state"};
  // 64 Float32 elements need 256 bytes. A budget of exactly 256 passes, and 255 fails with the
  // text below.
  EXPECT_TRUE(values::init_fixed_state(inputs, names, 256));
  EXPECT_EQ(text_of(values::init_fixed_state(inputs, names, 255).error()),
            "decoder fixed-state initialization requires 256 bytes, but the configured host RAM admission budget is 255 "
            "bytes; reduce declared state dimensions or raise serving.memory.limits.host_ram_limit");
  const std::vector<std::string> missing{"other"};
  // Every name listed must match a declared input.
  EXPECT_EQ(text_of(values::init_fixed_state(inputs, missing, 1000).error()), "declared fixed-state input 'other' disappeared");
  EXPECT_TRUE(values::ensure_host_resident(zero, "loop-state value"));
}

// A ledger that records leases and refuses beyond a budget.
struct FakeLedger {
  struct Lease {
    FakeLedger* ledger;
    // Counts every byte as released and returns the full amount asked for; the reserved total is
    // left unchanged.
    std::uint64_t release_part(std::uint64_t bytes) {
      ledger->released += bytes;
      return bytes;
    }
  };
  struct Error {
    std::string text;
  };
  // Refuses once reserved + bytes would exceed the budget, so a request that reaches exactly 1000
  // still passes. Each success is recorded in calls.
  std::expected<Lease, Error> reserve(PlanTier tier, std::uint64_t bytes, PlanMemoryKind kind, std::uint32_t purpose) {
    if (reserved + bytes > budget) return std::unexpected(Error{"tier exhausted"});
    reserved += bytes;
    calls.push_back({tier, kind, purpose});
    return Lease{this};
  }
  struct Call {
    PlanTier tier;
    PlanMemoryKind kind;
    std::uint32_t purpose;
  };
  std::uint64_t budget = 1000;
  std::uint64_t reserved = 0;
  std::uint64_t released = 0;
  std::vector<Call> calls;
};

// Device and host each get their own ledger, so a test can see which tier a category was routed
// to.
struct FakeAuthority {
  using Ledger = FakeLedger;
  std::shared_ptr<FakeLedger> device = std::make_shared<FakeLedger>();
  std::shared_ptr<FakeLedger> host = std::make_shared<FakeLedger>();
  FakeLedger& device_ledger() { return *device; }
  FakeLedger& host_ledger() { return *host; }
};

TEST(MemoryPlan, ReservesAndReleasesByCategory) {
  FakeAuthority authority;
  ModelMemoryPlan<FakeAuthority> plan(authority);
  // A zero-byte request succeeds without reaching the ledger or adding a reservation.
  EXPECT_EQ(*plan.reserve(kWeightsCategory, 0), 0u);
  EXPECT_TRUE(plan.reservations().empty());
  EXPECT_EQ(*plan.reserve(kWeightsCategory, 100), 100u);
  EXPECT_EQ(*plan.reserve(kWeightsCategory, 50), 50u);
  EXPECT_EQ(*plan.reserve(9, 70), 70u);  // host weights
  // Only the two weights reservations went to the device ledger; category 9 went to the host
  // ledger.
  ASSERT_EQ(authority.device->calls.size(), 2u);
  EXPECT_EQ(authority.device->calls[0].purpose, 7u);
  EXPECT_EQ(authority.device->calls[0].kind, PlanMemoryKind::Weights);
  EXPECT_EQ(authority.host->calls.at(0).tier, PlanTier::Host);

  // Release walks the category's reservations in order: the first 100 drains to 0, and 20 comes
  // from the second, leaving 30.
  EXPECT_EQ(plan.release(kWeightsCategory, 120), 120u);
  EXPECT_EQ(plan.reservations()[0].remaining, 0u);
  EXPECT_EQ(plan.reservations()[1].remaining, 30u);
  EXPECT_EQ(plan.reservations()[2].remaining, 70u);  // another category is untouched
  // Only 30 bytes remain in the category, so asking for 100 releases 30.
  EXPECT_EQ(plan.release(kWeightsCategory, 100), 30u);
  // Category 3 has no reservation, so nothing is released.
  EXPECT_EQ(plan.release(3, 10), 0u);

  // The fake ledger never lowers its reserved total, which is still 150. Adding 900 gives 1050,
  // more than 1000, so the request is refused.
  auto refused = plan.reserve(kWeightsCategory, 900);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "tier exhausted");
  // A refused request adds no reservation entry.
  EXPECT_EQ(plan.reservations().size(), 3u);
  EXPECT_EQ(plan.kv_pool_bytes()->load(), 0u);
}

TEST(FailureMessages, NameTheStepAndKeepTheLowerText) {
  // Each message names the failing step and its numbers, then appends the lower-level text after a
  // colon.
  EXPECT_EQ(text_of(values::messages::kv_rewind(7, 12, "position 12 is beyond the sequence")),
            "Failed to rewind KV sequence 7 to 12: position 12 is beyond the sequence");
  EXPECT_EQ(text_of(values::messages::kv_restore_participant(2, 40, "gone")),
            "failed to restore atomic-turn KV participant 2 to baseline position 40: gone");
  EXPECT_EQ(text_of(values::messages::tokenize_model_input("x")),
            "failed to tokenize input text with the model's tokenizer: x; verify the model directory contains a valid "
            "tokenizer.json");
}

}  // namespace
}  // namespace vantro::engine::core::test
