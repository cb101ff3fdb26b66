/*
 * Tests for the DFlash speculative-decoding runtime. They cover the generation-control state
 * machine, turn admission and checkpoint abort, accepted-prefix and session-state commits,
 * proposal probability rows, block layout, and greedy and sampling verification. `Package` builds
 * a minimal contract and workflow spec in which target `verify` produces the sequence state `kv`
 * and proposer `draft` produces snapshot state `ssm`. `rollback_values` supplies the baseline
 * those states start from. Failure cases check the error text, and most also check that the
 * rollback values still equal that baseline, so a refused operation must leave state untouched.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <thread>

#include "pipeline/values/list_conversions.hpp"
#include "engine/errors/session_errors.hpp"
#include "pipeline/speculative/dflash_block.hpp"
#include "pipeline/speculative/probability_rows.hpp"
#include "vantro/engine/decode/sampling_rng.hpp"
#include "pipeline/speculative/dflash_transaction.hpp"
#include "must.hpp"

using vantro::test::must;

namespace {

using namespace vantro::engine;
using namespace vantro::engine::speculative;
using namespace vantro::metadata;
using vantro::engine::workflow::AbortReason;
using vantro::engine::workflow::GenerationCheckpoint;
using vantro::engine::workflow::GenerationControl;
using vantro::engine::workflow::TurnStatus;
using vantro::ort::OrtTensor;

// `setenv` with overwrite 0 keeps any value already set in the environment. The lambda runs during
// static initialization, so the variable is in place before any test body runs.
const bool kRuntimeDir = [] {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR, 0);
  return true;
}();

// Element i holds base + i.
OrtTensor iota(std::vector<std::int64_t> shape, float base = 0) {
  // The element count is the product of the dimensions, so an empty shape gives one element. For
  // example, iota({2}, 100) holds {100, 101}.
  std::int64_t n = 1;
  for (auto e : shape) n *= e;
  std::vector<float> data(static_cast<std::size_t>(n));
  std::iota(data.begin(), data.end(), base);
  return must(OrtTensor::from_vec_f32(std::move(data), std::move(shape)));
}

// On a conversion failure this records a non-fatal test failure and returns an empty vector. The
// caller's comparison then fails instead of dereferencing an error.
std::vector<float> values(const OrtTensor& t) {
  auto v = t.to_vec_f32();
  EXPECT_TRUE(v) << v.error().display();
  return v ? *v : std::vector<float>{};
}

// A DFlash package whose target `verify` writes the sequence state `kv` (group "attn", sequence
// axis 1) and whose proposer `draft` writes the snapshot state `ssm` (axis 0).
struct Package {
  // Starts as `None`. Cases that need a refused package switch it to `DFlashUnavailable`.
  turns::WorkflowExecutionAdmission admission{turns::WorkflowExecutionAdmission::None{}};
  SpeculativeContract contract;
  WorkflowSpecWire spec;
  // `kv` is committed from the target's `present` output. `ssm` is committed from row selection in
  // the proposer's `snapshots` output, with the trailing field set to 0. Only `kv` gets `Session`
  // scope, which is why the session-store test later persists `kv` alone. The single step binds
  // `verify::present` to the workflow value `kv_next`, and the commit tests supply that value in
  // their environment.
  Package() {
    contract.proposer = "draft";
    contract.target = "verify";
    // Admission requires every name listed here to have a current rollback value.
    contract.rollback_state = {"kv", "ssm"};
    DflashFlatBlockProposal flat;
    flat.version = "1";
    flat.accepted_prefix_state["kv"] = SequenceCommit{{"verify", "present"}};
    flat.accepted_prefix_state["ssm"] = PrefixSnapshotsCommit{{"draft", "snapshots"}, 0};
    contract.proposal_execution = flat;
    spec.state["kv"].service_group = "attn";
    spec.state["kv"].scope = WorkflowStateScope::Session;
    spec.state["ssm"].service_group = "attn";
    spec.serving.emplace();
    // Axis 1 is the token axis of the [1, 10] baseline. Committing n tokens therefore grows `kv`
    // to [1, 10 + n].
    spec.serving->state_service.groups["attn"].sequence_axis = 1;
    spec.steps = {WorkflowStep(InvokeStep{"verify", {}, {{"present", "kv_next"}}})};
  }
  // The view holds raw pointers into this object, so it is valid only while this `Package` (or the
  // copy it was called on) lives.
  DFlashPackage view() const { return {&admission, &contract, &spec}; }
  DflashFlatBlockProposal& flat() { return std::get<DflashFlatBlockProposal>(contract.proposal_execution); }
};

// The baseline is `kv` = 0..9 with shape [1, 10] and `ssm` = {100, 101}. Tests compare `kv`
// against iota({1, 10}) to prove that a failure restored or preserved this baseline.
RollbackValues rollback_values() {
  RollbackValues r;
  r.insert("kv", iota({1, 10}));
  r.insert("ssm", iota({2}, 100));
  return r;
}

// Each round uses its own fresh control, and the barrier releases both threads into the same round
// together. Cancel and begin-commit therefore race on one state each time. Over 10000 rounds,
// exactly one of them must win in every round.
TEST(GenerationControl, StopAndCommitRaceHasOneWinner) {
  constexpr std::size_t kRounds = 10000;
  std::vector<GenerationControl> controls(kRounds);
  std::vector<std::uint8_t> cancelled(kRounds), began(kRounds), failed(kRounds);
  std::barrier round_start(2);  // both threads enter each round together
  std::thread stopper([&] {
    for (std::size_t r = 0; r < kRounds; ++r) {
      round_start.arrive_and_wait();
      cancelled[r] = request_generation_cancel(controls[r]);
    }
  });
  std::thread committer([&] {
    for (std::size_t r = 0; r < kRounds; ++r) {
      round_start.arrive_and_wait();
      const auto b = workflow::begin_semantic_commit(controls[r]);
      // An error from `begin_semantic_commit` counts as a failure. A `false` value means it lost
      // the race without an error.
      failed[r] = !b;
      began[r] = b && *b;
    }
  });
  stopper.join();
  committer.join();
  for (std::size_t r = 0; r < kRounds; ++r) {
    ASSERT_FALSE(failed[r]) << r;
    // Exactly one side wins. The final state is 1 when the cancel won and 2 when the commit began.
    ASSERT_NE(cancelled[r], began[r]) << r;
    ASSERT_EQ(controls[r].state->load(), cancelled[r] ? 1 : 2) << r;
  }
}

// Walks the state sequence. Finishing before beginning is refused. Beginning moves the state to 2,
// where a cancel is refused and a second begin errors. Finishing moves it to 3, which also refuses
// a new begin.
TEST(GenerationControl, TransitionsAfterTheSemanticCommitBegan) {
  GenerationControl control;
  EXPECT_FALSE(finish_semantic_commit(control));
  ASSERT_TRUE(*workflow::begin_semantic_commit(control));
  EXPECT_FALSE(request_generation_cancel(control));
  const auto second = workflow::begin_semantic_commit(control);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "generation control cannot begin a second semantic commit from state 2");
  EXPECT_TRUE(finish_semantic_commit(control));
  EXPECT_EQ(workflow::begin_semantic_commit(control).error().to_string(),
            "generation control cannot begin a second semantic commit from state 3");
  // A failed commit moves state 2 back to 1, the cancelled state. A later begin then returns
  // `false` rather than an error.
  GenerationControl failing;
  ASSERT_TRUE(*workflow::begin_semantic_commit(failing));
  EXPECT_TRUE(fail_semantic_commit(failing));
  EXPECT_EQ(failing.state->load(), 1);
  EXPECT_FALSE(*workflow::begin_semantic_commit(failing));
}

TEST(DFlashTransaction, AdmissionCopiesTheBaselineAndCountsTurns) {
  Package p;
  auto rollback = rollback_values();
  std::uint64_t turns = 6;
  // Admission increments the counter, here from 6 to 7, and uses the new value as both the turn id
  // and the baseline id.
  auto t = admit_dflash_transaction(p.view(), turns, rollback);
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(turns, 7u);
  EXPECT_EQ(t->turn.id().value, 7u);
  EXPECT_EQ(t->turn.baseline().value, 7u);
  EXPECT_FALSE(t->turn.session());
  // The baseline keeps the admission-time `kv`. The checkpoint test later overwrites `kv` and
  // expects this baseline back.
  EXPECT_EQ(values(*t->baseline.get("kv")), values(*rollback.get("kv")));

  // Starting from UINT64_MAX, the id stays UINT64_MAX instead of wrapping to zero.
  turns = UINT64_MAX;
  EXPECT_EQ(admit_dflash_transaction(p.view(), turns, rollback)->turn.id().value, UINT64_MAX);

  // With no rollback participants, admission succeeds even with no values and the baseline is
  // empty.
  p.contract.rollback_state.clear();
  auto empty = admit_dflash_transaction(p.view(), turns, RollbackValues{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->baseline.empty());

  // Every listed participant must have a current value. Here "other" is missing, so admission is
  // refused.
  p.contract.rollback_state = {"kv", "other"};
  EXPECT_EQ(admit_dflash_transaction(p.view(), turns, rollback).error().to_string(),
            "cannot admit DFlash transaction: rollback participant state 'other' has no current value");

  // A package whose admission says DFlash is unavailable is refused, and the message names the
  // declared extension version.
  p.admission.value = turns::WorkflowExecutionAdmission::DFlashUnavailable{"2"};
  EXPECT_TRUE(admit_dflash_transaction(p.view(), turns, rollback)
                  .error()
                  .to_string()
                  .starts_with("package declares DFlash flat-block semantic extension (vantro.dflash-flat-block@2)"));
  // A default view with no admission stored is refused with the preflight message.
  EXPECT_EQ(admit_dflash_transaction(DFlashPackage{}, turns, rollback).error().to_string(),
            "metadata preflight stores the typed execution admission before loading");
}

// Each case admits a turn and then overwrites `kv` with a 12-column value, as the verifier would.
// A checkpoint that passes leaves that value in place and the generation turn open. One that fails
// aborts both turns and restores the 10-column baseline. States 2 and 3 (committing, committed)
// make the checkpoint inert even when the callback fails and stop is requested.
TEST(DFlashTransaction, CheckpointsAbortToTheCycleBaseline) {
  const struct {
    const char* name;
    GenerationCheckpoint boundary;
    std::uint8_t state;     // control state before the checkpoint
    bool fail_callback;     // the boundary callback fails
    bool stop;              // the stop predicate asks to stop
    std::string result;     // "" when the checkpoint passes
  } cases[] = {
      {"running", GenerationCheckpoint::AfterProposer, 0, false, false, ""},
      {"failing callback before the proposer", GenerationCheckpoint::BeforeProposer, 0, true, false,
       "DFlash generation checkpoint failed 1: boundary refused"},
      {"cancel between 2 and 3", GenerationCheckpoint::AfterVerifier, 1, false, false,
       "DFlash generation cancelled after verifier execution; the admitted turn aborted to its explicit committed baseline"},
      {"stop asked by the probe", GenerationCheckpoint::BeforeAcceptedPrefixCommit, 0, false, true,
       "DFlash generation cancelled before accepted-prefix commit; the admitted turn aborted to its explicit committed "
       "baseline"},
      {"inert while committing", GenerationCheckpoint::AfterVerifier, 2, true, true, ""},
      {"inert once committed", GenerationCheckpoint::AfterVerifier, 3, true, true, ""},
  };
  for (const auto& c : cases) {
    Package p;
    auto rollback = rollback_values();
    std::uint64_t turns = 0;
    auto t = admit_dflash_transaction(p.view(), turns, rollback);
    ASSERT_TRUE(t);
    rollback.insert("kv", iota({1, 12}, 50));  // state written while verifying
    GenerationControl control;
    // Sets up the control state the case requires before the checkpoint runs.
    control.state->store(c.state);
    std::vector<GenerationCheckpoint> seen;
    control.boundary = [&](GenerationCheckpoint b) -> std::expected<std::uint64_t, EngineError> {
      seen.push_back(b);
      if (c.fail_callback) return std::unexpected(EngineError::message("boundary refused"));
      return 1;
    };
    control.stop = [&](std::uint64_t) { return c.stop; };
    // The generation turn has id 99, and a cancellation outcome reports this id back.
    workflow::TurnTransaction generation(std::nullopt, {}, workflow::TurnTransactionId{99},
                                         WorkflowPublicationMode::CommitOnly);
    const auto r = dflash_generation_checkpoint(control, generation, c.boundary, p.view(), *t, rollback);
    if (c.result.empty()) {
      EXPECT_TRUE(r) << c.name;
      EXPECT_EQ(generation.status(), TurnStatus::Open) << c.name;
      EXPECT_EQ(values(*rollback.get("kv")).size(), 12u) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.result) << c.name;
    EXPECT_EQ(generation.status(), TurnStatus::Aborted) << c.name;
    EXPECT_EQ(t->turn.status(), TurnStatus::Aborted) << c.name;
    EXPECT_EQ(values(*rollback.get("kv")), values(iota({1, 10}))) << c.name;
    // Only cancellation errors carry the `DFlashGenerationCancelled` cause. A boundary callback
    // failure is checked by its message alone.
    if (const auto* cancelled = r.error().cause<DFlashGenerationCancelled>()) {
      EXPECT_EQ(static_cast<int>(cancelled->boundary), static_cast<int>(c.boundary)) << c.name;
      EXPECT_EQ(cancelled->outcome.transaction.value, 99u) << c.name;
      // After a cancellation the control is left in state 1, cancelled.
      EXPECT_EQ(control.state->load(), 1) << c.name;
    }
    // The boundary callback runs in every case except an already cancelled control, including the
    // inert states 2 and 3.
    EXPECT_EQ(seen.empty(), c.state == 1) << c.name;
  }
}

// Each case edits a fresh `Package`, admits a turn and commits an accepted prefix against a
// proposal of length 4. On success, `kv` grows by `committed` columns and `ssm` takes the selected
// snapshot. For example, accepted 1 selects proposer row 1 = {103, 104}, and accepted 4 is outside
// the 4 proposer rows. On failure, `kv` keeps its baseline and the turn stays `Open` rather than
// aborting.
TEST(DFlashTransaction, AcceptedPrefixCommit) {
  const struct {
    const char* name;
    std::function<void(Package&)> edit;
    std::uint64_t accepted, committed;
    std::string result;          // "" on success
    std::vector<float> ssm = {};  // the committed snapshot, when checked
  } cases[] = {
      {"target sequence and proposer snapshot", [](Package&) {}, 1, 2, "", {103, 104}},
      {"nothing accepted keeps snapshot 0", [](Package&) {}, 0, 1, "", {101, 102}},
      {"target snapshot of a three-token path",
       [](Package& p) { p.flat().accepted_prefix_state["ssm"] = PrefixSnapshotsCommit{{"verify", "present"}, 1}; }, 0, 3,
       ""},
      {"acceptance beyond the proposal", [](Package&) {}, 5, 5, "DFlash acceptance length 5 exceeds proposal length 4"},
      {"empty committed path",
       [](Package& p) { p.flat().accepted_prefix_state["ssm"] = PrefixSnapshotsCommit{{"verify", "present"}, 1}; }, 0, 0,
       "DFlash target state 'ssm' cannot select a snapshot for an empty committed path"},
      {"snapshot index outside the source", [](Package&) {}, 4, 4,
       "select DFlash state 'ssm' prefix snapshot 4: "},
      {"undeclared state", [](Package& p) { p.spec.state.erase("kv"); }, 1, 2, "DFlash state 'kv' is undeclared"},
      {"no group", [](Package& p) { p.spec.state["kv"].service_group.reset(); }, 1, 2,
       "DFlash state 'kv' has no state-service group"},
      {"group undeclared", [](Package& p) { p.spec.state["kv"].service_group = "nope"; }, 1, 2,
       "DFlash state 'kv' group 'nope' is undeclared"},
      {"no sequence axis", [](Package& p) { p.spec.serving->state_service.groups["attn"].sequence_axis.reset(); }, 1, 2,
       "DFlash sequence state 'kv' has no sequence axis"},
      {"axis outside the baseline", [](Package& p) { p.spec.serving->state_service.groups["attn"].sequence_axis = 2; }, 1,
       2, "DFlash state 'kv' sequence axis 2 is outside baseline shape [1, 10]"},
      {"unbound target output",
       [](Package& p) { p.flat().accepted_prefix_state["kv"] = SequenceCommit{{"verify", "other"}}; }, 1, 2,
       "DFlash state 'kv' source verify::other has no workflow binding"},
      {"third component", [](Package& p) { p.flat().accepted_prefix_state["kv"] = SequenceCommit{{"x", "present"}}; }, 1,
       2, "DFlash state 'kv' source x::present was not produced"},
  };
  for (const auto& c : cases) {
    Package p;
    c.edit(p);
    auto rollback = rollback_values();
    std::uint64_t turns = 0;
    auto t = admit_dflash_transaction(p.view(), turns, rollback);
    ASSERT_TRUE(t) << c.name;
    workflow::ValueEnv proposer;
    proposer.insert("snapshots", iota({4, 2}, 101));  // snapshot i holds 101 + 2i, 102 + 2i
    workflow::ValueEnv env;
    // Target output bound as `kv_next`, with values 0..13 and shape [1, 14]. It supplies the
    // committed `kv` columns and the target snapshot in the three-token case.
    env.insert("kv_next", iota({1, 14}));
    const auto r =
        commit_dflash_accepted_prefix(p.view(), *t, rollback, {4, &proposer}, env, c.accepted, c.committed);
    if (!c.result.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().to_string().starts_with(c.result)) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(values(*rollback.get("kv")), values(iota({1, 10}))) << c.name;
      EXPECT_EQ(t->turn.status(), TurnStatus::Open) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    // The turn counter started at 0, so the admitted turn, and therefore the commit, has id 1.
    EXPECT_EQ(r->transaction.value, 1u) << c.name;
    EXPECT_EQ(t->turn.status(), TurnStatus::Committed) << c.name;
    EXPECT_EQ(rollback.get("kv")->shape(), (std::vector<std::int64_t>{1, 10 + static_cast<std::int64_t>(c.committed)}))
        << c.name;
    const std::vector<float> ssm = c.ssm.empty() ? std::vector<float>{2} : c.ssm;  // target snapshot 2 of [0..13]
    EXPECT_EQ(values(*rollback.get("ssm")), ssm) << c.name;
    // The cycle is resolved: a second commit is refused and changes nothing.
    const auto again = commit_dflash_accepted_prefix(p.view(), *t, rollback, {4, &proposer}, env, 0, 1);
    ASSERT_FALSE(again) << c.name;
    EXPECT_TRUE(again.error().to_string().find("commit runtime participant") != std::string::npos) << c.name;
  }
}

// Without a session id, the commit succeeds but stores nothing. A session already marked in flight
// is refused and nothing is stored. A successful commit stores only session-scoped states, bumps
// the session version (1, then 2) and leaves the in-flight set empty.
TEST(DFlashTransaction, SessionStateCommitIsExclusiveAndVersioned) {
  Package p;
  workflow::WorkflowPipeline pipeline;
  pipeline.spec = p.spec;
  const auto rollback = rollback_values();

  ASSERT_TRUE(commit_dflash_session_state(pipeline, p.contract, std::nullopt, rollback));
  EXPECT_TRUE((*pipeline.state.stores.read().value()).state.empty());

  (*pipeline.state.sessions_in_flight.write().value()).insert("s");
  const auto held = commit_dflash_session_state(pipeline, p.contract, "s", rollback);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().to_string().starts_with("session s already has a turn in flight"));
  EXPECT_TRUE((*pipeline.state.stores.read().value()).state.empty());
  (*pipeline.state.sessions_in_flight.write().value()).clear();

  ASSERT_TRUE(commit_dflash_session_state(pipeline, p.contract, "s", rollback));
  ASSERT_EQ((*pipeline.state.stores.read().value()).state.size(), 1u);  // `ssm` is invocation-scoped
  EXPECT_EQ(values(*(*pipeline.state.stores.read().value()).state.at({"s", "kv"})), values(iota({1, 10})));
  EXPECT_EQ((*pipeline.state.session_versions.read().value()).at("s"), 1u);
  EXPECT_TRUE((*pipeline.state.sessions_in_flight.read().value()).empty());
  ASSERT_TRUE(commit_dflash_session_state(pipeline, p.contract, "s", rollback));
  EXPECT_EQ((*pipeline.state.session_versions.read().value()).at("s"), 2u);

  // Commits for session `t` with `kv` missing from the rollback values. It is refused, and no
  // version is recorded for `t`.
  RollbackValues partial;
  partial.insert("ssm", iota({2}));
  EXPECT_EQ(commit_dflash_session_state(pipeline, p.contract, "t", partial).error().to_string(),
            "DFlash commit has no transaction-local state 'kv'");
  EXPECT_FALSE((*pipeline.state.session_versions.read().value()).contains("t"));
}

TEST(DFlashTransaction, ProposalProbabilityRows) {
  // Dense rows are laid out contiguously, so with width 2 row 1 is elements 2 and 3.
  const ProposalProbabilities dense = DenseProposalProbabilities{{0.1f, 0.9f, 0.6f, 0.4f}, 2};
  EXPECT_EQ(*proposal_probability_row(dense, 1), (std::vector<float>{0.6f, 0.4f}));
  EXPECT_EQ(proposal_probability_row(dense, 2).error().to_string(), "proposal probability row 2 is outside 2 positions");
  // The sparse fields here are token ids, probabilities, 2 positions, 2 candidates per position
  // and vocabulary 4. Row 0 lists token 3 twice, and its probabilities are summed: 0.25 + 0.5 =
  // 0.75. Row 1 scatters 0.7 and 0.3 onto tokens 0 and 1.
  const ProposalProbabilities sparse = SparseProposalProbabilities{{3, 3, 0, 1}, {0.25f, 0.5f, 0.7f, 0.3f}, 2, 2, 4};
  EXPECT_EQ(*proposal_probability_row(sparse, 0), (std::vector<float>{0, 0, 0, 0.75f}));
  EXPECT_EQ(*proposal_probability_row(sparse, 1), (std::vector<float>{0.7f, 0.3f, 0, 0}));
  EXPECT_EQ(proposal_probability_row(sparse, 2).error().to_string(), "proposal probability row 2 is outside 2 positions");
  // Candidate ids must lie in [0, vocabulary). Both 4 and -1 are refused.
  const ProposalProbabilities outside = SparseProposalProbabilities{{4}, {1.0f}, 1, 1, 4};
  EXPECT_EQ(proposal_probability_row(outside, 0).error().to_string(),
            "DFlash sparse candidate token 4 at proposal position 0 is outside vocabulary 4");
  const ProposalProbabilities negative = SparseProposalProbabilities{{-1}, {1.0f}, 1, 1, 4};
  EXPECT_FALSE(proposal_probability_row(negative, 0));
}

TEST(DFlashBlock, BlockIdsPositionsAndEosCut) {
  DFlashBlockLayout layout;
  layout.anchor_position = 0;
  layout.first_candidate_position = 1;
  layout.mask_token_id = 99;
  // Arguments: block extent 4, width 3, anchor token 7, vocabulary 100. The anchor sits at
  // position 0, and the three candidate positions hold mask token 99, each flagged as masked.
  auto block = dflash_block_ids(layout, 4, 3, 7, 100);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->ids, (std::vector<std::int64_t>{7, 99, 99, 99}));
  EXPECT_EQ(block->masked, (std::vector<std::uint8_t>{0, 1, 1, 1}));

  const struct {
    const char* name;
    std::uint64_t anchor_position, first, extent, width;
    std::int64_t anchor;
    std::uint64_t mask;
    std::string result;
  } cases[] = {
      {"fits", 0, 13, 16, 3, 7, 99, "ok"},
      {"does not fit", 0, 14, 16, 3, 7, 99,
       "requested DFlash width 3 does not fit declared block extent 16 with first candidate position 14"},
      {"first position past the block", 0, 17, 16, 0, 7, 99,
       "requested DFlash width 0 does not fit declared block extent 16 with first candidate position 17"},
      {"anchor position outside the block", 16, 1, 16, 3, 7, 99,
       "DFlash anchor position 16 is outside declared block extent 16"},
      {"anchor outside the vocabulary", 0, 1, 16, 3, 100, 99,
       "DFlash anchor token 100 is outside shared target vocabulary 100"},
      {"negative anchor", 0, 1, 16, 3, -1, 99, "DFlash anchor token -1 is outside shared target vocabulary 100"},
      {"mask outside the vocabulary", 0, 1, 16, 3, 7, 100,
       "DFlash mask token 100 is outside shared target vocabulary 100"},
  };
  // `layout` is reused across cases, so each case resets all three layout fields.
  for (const auto& c : cases) {
    layout.anchor_position = c.anchor_position;
    layout.first_candidate_position = c.first;
    layout.mask_token_id = c.mask;
    const auto r = dflash_block_ids(layout, c.extent, c.width, c.anchor, 100);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.result) << c.name;
  }

  // Nine positions offset by 10 give 10..18. With offset INT64_MAX, one position fits and a second
  // overflows.
  auto positions = values::collect_dflash_absolute_positions(0, 5 + 4, 10);
  ASSERT_TRUE(positions);
  EXPECT_EQ(*positions, (std::vector<std::int64_t>{10, 11, 12, 13, 14, 15, 16, 17, 18}));
  EXPECT_EQ(values::collect_dflash_absolute_positions(0, 2, INT64_MAX).error().to_string(),
            "DFlash absolute position overflow");
  EXPECT_TRUE(values::collect_dflash_absolute_positions(0, 1, INT64_MAX));

  const std::vector<std::int64_t> candidates{5, 2, 9, 2};
  // The length runs through the first stop token inclusive: the first 2 is at index 1, giving
  // length 2. With no stop ids, the full 4 candidates count.
  EXPECT_EQ(dflash_proposal_length(candidates, std::vector<std::int64_t>{2}), 2u);
  EXPECT_EQ(dflash_proposal_length(candidates, std::vector<std::int64_t>{}), 4u);
}

TEST(DFlashVerify, GreedyAcceptance) {
  const float nan = std::nanf("");
  const struct {
    const char* name;
    std::vector<std::int64_t> proposed;
    std::vector<float> logits;  // rows of 3
    std::string result;         // tokens, "accepted/rejected", or the error
  } cases[] = {
      {"empty proposal", {}, {0.0f, 0.5f, 0.1f}, "1 | 0 bonus"},
      {"first maximal index wins", {2}, {0.1f, 0.7f, 0.7f, 0, 0, 1}, "1 | 0 rejected"},
      {"first rejection", {1, 1}, {0, 1, 0, 1, 0, 0, 0, 0, 1}, "1 0 | 1 rejected"},
      {"full acceptance adds the bonus", {1, 0}, {0, 1, 0, 1, 0, 0, 0, 0, 1}, "1 0 2 | 2 bonus"},
      {"a NaN row gives token 0", {}, {nan, nan, nan}, "0 | 0 bonus"},
      {"negative infinity only", {}, {-INFINITY, -INFINITY, nan}, "0 | 0 bonus"},
      {"bonus row missing", {1, 0}, {0, 1, 0, 1, 0, 0},
       "verifying a 2-token DFlash proposal requires 3 target distributions (one bonus), found 2"},
  };
  for (const auto& c : cases) {
    const auto r = verify_dflash_greedy(c.proposed, c.logits, 3);
    std::string got;
    if (!r) {
      got = r.error().to_string();
    } else {
      for (auto t : r->tokens) got += std::to_string(t) + " ";
      got += fmt::format("| {} {}", r->accepted, r->rejected ? "rejected" : "bonus");
      EXPECT_EQ(r->final_position, r->accepted) << c.name;
      // The result holds the accepted tokens plus exactly one correction or bonus token.
      EXPECT_EQ(r->tokens.size(), r->accepted + 1) << c.name;
    }
    EXPECT_EQ(got, c.result) << c.name;
  }
}

// Renders tokens as "t t | accepted rejected|bonus", or the error text, so one string comparison
// checks the whole verification.
std::string verification_text(const std::expected<DFlashVerification, EngineError>& r) {
  if (!r) return r.error().to_string();
  std::string out;
  for (auto t : r->tokens) out += std::to_string(t) + " ";
  return out + fmt::format("| {} {}", r->accepted, r->rejected ? "rejected" : "bonus");
}

TEST(DFlashVerify, SamplingRefusals) {
  // Two logits rows of width 3 are enough for a one-token proposal plus its bonus row. The
  // two-token case therefore fails only on the missing bonus row.
  const std::vector<float> logits{0, 1, 2, 0, 1, 2};
  const DenseProposalProbabilities q{{0.2f, 0.3f, 0.5f}, 3};
  const std::vector<std::int64_t> one{2};
  const struct {
    const char* name;
    std::vector<std::int64_t> proposed;
    const DenseProposalProbabilities* proposal;
    DenseProposalProbabilities other;
    float temperature;
    std::string result;
  } cases[] = {
      {"no proposal probabilities", one, nullptr, {}, 1.0f,
       "DFlash sampling verification requires proposal probabilities; this proposal carries none, so rejection sampling "
       "cannot preserve the target distribution"},
      {"temperature zero", one, &q, {}, 0.0f, "DFlash sampling temperature must be finite and positive, got 0"},
      {"negative temperature", one, &q, {}, -1.0f, "DFlash sampling temperature must be finite and positive, got -1"},
      {"NaN temperature", one, &q, {}, std::nanf(""), "DFlash sampling temperature must be finite and positive, got nan"},
      {"proposal vocabulary", one, nullptr, {{0.5f, 0.5f}, 2}, 1.0f,
       "DFlash proposal vocabulary 2 does not match verifier vocabulary 3"},
      {"token outside the vocabulary", {3}, &q, {}, 1.0f,
       "DFlash proposed token 3 at position 0 outside verifier vocabulary 3"},
      {"zero proposal probability", {0}, nullptr, {{0.0f, 0.5f, 0.5f}, 3}, 1.0f,
       "DFlash proposal probability q(0) at position 0 is 0; the emitted token must have positive finite probability"},
      {"bonus row missing", {2, 2}, &q, {}, 1.0f,
       "verifying a 2-token DFlash proposal requires 3 target distributions (one bonus), found 2"},
  };
  for (const auto& c : cases) {
    // Uses the case's shared pointer if given, otherwise `other` when it declares a nonzero
    // vocabulary, otherwise no proposal probabilities. Every case uses seed 7.
    const auto* proposal = c.proposal ? c.proposal : (c.other.vocabulary ? &c.other : nullptr);
    EXPECT_EQ(verification_text(verify_dflash_sampling(c.proposed, logits, 3, proposal, c.temperature, 7)), c.result)
        << c.name;
  }
}

TEST(DFlashVerify, SamplingAcceptsWhatTheTargetWouldDraw) {
  // q equal to the target distribution accepts every proposal for every seed: n + 1 tokens.
  const std::vector<float> logits{0.5f, 1.5f, -1.0f, 2.0f, 0.0f, 0.3f, 0.1f, 0.2f, 0.3f};
  // `q` is filled with the target softmax at the same temperature for the two proposal rows only.
  // The third logits row serves only as the bonus distribution.
  DenseProposalProbabilities same{{}, 3};
  for (int row = 0; row < 2; ++row) {
    const auto p = softmax_with_temperature(std::span(logits).subspan(row * 3, 3), 0.7f);
    same.values.insert(same.values.end(), p.begin(), p.end());
  }
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    const auto r = verify_dflash_sampling(std::vector<std::int64_t>{1, 0}, logits, 3, &same, 0.7f, seed);
    ASSERT_TRUE(r) << seed;
    EXPECT_FALSE(r->rejected) << seed;
    EXPECT_EQ(r->accepted, 2u) << seed;
    EXPECT_EQ(r->tokens.size(), 3u) << seed;
  }
  // The same seed, proposal and logits give the same result.
  const DenseProposalProbabilities skewed{{0.05f, 0.05f, 0.9f, 0.9f, 0.05f, 0.05f}, 3};
  const std::vector<std::int64_t> proposed{2, 0};
  EXPECT_EQ(verification_text(verify_dflash_sampling(proposed, logits, 3, &skewed, 1.0f, 42)),
            verification_text(verify_dflash_sampling(proposed, logits, 3, &skewed, 1.0f, 42)));
}

// Draws from `q` use their own generator seeded with 2024, while each verification uses the run
// index as its seed. A one-token proposal reads logits row 0 as p and the all-zero row 1 as its
// bonus distribution. The expected count for token i is kRuns × p[i].
TEST(DFlashVerify, FirstTokenFollowsTheTargetDistribution) {
  // Proposals drawn from q, verified against p: the first committed token must follow p exactly.
  // A fault in the acceptance test or the residual shifts mass towards q (chi-square, 3 degrees).
  const std::vector<float> logits{1.0f, 0.0f, -1.0f, 0.5f, 0, 0, 0, 0};
  const auto p = softmax_with_temperature(std::span(logits).subspan(0, 4), 1.0f);
  const DenseProposalProbabilities q{{0.1f, 0.2f, 0.3f, 0.4f}, 4};
  constexpr int kRuns = 100000;
  std::array<int, 4> counts{};
  auto draws = vantro::engine::decode::seed_rng_from_u64(2024);
  for (int run = 0; run < kRuns; ++run) {
    const auto t = sample_dflash_row(q.values, draws.next_variate());
    ASSERT_TRUE(t);
    const auto r = verify_dflash_sampling(std::vector<std::int64_t>{static_cast<std::int64_t>(*t)}, logits, 4, &q, 1.0f,
                                          static_cast<std::uint64_t>(run));
    ASSERT_TRUE(r);
    ++counts[static_cast<std::size_t>(r->tokens[0])];
  }
  double chi2 = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const double expected = kRuns * static_cast<double>(p[i]);
    chi2 += (counts[i] - expected) * (counts[i] - expected) / expected;
  }
  EXPECT_LT(chi2, 16.27) << counts[0] << " " << counts[1] << " " << counts[2] << " " << counts[3];  // p = 0.001
}

TEST(DFlashVerify, ProposalAgainstTheVerificationPass) {
  Package p;
  (*p.flat().outputs).verifier_logits = {"verify", "logits"};
  DFlashExecutionBinding binding;
  // The binding maps the target output `logits` to the workflow value `target_logits`, which is
  // where the verifier looks in the environment.
  binding.target.outputs = {{"logits", "target_logits"}};
  const std::vector<std::int64_t> proposed{1, 2};
  // Rows: argmax 1, argmax 0, argmax 2.
  const std::vector<float> rows{0, 5, 1, 4, 0, 1, 0, 1, 3};
  const struct {
    const char* name;
    std::function<void(Package&, DFlashExecutionBinding&, workflow::ValueEnv&)> edit;
    bool sampling;
    std::string result;
  } cases[] = {
      {"greedy: first rejection at 1", [](Package&, DFlashExecutionBinding&, workflow::ValueEnv&) {}, false,
       "1 0 | 1 rejected"},
      {"unbound logits", [](Package&, DFlashExecutionBinding& b, workflow::ValueEnv&) { b.target.outputs.clear(); },
       false, "DFlash verifier logits output 'verify::logits' has no workflow binding"},
      {"logits not produced", [](Package&, DFlashExecutionBinding&, workflow::ValueEnv& env) { env.erase("target_logits"); },
       false, "DFlash verification pass did not produce target logits value 'target_logits'"},
      {"batched logits",
       [](Package&, DFlashExecutionBinding&, workflow::ValueEnv& env) { env.insert("target_logits", iota({2, 3, 3})); },
       false,
       "DFlash verifier logits have shape [2, 3, 3]; isolated verification requires [1, proposal_plus_bonus, "
       "vocabulary]"},
      {"bonus row missing",
       [](Package&, DFlashExecutionBinding&, workflow::ValueEnv& env) { env.insert("target_logits", iota({1, 2, 3})); },
       false, "verifying a 2-token DFlash proposal requires 3 target distributions (one bonus), found 2"},
      {"sampling without probabilities", [](Package&, DFlashExecutionBinding&, workflow::ValueEnv&) {}, true,
       "DFlash sampling verification requires proposal probabilities; this proposal carries none, so rejection "
       "sampling cannot preserve the target distribution"},
      {"refused package",
       [](Package& pk, DFlashExecutionBinding&, workflow::ValueEnv&) {
         pk.admission.value = turns::WorkflowExecutionAdmission::DFlashUnavailable{"2"};
       },
       false,
       "package declares DFlash flat-block semantic extension (vantro.dflash-flat-block@2), but this runtime implements "
       "only the exact v1/base contract through the ORT component backend. Refusing before workflow mutation rather "
       "than silently running a different speculative mode. Re-export the package as v1/base for the ORT backend or "
       "use a runtime that implements this version/backend pair."},
  };
  // Each case edits copies of the package, binding and environment, so no edit leaks into the next
  // case. The view is taken from the copy `pk`.
  for (const auto& c : cases) {
    Package pk = p;
    DFlashExecutionBinding b = binding;
    workflow::ValueEnv env;
    env.insert("target_logits", must(OrtTensor::from_vec_f32(rows, {1, 3, 3})));
    c.edit(pk, b, env);
    // The proposal carries no probabilities, so the sampling case is refused, and the remaining
    // cases use greedy verification.
    EXPECT_EQ(verification_text(verify_dflash_proposal(pk.view(), b, env, {proposed, nullptr, 0}, c.sampling, 1.0f)),
              c.result)
        << c.name;
  }
}

}  // namespace
