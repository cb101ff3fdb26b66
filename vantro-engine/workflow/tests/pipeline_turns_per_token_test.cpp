/*
 * Tests the per-token drive, which runs a workflow's generation loop one iteration per call. The
 * first half builds node trees and checks per_token_drive_ineligibility and per_token_drive_loop,
 * which accept only a root that reduces to a single loop whose body pairs each decoder step with a
 * following token policy, in a workflow without fused islands, session state or revision outputs.
 * The second half builds a pipeline from a spec and prepares a drive against a host whose token
 * policy emits increasing tokens. It then steps the drive until it reports false and compares the
 * emitted stream with committed token lists.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "pipeline/turns/per_token_drive.hpp"
#include "pipeline/workflow/pipeline.hpp"
#include "contracts.hpp"

namespace {

using namespace vantro::engine::turns;
using namespace vantro::metadata;

// Nodes carry no bindings; for these checks only the component name matters.
WorkflowNode invoke(const char* component) { return InvokeNode{component, {}, {}, {}}; }
WorkflowNode emit() { return EmitNode{}; }
WorkflowNode seq(std::vector<WorkflowNode> nodes) { return SequenceNode{std::move(nodes)}; }
// Setup and body are each wrapped in a sequence node, so an empty setup is still a sequence.
WorkflowNode loop(std::vector<WorkflowNode> body, std::vector<WorkflowNode> setup = {}) {
  LoopNode l;
  *l.setup = seq(std::move(setup));
  *l.body = seq(std::move(body));
  return l;
}

// "decode" and "policy" are hosted components marked by their contract ids; "other" is a plain
// component, which the "bare loop" case shows can follow a policy without making the loop
// ineligible.
WorkflowSpecWire workflow() {
  WorkflowSpecWire w;
  const auto hosted = [](const char* id) {
    WorkflowComponent c;
    c.implementation = BindingImplementation{};
    c.contract = ComponentContract{id, "1", EquivalenceClass::Semantic, {}, {}};
    return c;
  };
  w.components = {{"decode", hosted("vantro.autoregressive-decode")},
                  {"policy", hosted("vantro.token-policy")},
                  {"other", WorkflowComponent{}}};
  return w;
}

TEST(PerTokenDrive, Eligibility) {
  const std::string ok = "eligible";
  const struct {
    const char* name;
    WorkflowNode root;
    // An optional edit is applied to a fresh spec and facts before the check, for cases decided by
    // workflow properties rather than by the node tree.
    std::function<void(WorkflowSpecWire&, PerTokenDriveFacts&)> edit;
    std::string reason;
  } cases[] = {
      {"flat pairs", seq({loop({invoke("decode"), invoke("policy"), invoke("decode"), invoke("policy")})}), {}, ok},
      {"bare loop with emit between", loop({invoke("decode"), emit(), invoke("policy"), invoke("other")}), {}, ok},
      {"decode twice", seq({loop({invoke("decode"), invoke("decode")})}), {},
       "the generation loop issues another decoder step before its token policy"},
      {"policy first", seq({loop({invoke("policy"), invoke("decode")})}), {},
       "the generation loop applies a token policy without a preceding decoder step"},
      {"ends with decode", seq({loop({invoke("decode"), invoke("policy"), invoke("decode")})}), {},
       "the generation-loop body ends with a decoder step whose token policy is deferred"},
      {"nested control flow", seq({loop({invoke("decode"), seq({}), invoke("policy")})}), {},
       "the generation-loop body has nested control flow between scheduler boundaries"},
      {"decode in setup", seq({loop({invoke("decode"), invoke("policy")}, {seq({invoke("decode")})})}), {},
       "loop setup contains a decode or token-policy step and cannot suspend before its first iteration"},
      {"two top-level steps", seq({loop({}), emit()}), {}, "the root is not one generation loop"},
      {"island", seq({loop({invoke("decode"), invoke("policy")})}),
       [](WorkflowSpecWire&, PerTokenDriveFacts& f) { f.fused_islands = 1; },
       "fused execution islands establish whole-pass bindings"},
      {"adapters before islands", seq({loop({})}),
       [](WorkflowSpecWire&, PerTokenDriveFacts& f) {
         // A fused island alone blocks the drive, but with an adapter service also declared the
         // adapter reason is reported, so that check comes first.
         f.fused_islands = 1;
         f.declares_adapter_service = true;
       },
       "adapter selection is prepared once for a complete pass"},
      {"session state", seq({loop({})}),
       [](WorkflowSpecWire& w, PerTokenDriveFacts&) { w.state["s"].scope = WorkflowStateScope::Session; },
       "session-scoped workflow state is published when a pass completes"},
      {"revisions output", seq({loop({})}),
       [](WorkflowSpecWire& w, PerTokenDriveFacts&) { w.outputs["o"].family = RevisionsFamily{}; },
       "typed revision output publication needs the generic turn transaction"},
  };
  for (const auto& c : cases) {
    auto w = workflow();
    // Facts start with no adapter service and no fused islands, and point at this case's copy of
    // the spec and at the case's root.
    PerTokenDriveFacts facts{&w, &c.root, false, 0};
    if (c.edit) c.edit(w, facts);
    // No reason means eligible; value_or maps that to "eligible" so both outcomes compare as
    // strings.
    EXPECT_EQ(per_token_drive_ineligibility(facts).value_or(ok), c.reason) << c.name;
  }
}

TEST(PerTokenDrive, RootWalk) {
  // Sequences that wrap exactly one child are unwrapped down to the loop.
  EXPECT_TRUE(per_token_drive_loop(seq({seq({loop({})})})));
  EXPECT_EQ(per_token_drive_loop(seq({loop({}), loop({})})).error().to_string(),
            "the per-token drive requires a workflow that is one generation loop; this one declares 2 top-level "
            "steps, which a per-iteration drive has no pass to run");
  // A single step that is not a loop is refused by naming its node kind.
  EXPECT_EQ(per_token_drive_loop(seq({invoke("decode")})).error().to_string(),
            "the per-token drive requires a workflow that is one generation loop; found Invoke");
}

}  // namespace

namespace drive_test {

using namespace vantro::engine;
using namespace vantro::engine::workflow;
namespace md = vantro::metadata;

// Sets the ONNX Runtime library directory during static initialization, keeping any value that is
// already set.
const bool kRuntimeDir = [] {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR, 0);
  return true;
}();

using vantro::engine::test_contracts::contract;

// An input fed from a literal default value, used here for the loop bound and the continue
// predicate.
md::WorkflowInput literal(md::TensorContract c, md::ScalarValue v) {
  md::WorkflowInput in;
  in.contract = std::move(c);
  in.role = md::OpaqueRole{};
  in.source = md::LiteralSource{};
  in.default_value = std::move(v);
  return in;
}

md::WorkflowComponent hosted(const char* id, std::map<std::string, md::TensorContract> outputs) {
  md::WorkflowComponent c;
  c.implementation = md::BindingImplementation{};
  c.contract = md::ComponentContract{id, "1", md::EquivalenceClass::Semantic, {}, {}};
  c.ports.outputs = std::move(outputs);
  return c;
}

// decode, token policy (emits 10, 11, ...), emit the token; `bound` iterations.
md::WorkflowSpecWire generation_loop(std::int64_t bound) {
  // "n" bounds the iterations, "go" is the continue predicate that the host may overwrite, and
  // "tokens" grows along axis 1 by one token per Append emit.
  md::WorkflowSpecWire spec;
  spec.inputs["n"] = literal(contract("int64", {}), bound);
  spec.inputs["go"] = literal(contract("bool", {}), true);
  spec.components["decode"] = hosted("vantro.autoregressive-decode", {});
  // The policy's "token" output is a 1x1 int64, bound to the environment name "tok" that the emit
  // step appends.
  spec.components["policy"] = hosted("vantro.token-policy", {{"token", contract("int64", {std::uint64_t{1}, std::uint64_t{1}})}});
  spec.outputs["tokens"].contract = contract("int64", {std::uint64_t{1}, std::string("t")});
  md::LoopStep loop;
  loop.steps.push_back(md::InvokeStep{"decode", {}, {}});
  loop.steps.push_back(md::InvokeStep{"policy", {}, {{"token", "tok"}}});
  md::EmitStep emit;
  emit.value = "tok";
  emit.output = "tokens";
  emit.mode = md::WorkflowEmitMode::Append;
  emit.axis = 1;
  loop.steps.push_back(emit);
  // Once the host writes false into "go", the loop stops before reaching its bound.
  loop.continue_when = "go";
  loop.max_iterations = "n";
  spec.steps.push_back(std::move(loop));
  return spec;
}

// Reports both contract ids as implemented; only token-policy calls do any work, writing
// next_token into the bound output and then incrementing it.
class LoopHost final : public WorkflowHost {
 public:
  std::int64_t next_token = 10;
  std::optional<std::int64_t> last_token;  // after emitting it, the host clears the loop's predicate
  std::vector<std::string> implemented_contracts() const override {
    return {"vantro.autoregressive-decode", "vantro.token-policy"};
  }
  std::expected<void, EngineError> begin_turn(const TurnTransaction&) override { return {}; }
  std::expected<void, EngineError> validate_semantic_commit() override { return {}; }
  void commit_staged(TurnOutcome) override {}
  void abort_staged(TurnOutcome) override {}
  std::optional<ToolCallOutcome> committed_snapshot() const override { return std::nullopt; }
  std::expected<void, EngineError> observe_staged_output(std::span<const vantro::TokenId>) override { return {}; }
  std::expected<bool, EngineError> invoke_hosted(HostedInvocation& call) override {
    // Every other hosted call, including the decoder step, reports success without touching the
    // environment.
    if (call.contract != "vantro.token-policy") return true;
    const auto token = next_token++;
    call.env->insert(call.outputs->at("token"), *vantro::ort::OrtTensor::from_vec_i64({token}, {1, 1}));
    // When the token just written equals last_token, "go" is set to a rank-0 false bool, so the
    // next loop check ends the drive.
    if (last_token == token) {
      call.env->insert("go", *vantro::ort::OrtTensor::from_raw_bytes({0}, {}, vantro::ort::TensorElementType::Bool));
    }
    return true;
  }
};

PassContext context() {
  // A one-token prompt with default options.
  return new_pass_context(WorkflowRequest{PromptTokenIds{{1}}, GenerateOptions{}, std::nullopt});
}

TEST(PerTokenDrive, StepsOneIterationAtATime) {
  auto pipeline = setup_workflow_pipeline(generation_loop(3));
  ASSERT_TRUE(pipeline) << pipeline.error().to_string();
  LoopHost host;
  // Preparing checks eligibility and reads the bound from "n" without running an iteration.
  auto drive = turns::prepare_per_token_drive(**pipeline, context(), host.implemented_contracts(), &host);
  ASSERT_TRUE(drive) << drive.error().to_string();
  EXPECT_EQ(drive->iteration_bound(), 3u);
  std::vector<bool> steps;
  // Five steps against a bound of 3: the first three each run one iteration and return true, and
  // the two after that return false.
  for (int i = 0; i < 5; ++i) {
    auto more = turns::step_per_token_drive(*drive, **pipeline, &host);
    ASSERT_TRUE(more) << more.error().to_string();
    steps.push_back(*more);
    // After the first step exactly one token has been emitted, which shows the drive advances one
    // iteration per call.
    if (i == 0) EXPECT_EQ(*turns::per_token_drive_emitted_tokens(*drive, **pipeline), (std::vector<std::int64_t>{10}));
  }
  EXPECT_EQ(steps, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(*turns::per_token_drive_emitted_tokens(*drive, **pipeline), (std::vector<std::int64_t>{10, 11, 12}));
  // The emitted stream against what a decoder committed.
  EXPECT_TRUE(turns::check_token_stream_identity(**pipeline, *drive, std::vector<vantro::TokenId>{10, 11, 12}));
  // A shorter committed stream and one that differs only in its last token both fail, with both
  // lists printed in the message.
  for (const auto& committed : {std::vector<vantro::TokenId>{10, 11}, std::vector<vantro::TokenId>{10, 11, 13}}) {
    auto differs = turns::check_token_stream_identity(**pipeline, *drive, committed);
    ASSERT_FALSE(differs);
    EXPECT_EQ(differs.error().to_string(),
              fmt::format("the workflow emitted [10, 11, 12] into 'tokens' while the decode core committed [{}]; the "
                          "declared token stream and the generated one must be the same stream",
                          fmt::join(committed, ", ")));
  }

  // A bound of 0: the first step reports the end without running an iteration.
  auto empty = setup_workflow_pipeline(generation_loop(0));
  ASSERT_TRUE(empty);
  LoopHost idle;
  auto none = turns::prepare_per_token_drive(**empty, context(), idle.implemented_contracts(), &idle);
  ASSERT_TRUE(none) << none.error().to_string();
  // With a bound of 0 no policy call happens, so next_token stays at 10.
  EXPECT_FALSE(*turns::step_per_token_drive(*none, **empty, &idle));
  EXPECT_EQ(idle.next_token, 10);
  EXPECT_TRUE(turns::per_token_drive_emitted_tokens(*none, **empty)->empty());

  // An ineligible workflow is refused with its reason as the whole message.
  auto eager = generation_loop(3);
  // Erasing the first loop step puts the policy first; pipeline setup still accepts this, but
  // preparing the drive refuses it with the reason alone as the message.
  std::get<md::LoopStep>(eager.steps[0]).steps.erase(std::get<md::LoopStep>(eager.steps[0]).steps.begin());
  auto refused_pipeline = setup_workflow_pipeline(eager);
  ASSERT_TRUE(refused_pipeline) << refused_pipeline.error().to_string();
  auto refused = turns::prepare_per_token_drive(**refused_pipeline, context(), idle.implemented_contracts(), &idle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "the generation loop applies a token policy without a preceding decoder step");
}

// The loop ends before its bound: the step that finds it ended reports false without running the
// body, and so does every later step.
TEST(PerTokenDrive, ALoopThatStopsEarlyFinishesTheDrive) {
  auto pipeline = setup_workflow_pipeline(generation_loop(5));
  ASSERT_TRUE(pipeline) << pipeline.error().to_string();
  LoopHost host;
  // The policy writes 10, then 11, which clears "go"; the third step sees the predicate false and
  // reports false, and next_token ends at 12 because only two policy calls ran.
  host.last_token = 11;
  auto drive = turns::prepare_per_token_drive(**pipeline, context(), host.implemented_contracts(), &host);
  ASSERT_TRUE(drive) << drive.error().to_string();
  std::vector<bool> steps;
  for (int i = 0; i < 5; ++i) {
    auto more = turns::step_per_token_drive(*drive, **pipeline, &host);
    ASSERT_TRUE(more) << more.error().to_string();
    steps.push_back(*more);
  }
  EXPECT_EQ(steps, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_EQ(host.next_token, 12);
  EXPECT_EQ(*turns::per_token_drive_emitted_tokens(*drive, **pipeline), (std::vector<std::int64_t>{10, 11}));
}

}  // namespace drive_test
