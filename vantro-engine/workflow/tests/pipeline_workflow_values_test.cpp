// Value contracts, literals, controls and state service group checks of the workflow runtime.
#include <gtest/gtest.h>

#include "core_fakes.hpp"
#include "pipeline/workflow/interpreter.hpp"
#include "pipeline/workflow/ownership.hpp"
#include "pipeline/workflow/state_groups.hpp"
#include "pipeline/workflow/values.hpp"
#include "contracts.hpp"

namespace vantro::engine::workflow {
namespace {

using core::test::ok;
using core::test::text_of;
namespace md = metadata;

// Builds an Int64 tensor from flat values in row-major order and the given shape, unwrapped
// through ok so the cases below can be written inline.
WorkflowValue i64(std::vector<std::int64_t> v, std::vector<std::int64_t> shape) {
  return ok(ort::OrtTensor::from_vec_i64(std::move(v), std::move(shape)));
}

using vantro::engine::test_contracts::contract;

// The symbol map is shared across the whole test, so bindings learned by the first check are still
// in force when the failure cases run.
TEST(WorkflowContracts, ChecksLearnSymbolsAndRefuseMismatches) {
  SymbolBindings symbols;
  const ExemptSymbols exempt{"free"};
  // Axis 0 is declared expanded with factor 2, so its observed extent is divided by 2 before it is
  // bound to 'batch'; axis 1 binds 'seq' directly.
  const auto tokens = contract("int64", {std::string("batch"), std::string("seq")}, md::RequestExpanded{0, 2});
  // Shape {2, 3}: axis 0 gives 2 / 2 = 1 for 'batch' and axis 1 gives 3 for 'seq'. Both are
  // recorded in symbols for later checks.
  ok(check_value_contract("ids", i64({1, 2, 3, 4, 5, 6}, {2, 3}), tokens, symbols, exempt));
  EXPECT_EQ(symbols.at("batch"), 1);  // per-request extent along the expanded axis
  EXPECT_EQ(symbols.at("seq"), 3);
  struct Case {
    const char* name;
    WorkflowValue value;
    md::TensorContract contract;
    std::string error;
  };
  // Each case fails on its own. The first one fails only because 'seq' is already 3 from the check
  // above. In the last case, axis 1 is 1 and would also clash with 'seq', yet the reported error
  // is the divisibility of axis 0, so that check is hit first.
  Case cases[] = {
      {"symbol already bound", i64({1, 2, 3, 4}, {2, 2}), tokens, "workflow value 'v' axis 1 binds symbol 'seq' to 2, but it was already 3"},
      {"dtype", i64({1}, {1}), contract("float32", {std::uint64_t{1}}), "workflow value 'v' has dtype Int64, expected float32"},
      {"unsupported dtype", i64({1}, {1}), contract("complex64", {std::uint64_t{1}}), "workflow value 'v' uses unsupported dtype 'complex64'"},
      {"rank", i64({1, 2}, {1, 2}), contract("int64", {std::uint64_t{2}}),
       "workflow value 'v' has rank 2, but required shape [Fixed(2)] has rank 1"},
      {"fixed extent", i64({1, 2}, {2}), contract("int64", {std::uint64_t{3}}), "workflow value 'v' axis 0 is 2, expected 3"},
      {"expansion divides", i64({1, 2, 3}, {3, 1}), tokens,
       "workflow value 'v' axis 0 is 3, which is not divisible by its request expansion factor 2"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the value name 'v', so each expected text can spell it out literally.
    auto r = check_value_contract("v", c.value, c.contract, symbols, exempt);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.error);
  }
  // Axis 1 has extent 2 and is named by the exempt symbol 'free'. It is accepted without being
  // recorded, so a later value may use any extent there.
  ok(check_value_contract("free", i64({1, 2}, {1, 2}), contract("int64", {std::uint64_t{1}, std::string("free")}), symbols, exempt));
  EXPECT_FALSE(symbols.contains("free"));
}

TEST(WorkflowLiterals, EncodeAndShape) {
  // A scalar placed on a single symbolic axis becomes a one-element tensor: the symbol takes
  // extent 1.
  auto seeded = ok(materialize_literal_for_contract(md::ScalarValue(true), contract("bool", {std::string("batch")})));
  EXPECT_EQ(seeded.shape(), std::vector<std::int64_t>{1});
  const std::vector<md::ScalarValue> list{std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{4}};
  // Four elements over [Fixed(2), n]: the fixed product is 2, so n becomes 4 / 2 = 2. The dtype
  // comes from the contract, not from the int64 literals.
  auto spread = ok(materialize_literal_for_contract(list, contract("int32", {std::uint64_t{2}, std::string("n")})));
  EXPECT_EQ(spread.shape(), (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(spread.element_type(), ort::TensorElementType::Int32);
  struct Case {
    const char* name;
    md::LiteralValue literal;
    md::TensorContract contract;
    std::string error;
  };
  // Range checks follow the target width: 128 overflows int8, and 256 or -1 overflows uint8. A
  // negative value into uint64 gets its own 'negative' text. Bools are refused for numeric dtypes,
  // and a 3-element list cannot fill a fixed product of 2.
  const Case cases[] = {
      {"int8 range", md::ScalarValue(std::int64_t{128}), contract("int8", {}), "integer literal exceeds int8"},
      {"uint32 negative", md::ScalarValue(std::int64_t{-1}), contract("uint32", {}), "integer literal exceeds uint32"},
      {"bool into float", md::ScalarValue(true), contract("float32", {}), "workflow literal is incompatible with declared dtype 'float32'"},
      {"string", md::ScalarValue(std::string("x")), contract("int64", {}), "string literal workflow inputs require an adapter binding"},
      {"uint8 above its range", md::ScalarValue(std::int64_t{256}), contract("uint8", {}), "integer literal exceeds uint8"},
      {"uint8 negative", md::ScalarValue(std::int64_t{-1}), contract("uint8", {}), "integer literal exceeds uint8"},
      {"uint64 negative", md::ScalarValue(std::int64_t{-1}), contract("uint64", {}), "integer literal is negative"},
      {"bool into int8", md::ScalarValue(true), contract("int8", {}), "workflow literal is incompatible with declared dtype 'int8'"},
      {"float into int32", md::ScalarValue(1.5), contract("int32", {}),
       "floating-point workflow literal is incompatible with declared dtype 'int32'"},
      {"uneven list", std::vector<md::ScalarValue>{std::int64_t{1}, std::int64_t{2}, std::int64_t{3}},
       contract("int64", {std::uint64_t{2}, std::string("n")}),
       "workflow literal lists 3 elements, which does not divide evenly across the contract's fixed axes (2 elements per "
       "symbolic step)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = materialize_literal_for_contract(c.literal, c.contract);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.error);
  }
  // The edges that pass: a byte at its top, a scalar spread over a symbol and a fixed axis, and a
  // list whose length is a multiple of the fixed product.
  EXPECT_EQ(ok(ok(materialize_literal_for_contract(md::ScalarValue(std::int64_t{255}), contract("uint8", {}))).to_raw_bytes()),
            std::vector<std::uint8_t>{255});
  // A scalar over [n, 4] is repeated across the fixed axis: n takes 1 and all four elements are 7.
  auto four = ok(materialize_literal_for_contract(md::ScalarValue(std::int64_t{7}), contract("int64", {std::string("n"), std::uint64_t{4}})));
  EXPECT_EQ(four.shape(), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(ok(four.to_vec_i64()), (std::vector<std::int64_t>{7, 7, 7, 7}));
  // The list holds twelve values 0..11; over [n, 4] this gives n = 12 / 4 = 3.
  std::vector<md::ScalarValue> twelve;
  for (std::int64_t i = 0; i < 12; ++i) twelve.emplace_back(i);
  EXPECT_EQ(ok(materialize_literal_for_contract(twelve, contract("int64", {std::string("n"), std::uint64_t{4}}))).shape(),
            (std::vector<std::int64_t>{3, 4}));
  // The explicit-dtype form converts 1.0 to the half-precision bit pattern of 1.0, 0x3C00, once
  // for each of the 2 elements.
  auto half = ok(materialize_literal(md::ScalarValue(1.0), "float16", {2}));
  EXPECT_EQ(ok(half.to_vec_f16_bits()), (std::vector<std::uint16_t>{0x3C00, 0x3C00}));
}

// The env holds deliberately odd values: a Bool byte of 2, mixed Bool bytes, a float, an empty
// tensor, a rank-2 matrix and an empty Bool tensor. Each one drives a single accept or refuse path
// below.
TEST(WorkflowControls, KeysPredicatesAndIntegers) {
  ValueEnv env;
  env.insert("neg", i64({-7}, {}));
  env.insert("flag", ok(ort::OrtTensor::from_raw_bytes({2}, {}, ort::TensorElementType::Bool)));
  // Bool bytes {0, 2, 1} come out of the predicate normalized to {0, 1, 1}.
  env.insert("rows", ok(ort::OrtTensor::from_raw_bytes({0, 2, 1}, {3}, ort::TensorElementType::Bool)));
  env.insert("float", ok(ort::OrtTensor::from_vec_f32({1.0f}, {})));
  env.insert("empty", i64({}, {0}));
  env.insert("matrix", i64({1, 2}, {1, 2}));
  env.insert("none", ok(ort::OrtTensor::from_raw_bytes({}, {0}, ort::TensorElementType::Bool)));
  // An integer case key is its decimal text, sign included.
  EXPECT_EQ(ok(branch_case_key(env, "neg")), "-7");
  EXPECT_EQ(ok(branch_case_key(env, "flag")), "true");
  // Float tensors cannot serve as branch keys.
  EXPECT_FALSE(branch_case_key(env, "float"));
  EXPECT_EQ(ok(eval_workflow_predicate(env, "rows")), (std::vector<std::uint8_t>{0, 1, 1}));
  // A scalar flag yields a one-element row mask.
  EXPECT_EQ(ok(all_rows_active_mask(env, "flag")).size(), 1u);
  // Each lambda calls one accessor through VANTRO_TRY and drops its result, so only the error text
  // is compared. 'neg' fails differently as a scalar (sign) and as a predicate (dtype).
  const std::pair<std::function<std::expected<void, EngineError>()>, std::string> failures[] = {
      {[&]() -> std::expected<void, EngineError> { VANTRO_TRY(read_integer_control(env, "empty")); return {}; },
       "workflow integer control 'empty' must contain at least one value"},
      {[&]() -> std::expected<void, EngineError> { VANTRO_TRY(read_integer_control(env, "matrix")); return {}; },
       "workflow integer control 'matrix' must be scalar or rank one"},
      {[&]() -> std::expected<void, EngineError> { VANTRO_TRY(read_workflow_scalar(env, "neg")); return {}; },
       "workflow scalar 'neg' must be non-negative"},
      {[&]() -> std::expected<void, EngineError> { VANTRO_TRY(all_rows_active_mask(env, "none")); return {}; },
       "workflow predicate 'none' must not be empty"},
      {[&]() -> std::expected<void, EngineError> { VANTRO_TRY(eval_workflow_predicate(env, "neg")); return {}; },
       "workflow predicate 'neg' must have bool dtype"},
  };
  for (const auto& [call, text] : failures) {
    auto r = call();
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(text_of(r.error()), text);
  }
}

// Each step, axis 1 must grow by exactly the env value 'inc' (1) and may not pass the env value
// 'max' (4).
TEST(WorkflowStateGrowth, RecurrencesBoundTheChange) {
  ValueEnv env;
  env.insert("inc", i64({1}, {}));
  env.insert("max", i64({4}, {}));
  md::WorkflowStateCell cell;
  cell.recurrence = md::GrowingShape{1, "inc", "max"};
  // Extent 2 to 3 matches 2 + inc.
  ok(check_state_growth("s", i64({1, 2}, {1, 2}), i64({1, 2, 3}, {1, 3}), cell, env));
  // Extent 2 to 4 is refused because the expected value is 2 + 1 = 3.
  auto wrong = check_state_growth("s", i64({1, 2}, {1, 2}), i64({1, 2, 3, 4}, {1, 4}), cell, env);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(text_of(wrong.error()), "workflow state 's' growing axis 1 changed from 2 to 4, expected 3");
  // Extent 4 to 5 has the right increment, but exceeds the maximum of 4, so the bound is checked
  // separately.
  auto above = check_state_growth("s", i64({1, 2, 3, 4}, {1, 4}), i64({1, 2, 3, 4, 5}, {1, 5}), cell, env);
  ASSERT_FALSE(above);
  EXPECT_EQ(text_of(above.error()), "workflow state 's' growing axis 1 reached 5, above maximum 4");
  // An invariant cell refuses any change of shape, even one that only grows.
  cell.recurrence = md::InvariantShape{};
  auto changed = check_state_growth("s", i64({1}, {1}), i64({1, 2}, {2}), cell, env);
  ASSERT_FALSE(changed);
  EXPECT_EQ(text_of(changed.error()), "workflow state 's' is invariant but changed shape from [1] to [2]");
}

// Builds a one-group spec. Group 'kv' reads its logical lengths from the value 'lengths' and its
// capacity from the value 'capacity'. The scatter update maps the component 'decoder' to its port
// 'write_indices'.
md::WorkflowSpecWire scatter_spec(bool sequence_axis) {
  md::WorkflowSpecWire spec;
  md::StateGroupContract group;
  // Leaving sequence_axis unset lets the no-sequence-axis case reach its refusal.
  if (sequence_axis) group.sequence_axis = 2;
  group.logical_lengths = "lengths";
  group.update = md::IndexedScatterUpdate{"dest", "capacity", {{"decoder", "write_indices"}}, {}};
  // The decoder's state 'kv.0' enters through input port 'past.0'. That port's bound value has its
  // extent along sequence_axis 2 compared against the capacity.
  group.ports["decoder"]["kv.0"] = md::StatePortAlias{"past.0", "present.0"};
  md::ServingServiceContract serving;
  serving.state_service.groups["kv"] = group;
  spec.serving = serving;
  return spec;
}

TEST(WorkflowStateGroups, IndexedScatterStaysInsideTheCapacity) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> destinations;
    std::optional<std::vector<std::int64_t>> lengths;
    std::int64_t state_extent;
    bool sequence_axis;
    std::string error;  // empty: passes
  };
  // Positions must lie in [0, capacity): 3 passes but 4 and -1 fail. A logical length equal to the
  // capacity (4) passes, while 5 fails. The count mismatch is reported only after each of the
  // lengths 1, 2 and 3 has passed its own bound check.
  const Case cases[] = {
      {"inside", {0, 3}, std::vector<std::int64_t>{4, 1}, 4, true, ""},
      {"past the end", {4}, std::nullopt, 4, true, "state service group 'kv' would write row 0 to position 4, outside its capacity of 4"},
      {"negative", {-1}, std::nullopt, 4, true, "state service group 'kv' would write row 0 to position -1, outside its capacity of 4"},
      {"length beyond capacity", {0}, std::vector<std::int64_t>{5}, 4, true,
       "state service group 'kv' declares row 0 valid to length 5, beyond its capacity of 4"},
      {"count mismatch after every length passed", {0, 1}, std::vector<std::int64_t>{1, 2, 3}, 4, true,
       "state service group 'kv' has 3 logical lengths but 2 write destinations; every row writes on every step"},
      {"state extent", {0}, std::nullopt, 5, true,
       "state service group 'kv' state 'kv.0' value 'cache' has extent 5 along sequence_axis 2, but the group declares a "
       "fixed capacity of 4"},
      {"no sequence axis", {0}, std::nullopt, 4, false, "state service group 'kv' uses indexed_scatter without a sequence_axis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh env per case keeps one case's destinations and lengths out of the next; the capacity
    // is always 4.
    ValueEnv env;
    env.insert("capacity", i64({4}, {}));
    env.insert("dest", i64(c.destinations, {static_cast<std::int64_t>(c.destinations.size())}));
    // Cases with no lengths insert none and still reach the destination and extent checks.
    if (c.lengths) env.insert("lengths", i64(*c.lengths, {static_cast<std::int64_t>(c.lengths->size())}));
    // The cache shape {1, 1, extent, 1} puts the case's extent on axis 2, the declared
    // sequence_axis.
    env.insert("cache", ok(ort::OrtTensor::from_vec_f32(std::vector<float>(static_cast<std::size_t>(c.state_extent)), {1, 1, c.state_extent, 1})));
    const md::StringMap inputs{{"write_indices", "dest"}, {"past.0", "cache"}};
    auto r = check_state_service_groups(scatter_spec(c.sequence_axis), "decoder", inputs, env);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << text_of(r.error());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(text_of(r.error()), c.error);
    }
  }
  ValueEnv untouched;  // an unbound write-indices port reads nothing
  // With no inputs bound, the decoder's write_indices resolves to nothing, so the empty env
  // passes.
  ok(check_state_service_groups(scatter_spec(true), "decoder", {}, untouched));
  // 'other' is not named by the scatter update, so its bound 'dest' is never looked up even though
  // the env lacks it.
  ok(check_state_service_groups(scatter_spec(true), "other", {{"write_indices", "dest"}}, untouched));
}

}  // namespace
}  // namespace vantro::engine::workflow

namespace vantro::engine::workflow {
namespace {

// An MTP proposer that borrows kv read-only from a group where the target and "other" own it.
md::WorkflowSpecWire borrowing_workflow(bool target_invoked, bool target_owns) {
  md::WorkflowSpecWire spec;
  md::StateGroupContract group;
  // Read-only port with no output: the proposer consumes kv but never produces it.
  group.ports["proposer"]["kv"] = md::StatePortAlias{"past_kv", std::nullopt, md::StatePortAccess::ReadOnly};
  group.ports["other"]["kv"] = md::StatePortAlias{"kv_in", "kv_next", md::StatePortAccess::ReadWrite};
  if (target_owns) group.ports["target"]["kv"] = md::StatePortAlias{"kv_in", "present_kv", md::StatePortAccess::ReadWrite};
  md::ServingServiceContract serving;
  serving.state_service.groups["g"] = group;
  spec.serving = serving;
  // The proposer's bound values are kv_seed (input) and draft (output). The other components
  // publish their kv outputs as other_kv and kv_out.
  spec.steps.push_back(md::InvokeStep{"proposer", {{"past_kv", "kv_seed"}}, {{"tokens", "draft"}}});
  spec.steps.push_back(md::InvokeStep{"other", {}, {{"kv_next", "other_kv"}}});
  if (target_invoked) spec.steps.push_back(md::InvokeStep{"target", {{"x", "hidden_in"}}, {{"present_kv", "kv_out"}}});
  return spec;
}

TEST(WorkflowOwnership, SharedValuesFollowTheProposalKind) {
  md::SpeculativeContract contract;
  contract.proposer = "proposer";
  contract.target = "target";
  contract.proposal_execution = md::MtpProposal{};
  using Set = std::unordered_set<std::string>;
  // Without a speculative contract, no value is marked as shared-state owned.
  EXPECT_EQ(resolve_state_cell_ownership(nullptr, borrowing_workflow(true, true)), Set{});
  // Under MTP, the proposer's own values join the borrowed kv value, taken from the target's
  // present_kv output, kv_out.
  EXPECT_EQ(resolve_state_cell_ownership(&contract, borrowing_workflow(true, true)), (Set{"kv_seed", "draft", "kv_out"}));
  // The target never runs: the borrow fails quietly and only the proposer's own values remain.
  EXPECT_EQ(resolve_state_cell_ownership(&contract, borrowing_workflow(false, true)), (Set{"kv_seed", "draft"}));
  // Without the target owning kv, the first other owner serves the borrow.
  EXPECT_EQ(resolve_state_cell_ownership(&contract, borrowing_workflow(true, false)), (Set{"kv_seed", "draft", "other_kv"}));
  // Chained proposals resolve like MTP when the target is absent: only the proposer's values
  // remain.
  contract.proposal_execution = md::ChainedProposal{};
  EXPECT_EQ(resolve_state_cell_ownership(&contract, borrowing_workflow(false, true)), (Set{"kv_seed", "draft"}));
  // Block proposals mark nothing, even when the target runs and owns kv.
  contract.proposal_execution = md::BlockProposal{};
  EXPECT_EQ(resolve_state_cell_ownership(&contract, borrowing_workflow(true, true)), Set{});

  // Asking for the borrow directly reports the absent owner as an error, where the ownership
  // resolver above drops it silently.
  auto missing = resolve_borrowed_state(borrowing_workflow(false, true), "proposer", "target");
  ASSERT_FALSE(missing);
  EXPECT_EQ(text_of(missing.error()),
            "state cell 'kv' is owned by component 'target', which the workflow never invokes, so 'proposer' has nothing "
            "to borrow");
}

TEST(WorkflowFailures, RequirePresentCarriesTheFixedText) {
  // When a value is present it is returned as is, and the message is never used.
  EXPECT_EQ(ok(require_present(std::optional<int>(3), "unused")), 3);
  auto r = require_present(std::optional<int>(), "speculative session missing draft state");
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "speculative session missing draft state");
  // The message quotes both the state name and the expected final value name.
  EXPECT_EQ(advisory_final_value_missing("notes", "notes.out").to_string(), "advisory session state 'notes' has no final value 'notes.out'");
}

// Emitted token ids convert element by element; the first one outside uint32 is a range failure.
TEST(WorkflowEmits, TokenIdsOutsideUint32AreRangeFailures) {
  // 4294967295, the uint32 maximum, still converts.
  EXPECT_EQ(ok(emitted_token_ids(i64({7, 0, 4294967295}, {3}))), (std::vector<TokenId>{7, 0, 4294967295u}));
  using Overflow = EngineError::NumericRange::Overflow;
  const struct {
    std::vector<std::int64_t> ids;
    Overflow overflow;
  } cases[] = {{{5, -1, 4294967296}, Overflow::Negative}, {{4294967296, -1}, Overflow::Positive}};
  for (const auto& c : cases) {
    const auto n = static_cast<std::int64_t>(c.ids.size());
    const auto r = emitted_token_ids(i64(c.ids, {n}));
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), "the workflow emitted a token outside uint32");
    ASSERT_EQ(r.error().kind(), EngineError::Kind::NumericRange);
    EXPECT_EQ(std::get<EngineError::NumericRange>(r.error().source()).overflow, c.overflow);
  }
}

}  // namespace
}  // namespace vantro::engine::workflow
