// Candidate-tree seams over a scripted component invoker: seam order, the request budget and
// context bound, end of sequence inside the accepted run, cancellation boundaries, the terminal
// boundary and the accepted-path recomputation of the rollback state.
#include <gtest/gtest.h>

#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "engine/decode_core/decode_core.hpp"
#include "engine/errors/component_errors.hpp"
#include "pipeline/speculative/tree_seam.hpp"
#include "must.hpp"

using vantro::test::must;

namespace vantro::engine::speculative {
namespace {

using ort::OrtTensor;

// Drives the candidate-tree proposer and target seams against a scripted component double and
// checks what they commit. Each test builds a fresh Rig, which wires one seam state, generation
// control, value env and hosted invocation together; Rig::step enters the proposer seam and then
// the target seam. ScriptedComponents logs every invoke as "name ctx=N acc=M", writes the run
// count into the bound env value, returns a fixed two-node proposal and a configurable verified
// token list, so tests can assert call order, token cuts and which run's value lands in the
// rollback participants. A separate race test checks GenerationControl transitions from two
// threads.
OrtTensor scalar(std::int64_t v) { return must(OrtTensor::from_vec_i64({v}, {1})); }
// Dereferences the conversion result without checking it, so the tensor must hold i64 data with at
// least one element.
std::int64_t read(const OrtTensor& t) { return (*t.to_vec_i64())[0]; }

// The target and proposer both write state "kv" through output port "kv_out"; every run stores a
// value counting the runs under the bound workflow value.
class ScriptedComponents final : public CandidateTreeComponents {
 public:
  // Counts calls so a test can check that one step collects participants once, and seeds "kv" with
  // 0; a later 0 therefore means no recomputed value was stored.
  std::expected<RollbackParticipants, EngineError> collect_rollback_participants(workflow::HostedInvocation&) override {
    ++collections;
    RollbackParticipants p;
    p.emplace("kv", scalar(0));
    return p;
  }
  std::expected<void, EngineError> invoke(std::string_view component, const OrtTensor& context,
                                          const CandidateTreeProposal*, const OrtTensor& accepted,
                                          RollbackParticipants&, workflow::HostedInvocation& invocation) override {
    // Both tensors are read at dimension 1, so they must be at least rank 2; runs that carry no
    // accepted tokens log acc=0.
    runs.push_back(std::string(component) + " ctx=" + std::to_string(context.shape()[1]) +
                   " acc=" + std::to_string(accepted.shape()[1]));
    if (fail_component == component) return std::unexpected(EngineError::static_message("component failed"));
    // The value written is runs.size() after the push, so the Nth run stores N; "draft" writes
    // draft_kv and every other component writes target_kv, the names Rig binds to kv_out.
    if (produce_state) {
      invocation.env->insert(component == "draft" ? "draft_kv" : "target_kv",
                             scalar(static_cast<std::int64_t>(runs.size())));
    }
    return {};
  }
  std::expected<CandidateTreeProposal, EngineError> read_proposal(workflow::HostedInvocation&) override {
    // A two-node proposal whose node tokens are 11 and 12, which the first test expects as
    // records[0].node_tokens.
    return CandidateTreeProposal{{{std::nullopt, 0, 11}, {0, 1, 12}}, {}};
  }
  std::expected<TreeGreedyOutcome, EngineError> verify(const CandidateTreeProposal&, bool greedy,
                                                       decode::SamplingRng*, workflow::HostedInvocation&) override {
    greedy_seen.push_back(greedy);
    // Always accepts path {0, 1} and returns the configurable token list; the default {11, 12, 13}
    // is both nodes plus one bonus token.
    return TreeGreedyOutcome{{0, 1}, verified};
  }
  std::optional<std::string> state_output_port(std::string_view, std::string_view state) const override {
    // Only state "kv" has a port, the same one for either component; every other state gets none.
    if (state == "kv") return std::string("kv_out");
    return std::nullopt;
  }
  std::expected<OrtTensor, EngineError> copy_value(const OrtTensor& value) const override {
    // Builds a new tensor from the i64 contents and the shape, so stored values do not share
    // storage with the source.
    return OrtTensor::from_vec_i64(*value.to_vec_i64(), value.shape());
  }

  // Tests overwrite this to script how many tokens verification returns and where an
  // end-of-sequence token sits.
  std::vector<TokenId> verified = {11, 12, 13};
  std::vector<std::string> runs;
  std::vector<bool> greedy_seen;
  std::string fail_component;
  bool produce_state = true;
  int collections = 0;
};

struct Rig {
  Rig() {
    host.proposer_name = "draft";
    host.target_name = "target";
    host.proposer_site = "loop/propose";
    host.target_site = "loop/verify";
    // With generated empty, a budget of 10 is never the limit in the default rig; cases set
    // generated to test it.
    host.options.max_new_tokens = 10;
    // Token 2 ends the sequence in the end-of-sequence cases.
    host.options.eos_token_ids = {2};
    // Maps port kv_out to the env value each component's recomputed state is read from; clearing
    // target_bindings triggers the unbound-port error.
    host.proposer_bindings = {{"kv_out", "draft_kv"}};
    host.target_bindings = {{"kv_out", "target_kv"}};
    host.accepted_tokens_output = "accepted";
    host.control = &control;
    // With this false, observe_candidate_tree_boundary still cancels the control but returns a
    // false result, as the stop-probe test shows.
    host.turn_begun = true;
    invocation.env = &env;
  }
  std::expected<CommittedStep, EngineError> step(std::vector<TokenId> context) {
    // Returns the proposer's error without entering the target seam.
    VANTRO_TRY(enter_proposer_seam(host, components, context, invocation));
    return enter_target_seam(host, components, invocation);
  }
  CandidateTreeSeamState host;
  ScriptedComponents components;
  GenerationControl control;
  workflow::ValueEnv env;
  workflow::HostedInvocation invocation;
};

// plain() leaves out the cause text, which to_string() appends after ": ", as the tool-call test
// shows.
std::string text(const EngineError& e) { return e.plain(); }

TEST(CandidateTreeSeam, SeamsAlternateProposerThenTarget) {
  Rig rig;
  auto target_first = enter_target_seam(rig.host, rig.components, rig.invocation);
  ASSERT_FALSE(target_first);
  EXPECT_EQ(text(target_first.error()),
            "candidate-tree target at loop/verify ran without proposer draft at loop/propose on the same authored "
            "control path");
  const std::vector<TokenId> context = {1, 5, 6};
  ASSERT_TRUE(enter_proposer_seam(rig.host, rig.components, context, rig.invocation));
  // The refused second entry leaves the first entry's pending state, so the target seam below
  // still succeeds.
  auto twice = enter_proposer_seam(rig.host, rig.components, context, rig.invocation);
  ASSERT_FALSE(twice);
  EXPECT_EQ(text(twice.error()),
            "candidate-tree proposer at loop/propose was entered twice before target loop/verify completed the admitted "
            "verification seam");
  auto step = enter_target_seam(rig.host, rig.components, rig.invocation);
  ASSERT_TRUE(step) << text(step.error());
  EXPECT_EQ(step->tokens, (std::vector<TokenId>{11, 12, 13}));  // full acceptance: n + 1 tokens
  EXPECT_EQ(step->context, (std::vector<TokenId>{1, 5, 6, 11, 12, 13}));
  EXPECT_EQ(rig.components.collections, 1);
  // Proposal on context 3, verification on context 3, then accepted-path recomputation: target on
  // the 6-token context with the 3 accepted tokens, then the proposer on context 6.
  EXPECT_EQ(rig.components.runs, (std::vector<std::string>{"draft ctx=3 acc=0", "target ctx=3 acc=0",
                                                           "target ctx=6 acc=3", "draft ctx=6 acc=0"}));
  EXPECT_EQ(rig.components.greedy_seen, (std::vector<bool>{true}));
  EXPECT_FALSE(rig.host.stop_reason);
  ASSERT_EQ(rig.host.records.size(), 1u);
  EXPECT_EQ(rig.host.records[0].node_tokens, (std::vector<TokenId>{11, 12}));
  EXPECT_EQ(rig.host.records[0].committed_tokens, (std::vector<TokenId>{11, 12, 13}));
  EXPECT_EQ(rig.host.steps, 1u);
  // The recomputed states: run 3 (target) and run 4 (proposer) reach the participants and outputs.
  ASSERT_TRUE(rig.env.contains("target_kv"));
  // Run 3 was the target recomputation and run 4 the proposer, so each binding holds its own run
  // number.
  EXPECT_EQ(read(*rig.env.get("target_kv")), 3);
  EXPECT_EQ(read(*rig.env.get("draft_kv")), 4);
  EXPECT_EQ(read(rig.host.participants->at("kv")), 4);  // the proposer's value is stored last
  EXPECT_EQ(*rig.env.get("accepted")->to_vec_i64(), (std::vector<std::int64_t>{11, 12, 13}));
}

TEST(CandidateTreeSeam, BudgetContextAndEndOfSequenceCutTheVerifiedTokens) {
  struct Case {
    const char* name;
    std::uint64_t max_new_tokens;
    std::optional<std::uint64_t> max_context;
    std::size_t already_generated;
    std::size_t context_length;
    std::vector<TokenId> verified;
    std::vector<TokenId> kept;
    std::optional<FinishReason::Kind> stop;
  };
  const std::vector<Case> cases = {
      {"budget leaves two", 10, std::nullopt, 8, 3, {11, 12, 13, 14}, {11, 12}, FinishReason::Kind::MaxTokens},
      {"budget of one: width 1, no bonus", 1, std::nullopt, 0, 3, {11, 12, 13}, {11}, FinishReason::Kind::MaxTokens},
      {"context leaves one", 10, 100, 0, 99, {11, 12, 13}, {11}, FinishReason::Kind::Length},
      {"end of sequence second", 10, std::nullopt, 0, 3, {11, 2, 13}, {11, 2}, FinishReason::Kind::EosToken},
      {"end of sequence beyond the budget", 10, std::nullopt, 8, 3, {11, 12, 2}, {11, 12}, FinishReason::Kind::MaxTokens},
      {"room left", 10, 100, 0, 3, {11, 12, 13}, {11, 12, 13}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.host.options.max_new_tokens = c.max_new_tokens;
    rig.host.options.max_context = c.max_context;
    // Prefills earlier output with token 7 so the budget sees already-generated tokens.
    rig.host.generated.assign(c.already_generated, 7);
    rig.components.verified = c.verified;
    auto step = rig.step(std::vector<TokenId>(c.context_length, 9));
    ASSERT_TRUE(step) << text(step.error());
    EXPECT_EQ(step->tokens, c.kept);
    if (c.stop) {
      ASSERT_TRUE(rig.host.stop_reason);
      EXPECT_EQ(std::get<FinishReason::Kind>(*rig.host.stop_reason), *c.stop);
      EXPECT_EQ(rig.host.finish, c.stop);
      EXPECT_TRUE(rig.host.terminal_observed);
    } else {
      EXPECT_FALSE(rig.host.stop_reason);
    }
    // Only the kept tokens are appended to generated, never the cut ones.
    EXPECT_EQ(rig.host.generated.size(), c.already_generated + c.kept.size());
  }
}

// A staged tool-call decoder that refuses every observation.
class RefusingTools final : public workflow::StagedToolProtocol {
 public:
  std::unique_ptr<workflow::ToolDecoderSnapshot> snapshot() const override {
    return std::make_unique<workflow::ToolDecoderSnapshot>();
  }
  void assign(const workflow::ToolDecoderSnapshot&) override {}
  std::expected<void, workflow::ToolProtocolFailure> observe_tokens(const values::TokenTextDecoder&,
                                                                std::span<const TokenId>) override {
    // Fails every observation with the cause text checked in the test below.
    return std::unexpected(workflow::ToolProtocolFailure(ToolProtocolError{"unterminated call"}));
  }
  std::expected<std::optional<workflow::ToolCalls>, workflow::ToolProtocolFailure> finish(std::string_view) override {
    return std::optional<workflow::ToolCalls>();
  }
};

class PlainText final : public values::TokenTextDecoder {
 public:
  std::expected<std::string, ort::OrtError> decode_token_ids(std::span<const TokenId> ids) const override {
    // Decodes each id to one 'x'; the text does not matter because observation always fails.
    return std::string(ids.size(), 'x');
  }
};

// A staged tool-call observation that fails names the seam before its own text.
TEST(CandidateTreeSeam, AFailedToolCallObservationNamesTheSeam) {
  Rig rig;
  RefusingTools tools;
  PlainText text_decoder;
  rig.host.tool_protocol = &tools;
  rig.host.tokenizer = &text_decoder;
  // Fails during the target seam because the staged tool-call observation runs before the semantic
  // commit.
  auto refused = rig.step({1, 2, 3});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().plain(), "candidate-tree staged tool-call observation failed before semantic commit");
  EXPECT_EQ(refused.error().to_string(),
            "candidate-tree staged tool-call observation failed before semantic commit: unterminated call");
}

TEST(CandidateTreeSeam, ProposerRefusesAnExhaustedRequest) {
  Rig rig;
  rig.host.options.max_context = 100;
  // A context of exactly max_context is refused; the bound is not exclusive.
  auto full_context = enter_proposer_seam(rig.host, rig.components, std::vector<TokenId>(100, 9), rig.invocation);
  ASSERT_FALSE(full_context);
  EXPECT_EQ(text(full_context.error()),
            "candidate-tree proposer at loop/propose was entered with context length 100, which already reaches "
            "max_context 100; make the authored loop zero-trip at the context bound");
  // Ten generated tokens equal max_new_tokens 10, so the budget is exhausted.
  rig.host.generated.assign(10, 7);
  auto no_budget = enter_proposer_seam(rig.host, rig.components, std::vector<TokenId>(3, 9), rig.invocation);
  ASSERT_FALSE(no_budget);
  EXPECT_EQ(text(no_budget.error()),
            "candidate-tree proposer at loop/propose was entered after the request's max_new_tokens budget was "
            "exhausted; make the authored loop condition false before re-entering the seam");
  // Both refusals happen before any component is invoked.
  EXPECT_TRUE(rig.components.runs.empty());
}

TEST(CandidateTreeSeam, StopProbeCancelsAtTheNextBoundary) {
  struct Case {
    const char* name;
    int probe_yes_at_call;  // the stop probe answers yes from this call on (1-based)
    GenerationBoundary boundary;
    std::size_t runs_before;
  };
  const std::vector<Case> cases = {
      {"before proposer", 1, GenerationBoundary::BeforeProposer, 0},
      {"after proposer", 2, GenerationBoundary::AfterProposer, 1},
      {"after verifier", 3, GenerationBoundary::AfterVerifier, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    int calls = 0;
    std::vector<GenerationBoundary> checkpoints;
    // Records every boundary; the last one must equal the cancelling boundary, so the checkpoint
    // runs there as well.
    rig.host.checkpoint = [&](GenerationBoundary b) -> std::expected<void, EngineError> {
      checkpoints.push_back(b);
      return {};
    };
    rig.host.stop_probe = [&] { return ++calls >= c.probe_yes_at_call; };
    auto step = rig.step({1, 2, 3});
    ASSERT_FALSE(step);
    // The cancellation is carried as a typed cause, looked up with cause<>.
    const auto* cancelled = step.error().cause<CandidateTreeGenerationCancelled>();
    ASSERT_NE(cancelled, nullptr) << text(step.error());
    EXPECT_EQ(cancelled->boundary, c.boundary);
    EXPECT_EQ(rig.control.load(), GenerationControl::Cancelled);
    EXPECT_EQ(rig.components.runs.size(), c.runs_before);
    EXPECT_EQ(checkpoints.back(), c.boundary);
  }
  {
    Rig rig;
    rig.host.stop_probe = [] { return true; };
    // Moving the control to Committing first means the stop probe can no longer cancel it, so the
    // step completes although the probe always answers yes.
    ASSERT_TRUE(rig.control.transition(GenerationControl::Running, GenerationControl::Committing));
    EXPECT_TRUE(rig.step({1, 2, 3}));  // a commit in progress is not interrupted
  }
  {
    Rig rig;
    rig.host.checkpoint = [](GenerationBoundary) -> std::expected<void, EngineError> {
      return std::unexpected(EngineError::static_message("deadline"));
    };
    auto step = rig.step({1, 2, 3});
    ASSERT_FALSE(step);
    // The checkpoint's message follows the seam's text after a single space, with no colon.
    EXPECT_EQ(text(step.error()), "candidate-tree generation checkpoint failed deadline");
  }
  {
    Rig rig;
    // Without a begun turn, a yes from the probe still moves the control to Cancelled.
    rig.host.turn_begun = false;
    rig.host.stop_probe = [] { return true; };
    EXPECT_FALSE(observe_candidate_tree_boundary(rig.host, GenerationBoundary::BeforeProposer));
    EXPECT_EQ(rig.control.load(), GenerationControl::Cancelled);
  }
  EXPECT_EQ(CandidateTreeGenerationCancelled{GenerationBoundary::BeforeSemanticCommit}.display(),
            "candidate-tree generation cancelled before semantic commit; the admitted turn aborted to its explicit "
            "committed baseline");
}

TEST(CandidateTreeSeam, StateRecomputationNeedsABoundAndProducedValue) {
  Rig rig;
  // Without a target binding for kv_out, recomputation fails; the error names the port as
  // component::port.
  rig.host.target_bindings.clear();
  auto unbound = rig.step({1, 2, 3});
  ASSERT_FALSE(unbound);
  EXPECT_EQ(text(unbound.error()), "candidate-tree state 'kv' output port 'target::kv_out' has no admitted SSA binding");

  Rig silent;
  // Components then write no state, so the bound target_kv value is missing after recomputation.
  silent.components.produce_state = false;
  auto missing = silent.step({1, 2, 3});
  ASSERT_FALSE(missing);
  EXPECT_EQ(text(missing.error()),
            "candidate-tree accepted-path recomputation did not produce state 'kv' binding 'target_kv'");
  EXPECT_EQ(read(silent.host.participants->at("kv")), 0);  // nothing stored
  // The failed recomputation commits no tokens.
  EXPECT_TRUE(silent.host.generated.empty());
}

TEST(CandidateTreeSeam, SamplingRequestsVerifyBySampling) {
  Rig rig;
  // With greedy off, a temperature of 0.7 makes verification sample; the second step shows that
  // temperature 0 still verifies greedily.
  rig.host.options.greedy = false;
  rig.host.options.temperature = 0.7f;
  // One Rig runs two steps, so a completed step allows the proposer to be entered again.
  ASSERT_TRUE(rig.step({1}));
  rig.host.options.temperature = 0.0f;
  ASSERT_TRUE(rig.step({1}));
  EXPECT_EQ(rig.components.greedy_seen, (std::vector<bool>{false, true}));
}

// A stop request and a semantic commit race for each of 10^4 Open controls, walked by two threads
// in step: exactly one of them wins each control.
TEST(GenerationControlRace, StopAndCommitNeverBothWin) {
  constexpr std::size_t kRounds = 10000;
  std::vector<GenerationControl> controls(kRounds);
  std::vector<char> stopped(kRounds), committed(kRounds);
  // Holds the stopper thread in a spin until the main thread starts, so both walk the controls at
  // about the same time.
  std::atomic<bool> go{false};
  std::thread stopper([&] {
    while (!go.load(std::memory_order_acquire)) {
    }
    // Each default-constructed control is expected to start in Running, the state both transitions
    // require.
    for (std::size_t i = 0; i < kRounds; ++i)
      stopped[i] = controls[i].transition(GenerationControl::Running, GenerationControl::Cancelled);
  });
  go.store(true, std::memory_order_release);
  for (std::size_t i = 0; i < kRounds; ++i)
    committed[i] = controls[i].transition(GenerationControl::Running, GenerationControl::Committing);
  stopper.join();
  for (std::size_t i = 0; i < kRounds; ++i) {
    // Different flags mean exactly one of the two transitions succeeded on this control.
    ASSERT_NE(stopped[i], committed[i]) << "round " << i;
    // The final state must belong to the winner, so the losing transition changed nothing.
    EXPECT_EQ(controls[i].load(), stopped[i] ? GenerationControl::Cancelled : GenerationControl::Committing);
  }
}

}  // namespace
}  // namespace vantro::engine::speculative
