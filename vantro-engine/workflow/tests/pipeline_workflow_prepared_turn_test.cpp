// Prepared turns (baseline binding, single use, taking them apart, checked preparation), the
// request adapter selection of a turn, and re-authored generation-loop variants.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core_fakes.hpp"
#include "engine/errors/admission_errors.hpp"
#include "engine/errors/session_errors.hpp"
#include "pipeline/turns/batching.hpp"
#include "pipeline/turns/per_token_drive.hpp"
#include "pipeline/workflow/driver.hpp"
#include "pipeline/workflow/loop_variants.hpp"
#include "pipeline/workflow/prepared_turn.hpp"
#include "pipeline/workflow/turn.hpp"
#include "vantro/metadata/decoder_workflow.hpp"
#include "contracts.hpp"

namespace vantro::engine::workflow {
namespace {

using core::test::ok;
using core::test::text_of;
namespace md = metadata;
namespace fs = std::filesystem;

using vantro::engine::test_contracts::contract;

WorkflowValue i64(std::vector<std::int64_t> v) {
  const auto n = static_cast<std::int64_t>(v.size());
  return ok(ort::OrtTensor::from_vec_i64(std::move(v), {n}));
}
WorkflowValue f32(std::vector<float> v) {
  // Builds a rank-1 int64 tensor whose single dimension is the element count. For example, {4, 5}
  // becomes shape {2}. The count is read before the vector is moved into the tensor.
  const auto n = static_cast<std::int64_t>(v.size());
  return ok(ort::OrtTensor::from_vec_f32(std::move(v), {n}));
}
WorkflowValue flags(std::vector<std::uint8_t> v) {
  const auto n = static_cast<std::int64_t>(v.size());
  return ok(ort::OrtTensor::from_raw_bytes(std::move(v), {n}, ort::TensorElementType::Bool));
}

// A host serving "test.step": it writes the token 7 and calls `during` while the turn runs.
class StepHost final : public WorkflowHost {
 public:
  // Host callbacks in the order they arrive. Tests clear it, then expect it to stay empty to show
  // that a refused turn never reached begin_turn.
  std::vector<std::string> calls;
  // Optional hook that runs inside invoke_hosted, while the turn is executing. It lets a test
  // inspect pipeline state that exists only mid-turn, such as the prepared adapter selection.
  std::function<void()> during;
  // This name must match the component contract "test.step" declared by step_workflow and the
  // implemented-contract list passed to prepare_pass.
  std::vector<std::string> implemented_contracts() const override { return {"test.step"}; }
  std::expected<void, EngineError> begin_turn(const TurnTransaction&) override {
    calls.push_back("begin_turn");
    return {};
  }
  std::expected<void, EngineError> validate_semantic_commit() override { return {}; }
  void commit_staged(TurnOutcome) override { calls.push_back("commit_staged"); }
  void abort_staged(TurnOutcome) override { calls.push_back("abort_staged"); }
  std::optional<ToolCallOutcome> committed_snapshot() const override { return std::nullopt; }
  std::expected<void, EngineError> observe_staged_output(std::span<const TokenId>) override { return {}; }
  // Writes a fixed [1, 1] int64 tensor holding 7 under the env name that the step's "token" output
  // is mapped to, then reports success.
  std::expected<bool, EngineError> invoke_hosted(HostedInvocation& call) override {
    calls.push_back("invoke_hosted");
    if (during) during();
    // call.outputs maps port names to env names. In the session workflow "token" maps to
    // "memo.next", which the loop carries back into the memo cell.
    call.env->insert(call.outputs->at("token"), ok(ort::OrtTensor::from_vec_i64({7}, {1, 1})));
    return true;
  }
};

// Declares an input whose value the caller supplies through the pass context's supplied map.
md::WorkflowInput application_input(md::TensorContract c) {
  md::WorkflowInput input;
  input.contract = std::move(c);
  input.role = md::OpaqueRole{};
  input.source = md::ApplicationSource{};
  return input;
}

// Declares an input whose value comes from its default scalar; it is used for the package
// constants once, go and cap.
md::WorkflowInput literal_input(md::TensorContract c, md::ScalarValue value) {
  md::WorkflowInput input;
  input.contract = std::move(c);
  input.role = md::OpaqueRole{};
  input.source = md::LiteralSource{};
  input.default_value = std::move(value);
  return input;
}

// One hosted step. With `session`, the step runs once in a loop that carries the session-scoped
// semantic cell "memo", seeded from the prompt.
md::WorkflowSpecWire step_workflow(bool session) {
  md::WorkflowSpecWire spec;
  md::WorkflowComponent step;
  step.implementation = md::OnnxImplementation{"model.onnx"};
  step.ports.outputs["token"] = contract("int64", {std::uint64_t{1}, std::uint64_t{1}});
  step.contract = md::ComponentContract{"test.step", "1", md::EquivalenceClass::Semantic, {}, {}};
  spec.components["step"] = step;
  // The single-step variant is one top-level invoke whose token output lands under the env name
  // "token". It has no state and no loop.
  if (!session) {
    spec.steps.push_back(md::InvokeStep{"step", {}, {{"token", "token"}}});
    return spec;
  }
  // The prompt is the request's token ids, shaped [1, n]; the memo cell is seeded from it.
  md::WorkflowInput prompt;
  prompt.contract = contract("int64", {std::uint64_t{1}, std::string("n")});
  prompt.role = md::RuntimeRole{"1.0", md::RuntimeInputRole::PromptTokens};
  prompt.source = md::RequestSource{};
  spec.inputs["request.input_ids"] = prompt;
  // once = 1 caps the loop at one iteration, go = true keeps the continue condition always true,
  // and cap = 8 bounds the memo recurrence.
  spec.inputs["package.once"] = literal_input(contract("int64", {}), md::ScalarValue(std::int64_t{1}));
  spec.inputs["package.go"] = literal_input(contract("bool", {}), md::ScalarValue(true));
  spec.inputs["package.cap"] = literal_input(contract("int64", {}), md::ScalarValue(std::int64_t{8}));
  // The session-scoped memo cell is seeded from the prompt, and its growth is bounded by
  // package.cap. A committed turn bumps the session's version.
  md::WorkflowStateCell memo;
  memo.contract = contract("int64", {std::uint64_t{1}, std::string("m")});
  memo.scope = md::WorkflowStateScope::Session;
  memo.initializer = "request.input_ids";
  memo.recurrence = md::BoundedShape{1, "package.cap"};
  spec.state["memo"] = memo;
  // The loop feeds memo into the step and carries the step's output "memo.next" back into memo. It
  // runs exactly once because max_iterations is package.once.
  md::LoopStep loop;
  loop.steps.push_back(md::InvokeStep{"step", {{"memo", "memo"}}, {{"token", "memo.next"}}});
  loop.continue_when = "package.go";
  loop.max_iterations = "package.once";
  loop.carried.push_back(md::WorkflowCarry{"memo", std::nullopt, "memo.next"});
  spec.steps.push_back(std::move(loop));
  return spec;
}

// Prepares a pass for the prompt {1} with the given session and supplied inputs, against the
// implemented contract set {"test.step"}. A session of nullopt prepares an unbound turn.
PreparedPass prepare(const WorkflowPipeline& pipeline, std::optional<std::string> session,
                     std::map<std::string, WorkflowValue> supplied = {}) {
  auto context = new_pass_context(WorkflowRequest{PromptTokenIds{{1}}, GenerateOptions{}, std::nullopt});
  context.session = std::move(session);
  // The map is taken by value, so its values can be moved into the context.
  for (auto& [name, value] : supplied) context.supplied.emplace(name, std::move(value));
  return ok(prepare_pass(pipeline, std::move(context), {"test.step"}));
}

// ---- Prepared turns ---------------------------------------------------------------------------

TEST(PreparedTurn, BindsTheBaselineAndRunsOnce) {
  // Uses the session workflow, so turns on "s" commit the memo cell and advance the session
  // version.
  auto pipeline = ok(setup_workflow_pipeline(step_workflow(true)));
  StepHost host;
  // Both passes are prepared before any turn commits, so both bind baseline version 0. Running
  // first makes second stale.
  auto first = prepare(*pipeline, "s");
  auto second = prepare(*pipeline, "s");
  EXPECT_EQ(first.bound_version, std::optional<std::uint64_t>(0));
  // A pass without a session binds no version at all.
  EXPECT_EQ(prepare(*pipeline, std::nullopt).bound_version, std::nullopt);
  ok(execute_workflow_turn(*pipeline, std::move(first), &host));
  // Committing the first turn moves session "s" from version 0 to 1.
  EXPECT_EQ((*pipeline->state.session_versions.read().value()).at("s"), 1u);
  // A pass prepared after the commit binds the new version 1.
  EXPECT_EQ(prepare(*pipeline, "s").bound_version, std::optional<std::uint64_t>(1));

  struct Case {
    const char* name;
    std::function<PreparedPass()> pass;
    std::string message;
  };
  // The consumed-turn text is shared by the run-again case here and the double take-apart test
  // below.
  const std::string consumed =
      "this prepared workflow turn was already run or taken apart; prepare the request again for another turn";
  // Every case must fail before the host is called, keep version 1, and leave no session marked in
  // flight.
  const Case cases[] = {
      {"prepared before the earlier turn committed", [&] { return std::move(second); },
       "prepared workflow turn for session 's' is stale: it bound committed baseline version 0, but version 1 is "
       "current. Rebuild the execution plan after the earlier turn completes."},
      // `first` was moved into the committed turn.
      {"run again", [&] { return std::move(first); }, consumed},
  };
  // calls is cleared so each case checks only its own host traffic.
  for (const auto& c : cases) {
    host.calls.clear();
    // c.pass() moves the captured local out, so each case runs exactly the pass it names.
    auto r = execute_workflow_turn(*pipeline, c.pass(), &host);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(text_of(r.error()), c.message) << c.name;
    EXPECT_TRUE(host.calls.empty()) << c.name;
    EXPECT_EQ((*pipeline->state.session_versions.read().value()).at("s"), 1u) << c.name;
    // An empty in-flight set shows that a refused turn does not leave its session leased.
    EXPECT_TRUE((*pipeline->state.sessions_in_flight.read().value()).empty()) << c.name;
  }
  // A turn without a session never compares versions.
  ok(execute_workflow_turn(*pipeline, prepare(*pipeline, std::nullopt), &host));
}

TEST(PreparedTurn, TakenApartKeepsInputsAndSessionOnce) {
  // Uses the single-step workflow plus one application input, so the test exercises only the
  // take-apart path.
  md::WorkflowSpecWire spec = step_workflow(false);
  spec.inputs["app.x"] = application_input(contract("int64", {std::string("n")}));
  auto pipeline = ok(setup_workflow_pipeline(spec));
  // The immediately invoked lambda builds the supplied map holding app.x = {4, 5}.
  auto pass = prepare(*pipeline, "s", [] {
    std::map<std::string, WorkflowValue> m;
    m.emplace("app.x", i64({4, 5}));
    return m;
  }());
  // Taking the pass apart hands back its session and its supplied inputs, and it consumes the
  // pass.
  auto parts = ok(take_prepared_turn_parts(std::move(pass)));
  EXPECT_EQ(parts.session, std::optional<std::string>("s"));
  ASSERT_NE(parts.inputs.get("app.x"), nullptr);
  EXPECT_EQ(ok(parts.inputs.get("app.x")->to_vec_i64()), (std::vector<std::int64_t>{4, 5}));
  // A second take-apart of the same pass is refused with the same consumed message used after a
  // second run.
  auto again = take_prepared_turn_parts(std::move(pass));
  ASSERT_FALSE(again);
  EXPECT_EQ(text_of(again.error()),
            "this prepared workflow turn was already run or taken apart; prepare the request again for another turn");
}

TEST(PreparedTurn, CheckedPreparationRefusesUnadmittedExecutionAsTypedError) {
  auto pipeline = ok(setup_workflow_pipeline(step_workflow(false)));
  using A = turns::WorkflowExecutionAdmission;
  // The refusal carries version "2", which appears in the message as vantro.dflash-flat-block@2.
  const A refused{A::DFlashUnavailable{"2"}};
  auto r = prepare_workflow_turn_checked(
      *pipeline, refused, new_pass_context(WorkflowRequest{PromptTokenIds{{1}}, GenerateOptions{}, std::nullopt}));
  ASSERT_FALSE(r);
  // The refusal must be reachable as a typed WorkflowSessionError, not only as text.
  const auto* typed = r.error().cause<WorkflowSessionError>();
  ASSERT_NE(typed, nullptr);
  EXPECT_TRUE(std::holds_alternative<WorkflowSessionError::DFlashExecutionUnavailable>(typed->value));
  EXPECT_TRUE(text_of(r.error()).starts_with(
      "package declares DFlash flat-block semantic extension (vantro.dflash-flat-block@2), but this runtime"));
  // The same pipeline and request prepare successfully under A::None, so only the admission value
  // decides the outcome.
  EXPECT_TRUE(prepare_workflow_turn_checked(
      *pipeline, A{A::None{}}, new_pass_context(WorkflowRequest{PromptTokenIds{{1}}, GenerateOptions{}, std::nullopt})));
}

TEST(PreparedTurn, APromptPastTheConversationBoundIsRefusedAtPreparation) {
  auto spec = step_workflow(true);
  // Adds a session cell that holds a session lease contract. Its continuation is the prompt prefix
  // of request.input_ids together with the output "tokens".
  md::WorkflowStateCell conversation;
  conversation.contract = contract("int64", {std::uint64_t{1}, std::string("c")});
  conversation.scope = md::WorkflowStateScope::Session;
  conversation.initializer = "request.input_ids";
  // Reuses package.cap from step_workflow, so the conversation bound is 8.
  conversation.recurrence = md::BoundedShape{1, "package.cap"};
  conversation.session = md::SessionLeaseContract{};
  conversation.session->continuation = md::PromptPrefix{"request.input_ids", "tokens"};
  spec.state["conversation"] = conversation;
  // The output "tokens" is declared because the continuation names it.
  spec.outputs["tokens"].contract = contract("int64", {std::uint64_t{1}, std::string("t")});
  auto pipeline = ok(setup_workflow_pipeline(spec));
  // Returns the preparation result without unwrapping it, so the test can inspect the refusal.
  // Every call uses session "s".
  const auto prepare_prompt = [&](std::vector<TokenId> prompt) {
    auto context = new_pass_context(WorkflowRequest{PromptTokenIds{std::move(prompt)}, GenerateOptions{}, std::nullopt});
    context.session = "s";
    return prepare_pass(*pipeline, std::move(context), {"test.step"});
  };
  // The cap is 8: a conversation of exactly 8 tokens is accepted, one more is refused.
  EXPECT_TRUE(prepare_prompt({1, 2, 3, 4, 5, 6, 7, 8}));
  // Nine prompt tokens against cap 8 is refused at preparation, and the message reports both 9 and
  // 8.
  auto over = prepare_prompt({1, 2, 3, 4, 5, 6, 7, 8, 9});
  ASSERT_FALSE(over);
  const auto* typed = over.error().cause<WorkflowSessionError>();
  ASSERT_NE(typed, nullptr);
  ASSERT_TRUE(std::holds_alternative<WorkflowSessionError::ConversationOverBound>(typed->value));
  EXPECT_EQ(text_of(over.error()),
            "this turn would leave a conversation of 9 tokens and 'conversation' declares a bound of 8; reset or close "
            "the session to start a new one, or ask for fewer tokens");
}

TEST(PreparedTurn, LeaseConflictIsTypedAndLeavesTheStoresUnchanged) {
  auto pipeline = ok(setup_workflow_pipeline(step_workflow(true)));
  StepHost host;
  (*pipeline->state.sessions_in_flight.write().value()).insert("s");
  // The workflow's session cell makes the conversation an exclusive lease, so the turn is refused
  // with ExclusiveLeaseConflict.
  auto r = execute_workflow_turn(*pipeline, prepare(*pipeline, "s"), &host);
  ASSERT_FALSE(r);
  const auto* typed = r.error().cause<WorkflowSessionError>();
  ASSERT_NE(typed, nullptr);
  EXPECT_TRUE(std::holds_alternative<WorkflowSessionError::ExclusiveLeaseConflict>(typed->value));
  EXPECT_EQ(text_of(r.error()),
            "session s already has a turn in flight, and its workflow declares the conversation an exclusive lease; "
            "run the turns one after another so neither reads a conversation the other is about to replace");
  // The refusal comes before begin_turn.
  EXPECT_TRUE(host.calls.empty());
  // No session state was written to the stores.
  EXPECT_TRUE((*pipeline->state.stores.read().value()).state.empty());
}

// ---- Adapter selection -------------------------------------------------------------------------

// A package root with adapters "a" (index 0) and "b" (index 1) for one 2 -> 2 target at rank 1.
struct AdapterPackage {
  // The root is named per process, so concurrently running test processes use separate
  // directories.
  fs::path root;
  md::AdapterServiceContract service;
  AdapterPackage() {
    root = fs::temp_directory_path() / ("vantro-turn-adapters-" + std::to_string(::getpid()));
    // Clears leftovers from an earlier run before creating the directory.
    fs::remove_all(root);
    fs::create_directories(root);
    // Names the segments, counts and scales inputs, with no active-mask input. The final 1 is the
    // limit that the refusal text calls max_adapters.
    service.selection = {"adapter.segments", "adapter.counts", "adapter.scales", std::nullopt, 1};
    service.application_capability = "vantro.lora";
    service.portable_fallback = true;
    // The cache holds at most two entries, enough for both adapters.
    service.cache.max_entries = 2;
    // One LoRA target, "q", on component "step" at initializer q_proj, with 2 input and 2 output
    // features.
    md::LoraTargetDescriptor target;
    target.id = "q";
    target.component = "step";
    target.initializer = "q_proj";
    target.input_features = 2;
    target.output_features = 2;
    service.target_manifest.targets = {target};
    // "a" gets index 0 and "b" gets index 1. Segment values in requests refer to these indices.
    std::uint64_t index = 0;
    for (const char* name : {"a", "b"}) {
      md::AdapterArtifact x;
      x.index = index++;
      x.identity = name;
      x.version = "1";
      x.rank = 1;
      x.alpha = 1;
      x.dtype = "float32";
      md::AdapterWeightArtifact w;
      w.location = std::string(name) + ".json";
      x.weights = {w};
      x.bindings = {md::AdapterTargetBinding{"q", "q", std::nullopt, std::nullopt}};
      service.artifacts[name] = x;
      // Each artifact's weight file holds two-element arrays under keys "a" and "b" for target
      // "q".
      std::ofstream(root / w.location) << R"({"targets": {"q": {"a": [1, 0], "b": [1, 0]}}})";
    }
  }
  // Removes the package directory when the test ends.
  ~AdapterPackage() { fs::remove_all(root); }
};

// Adds the three selection inputs as application inputs. Segments and scales share the "slots"
// dimension, while counts and the optional active mask share "rows".
md::WorkflowSpecWire adapter_workflow(bool with_active) {
  auto spec = step_workflow(false);
  spec.inputs["adapter.segments"] = application_input(contract("int64", {std::string("slots")}));
  spec.inputs["adapter.counts"] = application_input(contract("int64", {std::string("rows")}));
  spec.inputs["adapter.scales"] = application_input(contract("float32", {std::string("slots")}));
  if (with_active) spec.inputs["adapter.active"] = application_input(contract("bool", {std::string("rows")}));
  return spec;
}

TEST(TurnAdapters, SelectionIsPreparedForTheTurnOnly) {
  AdapterPackage package;
  struct Case {
    const char* name;
    bool fallback = true;
    bool active_input = false;
    std::function<std::map<std::string, WorkflowValue>()> inputs;
    // The flat segments and scales lists are split into rows by the counts.
    std::string message;                                 // empty: the turn runs
    std::vector<std::vector<std::string>> prepared = {};  // adapter names per row seen during the turn
  };
  // Returns an input factory. counts sits behind a shared_ptr and is cloned on each call, so the
  // factory stays copyable for std::function and can be called repeatedly without moving its
  // stored value.
  const auto selection = [](std::vector<std::int64_t> segments, WorkflowValue counts, std::vector<float> scales) {
    return [=, counts = std::make_shared<WorkflowValue>(std::move(counts))]() {
      std::map<std::string, WorkflowValue> m;
      m.emplace("adapter.segments", i64(segments));
      m.emplace("adapter.counts", ok(clone_value(*counts)));
      m.emplace("adapter.scales", f32(scales));
      return m;
    };
  };
  // Two rows: counts {1, 1} give row 0 segment 1 ("b") and row 1 segment 0 ("a"). Without
  // adapters: counts {1, 0} give row 0 "a" and row 1 nothing, so the -1 in the second slot is not
  // taken as an ID. The other cases show count 2 exceeding the limit 1, and ID 5 not being among
  // the declared indices 0 and 1.
  const Case cases[] = {
      {"two rows", true, false, selection({1, 0}, i64({1, 1}), {0.5f, 1.0f}), "", {{"b"}, {"a"}}},
      {"a row without adapters", true, false, selection({0, -1}, i64({1, 0}), {1.0f, 0.0f}), "", {{"a"}, {}}},
      {"fallback disabled", false, false, selection({0}, i64({1}), {1.0f}),
       "adapter capability 'vantro.lora' is unavailable in the portable workflow runtime and portable_fallback is "
       "disabled"},
      {"counts absent", true, false,
       [] {
         std::map<std::string, WorkflowValue> m;
         m.emplace("adapter.segments", i64({0}));
         m.emplace("adapter.scales", f32({1.0f}));
         return m;
       },
       "adapter service counts input 'adapter.counts' is unavailable"},
      {"count above max_adapters", true, false, selection({0}, i64({2}), {1.0f}),
       "adapter count 2 for row 0 exceeds max_adapters 1"},
      {"undeclared adapter", true, false, selection({5}, i64({1}), {1.0f}), "adapter ID 5 for row 0 slot 0 is undeclared"},
  };
  for (const auto& c : cases) {
    auto spec = adapter_workflow(c.active_input);
    // Marking counts optional lets setup accept the missing input, so the refusal comes from the
    // adapter service.
    if (c.name == std::string("counts absent")) spec.inputs["adapter.counts"].required = false;
    auto pipeline = ok(setup_workflow_pipeline(spec));
    // The adapter service and package root are set directly on the pipeline after setup.
    pipeline->adapter_service = package.service;
    // This overrides the fallback flag per case; the "fallback disabled" case relies on it.
    pipeline->adapter_service->portable_fallback = c.fallback;
    pipeline->package_root = package.root;
    StepHost host;
    std::vector<std::vector<std::string>> seen;
    // During the hosted step the selection must already be prepared. The hook records the adapter
    // names of each row in order.
    host.during = [&] {
      ASSERT_TRUE((*pipeline->state.prepared_adapters.read().value()).has_value());
      for (const auto& row : *(*pipeline->state.prepared_adapters.read().value())) {
        seen.emplace_back();
        for (const auto& [name, scale] : row) seen.back().push_back(name);
      }
    };
    // Runs without a session, so only the adapter selection is under test.
    auto r = execute_workflow_turn(*pipeline, prepare(*pipeline, std::nullopt, c.inputs()), &host);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << text_of(r.error());
      EXPECT_EQ(seen, c.prepared) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(text_of(r.error()), c.message) << c.name;
      // Refused before the host heard of the turn.
      EXPECT_TRUE(host.calls.empty()) << c.name;
    }
    // After every turn, successful or refused, the prepared selection has been cleared, so it
    // never outlives its turn.
    EXPECT_FALSE((*pipeline->state.prepared_adapters.read().value()).has_value()) << c.name;
  }
}

TEST(TurnAdapters, ActiveMaskAndCacheAcrossTurns) {
  AdapterPackage package;
  auto pipeline = ok(setup_workflow_pipeline(adapter_workflow(true)));
  pipeline->adapter_service = package.service;
  // Turns on the active-mask input, which the package service leaves unset.
  pipeline->adapter_service->selection.active = "adapter.active";
  pipeline->package_root = package.root;
  StepHost host;
  std::vector<std::size_t> sizes;
  host.during = [&] {
    for (const auto& row : *(*pipeline->state.prepared_adapters.read().value())) sizes.push_back(row.size());
  };
  // Row 0 selects "a" and row 1 selects "b", but the mask disables row 1.
  const auto inputs = [] {
    std::map<std::string, WorkflowValue> m;
    m.emplace("adapter.segments", i64({0, 1}));
    m.emplace("adapter.counts", i64({1, 1}));
    m.emplace("adapter.scales", f32({1.0f, 1.0f}));
    m.emplace("adapter.active", flags({1, 0}));
    return m;
  };
  ok(execute_workflow_turn(*pipeline, prepare(*pipeline, std::nullopt, inputs()), &host));
  // The inactive row loads nothing and carries no adapters.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 0}));
  // Only "a" is loaded; the inactive row's "b" is never loaded.
  EXPECT_EQ((*pipeline->state.adapter_cache.read().value()).loads, 1u);
  // An identical second turn is served from the cache: loads stays at 1 and hits becomes 1.
  ok(execute_workflow_turn(*pipeline, prepare(*pipeline, std::nullopt, inputs()), &host));
  EXPECT_EQ((*pipeline->state.adapter_cache.read().value()).loads, 1u);
  EXPECT_EQ((*pipeline->state.adapter_cache.read().value()).hits, 1u);
  // Even with the cache warm, the prepared selection is cleared after the turn.
  EXPECT_FALSE((*pipeline->state.prepared_adapters.read().value()).has_value());
}

TEST(TurnAdapters, PackageSetupKeepsTheServiceAndTheRoot) {
  AdapterPackage package;
  PackageSetup setup;
  setup.package_root = package.root;
  // The setup holds a pointer to the service; the pipeline stores it as an optional value.
  setup.adapters = &package.service;
  auto spec = adapter_workflow(false);
  // With no components or steps the spec still sets up, which isolates the copying of the root and
  // the service.
  spec.components.clear();
  spec.steps.clear();
  auto pipeline = ok(setup_workflow_pipeline(spec, setup));
  EXPECT_EQ(pipeline->package_root, package.root);
  EXPECT_EQ(pipeline->adapter_service, std::optional<md::AdapterServiceContract>(package.service));
}

TEST(TurnAdapters, PerTokenDriveRefusesAWorkflowWithAnAdapterService) {
  AdapterPackage package;
  auto pipeline = ok(setup_workflow_pipeline(adapter_workflow(false)));
  pipeline->adapter_service = package.service;
  // Per-token drive refuses at preparation when the pipeline has an adapter service.
  auto r = turns::prepare_per_token_drive(
      *pipeline, new_pass_context(WorkflowRequest{PromptTokenIds{{1}}, GenerateOptions{}, std::nullopt}), {}, nullptr, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "adapter selection is prepared once for a complete pass");
}

TEST(TurnAdapters, CountsThatAreNotHostInt64AreRefusedWithTheirCause) {
  AdapterPackage package;
  auto spec = adapter_workflow(false);
  // Counts declared as float32 pass setup, but the adapter service requires host int64 and refuses
  // before the host is called.
  spec.inputs["adapter.counts"] = application_input(contract("float32", {std::string("rows")}));
  auto pipeline = ok(setup_workflow_pipeline(spec));
  pipeline->adapter_service = package.service;
  pipeline->package_root = package.root;
  StepHost host;
  std::map<std::string, WorkflowValue> inputs;
  inputs.emplace("adapter.segments", i64({0}));
  inputs.emplace("adapter.counts", f32({1.0f}));
  inputs.emplace("adapter.scales", f32({1.0f}));
  auto r = execute_workflow_turn(*pipeline, prepare(*pipeline, std::nullopt, std::move(inputs)), &host);
  ASSERT_FALSE(r);
  EXPECT_TRUE(text_of(r.error()).starts_with("adapter service counts input 'adapter.counts' must be host int64"))
      << text_of(r.error());
  EXPECT_TRUE(host.calls.empty());
}

// ---- Re-authored loop variants -----------------------------------------------------------------

md::WorkflowSpecWire authored_decoder() {
  // A minimal decoder ABI with one layer's key/value pair, authored into a workflow that has a
  // single generation loop.
  md::DecoderAbi abi;
  abi.token_input = "input_ids";
  abi.logits_output = "logits";
  abi.kv_inputs = std::vector<std::string>{"past_key_values.0.key", "past_key_values.0.value"};
  abi.kv_outputs = std::vector<std::string>{"present.0.key", "present.0.value"};
  auto authored = md::author_decoder_workflow(abi, "model.onnx", md::DecoderAuthoringContext{});
  // The helper returns a spec rather than an expected result, so an authoring failure throws and
  // fails the calling test.
  if (!authored) throw std::runtime_error(authored.error().text());
  return std::move(*authored);
}

TEST(LoopVariants, BuiltOncePerVariantAndShared) {
  using V = md::GenerationLoopVariant;
  auto pipeline = ok(setup_workflow_pipeline(authored_decoder()));
  // The root is only compared, never read from disk.
  pipeline->package_root = "/packages/p";
  struct Case {
    V variant;
    const char* component;  // the re-authored loop's step component
  };
  const Case cases[] = {{V::SpeculativeBlock, "speculative_block"}, {V::ContinuousBatch, "batch_step"}};
  for (const auto& c : cases) {
    // The re-authored loop comes back as a shared pointer. A second request for the same variant
    // returns the same object, shown by equal .get() pointers.
    auto variant = ok(reauthor_generation_loop(*pipeline, c.variant));
    ASSERT_TRUE(variant->spec.components.contains(c.component)) << c.component;
    // A freshly re-authored variant starts with no sessions.
    EXPECT_TRUE(variant->sessions.empty());
    EXPECT_EQ(variant->package_root, pipeline->package_root);
    EXPECT_EQ(ok(reauthor_generation_loop(*pipeline, c.variant)).get(), variant.get()) << c.component;
  }
  // One cache entry per requested variant, and the two entries are distinct objects, as the check
  // below shows.
  EXPECT_EQ((*pipeline->state.variants.read().value()).size(), 2u);
  // Whatever the batch step declared, its capacity is present and empty.
  EXPECT_EQ((*pipeline->state.variants.read().value()).at(V::ContinuousBatch)->spec.components.at("batch_step").batch_capacity,
            std::optional<md::ComponentBatchCapacity>(md::ComponentBatchCapacity{}));
  EXPECT_NE((*pipeline->state.variants.read().value()).at(V::ContinuousBatch).get(), (*pipeline->state.variants.read().value()).at(V::SpeculativeBlock).get());
}

TEST(LoopVariants, AFailedReauthoringCachesNothing) {
  // The single-step workflow has no loop, so re-authoring must fail.
  auto pipeline = ok(setup_workflow_pipeline(step_workflow(false)));
  // Two attempts show that the failure is not cached and that a retry gives the same error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = reauthor_generation_loop(*pipeline, md::GenerationLoopVariant::SpeculativeBlock);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()),
              "this package's declared generation loop cannot be re-authored as SpeculativeBlock: this workflow "
              "declares no single generation loop, so there is no iteration to re-author into another policy");
    EXPECT_TRUE((*pipeline->state.variants.read().value()).empty());
  }
}

// The package's speculative contract is admitted again against each re-authored loop; a refusal
// is the typed refusal itself and caches nothing.
TEST(LoopVariants, ReauthoredLoopsAdmitTheSpeculativeContract) {
  using V = md::GenerationLoopVariant;
  // Builds a DFlash contract with the same version on the contract and on its proposal.
  auto dflash = [](std::string version) {
    md::SpeculativeContract c;
    c.version = version;
    md::DflashFlatBlockProposal proposal;
    proposal.version = std::move(version);
    c.proposal_execution = std::move(proposal);
    return c;
  };
  struct Case {
    const char* name;
    std::optional<md::SpeculativeContract> contract;
    EngineDecodeBackend backend;
    std::string refusal;  // empty: admitted
  };
  const std::string unavailable_v2 =
      "package declares DFlash flat-block semantic extension (vantro.dflash-flat-block@2), but this runtime implements "
      "only the exact v1/base contract through the ORT component backend. Refusing before workflow mutation rather "
      "than silently running a different speculative mode. Re-export the package as v1/base for the ORT backend or "
      "use a runtime that implements this version/backend pair.";
  // Only no contract, or DFlash v1 on the ORT backend, is admitted. v2, or v1 on the native
  // backend, is refused with DFlashExecutionUnavailable.
  const Case cases[] = {
      {"no contract", std::nullopt, EngineDecodeBackend::Ort, ""},
      {"DFlash v1 on ORT", dflash("1"), EngineDecodeBackend::Ort, ""},
      {"DFlash v2", dflash("2"), EngineDecodeBackend::Ort, unavailable_v2},
      {"DFlash v1 on the native backend", dflash("1"), EngineDecodeBackend::Native,
       "package declares DFlash flat-block semantic extension (vantro.dflash-flat-block@1), but this runtime implements "
       "only the exact v1/base contract through the ORT component backend. Refusing before workflow mutation rather "
       "than silently running a different speculative mode. Re-export the package as v1/base for the ORT backend or "
       "use a runtime that implements this version/backend pair."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pipeline per case keeps one case's cached variants out of the next.
    auto pipeline = ok(setup_workflow_pipeline(authored_decoder()));
    pipeline->speculative = c.contract;
    pipeline->backend = c.backend;
    // On the second attempt an admitted case reuses the cached variant, so the count stays 1. A
    // refused case still caches nothing.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto variant = reauthor_generation_loop(*pipeline, V::SpeculativeBlock);
      if (c.refusal.empty()) {
        ASSERT_TRUE(variant) << text_of(variant.error());
        // The variant carries the pipeline's speculative contract and backend unchanged.
        EXPECT_EQ((*variant)->speculative, c.contract);
        EXPECT_EQ((*variant)->backend, c.backend);
        EXPECT_EQ((*pipeline->state.variants.read().value()).size(), 1u);
        continue;
      }
      ASSERT_FALSE(variant);
      EXPECT_EQ(text_of(variant.error()), c.refusal);
      const auto* typed = variant.error().cause<WorkflowSessionError>();
      ASSERT_NE(typed, nullptr);
      EXPECT_TRUE(std::holds_alternative<WorkflowSessionError::DFlashExecutionUnavailable>(typed->value));
      EXPECT_TRUE((*pipeline->state.variants.read().value()).empty());
    }
  }

  // A candidate-tree contract whose proposer and target the re-authored loop never invokes.
  auto pipeline = ok(setup_workflow_pipeline(authored_decoder()));
  // Uses a candidate-tree contract whose proposer "drafter" and target "verifier" are not
  // components the re-authored loop invokes.
  md::SpeculativeContract tree;
  tree.version = "1";
  tree.proposer = "drafter";
  tree.target = "verifier";
  tree.proposal_execution = md::CandidateTreeProposal{};
  pipeline->speculative = tree;
  auto refused = reauthor_generation_loop(*pipeline, V::SpeculativeBlock);
  ASSERT_FALSE(refused);
  const auto* typed = refused.error().cause<WorkflowSessionError>();
  ASSERT_NE(typed, nullptr) << text_of(refused.error());
  EXPECT_TRUE(std::holds_alternative<WorkflowSessionError::CandidateTreeExecutionUnavailable>(typed->value));
  EXPECT_TRUE((*pipeline->state.variants.read().value()).empty());
}

// ---- Batching refusals reach callers typed ------------------------------------------------------

TEST(TypedRefusals, BatchingErrorsBecomeBatchAdmissionErrors) {
  // Two request-aligned inputs that disagree on their request count refuse the preparation.
  md::WorkflowSpecWire spec = step_workflow(false);
  // Two inputs, each with one dimension named after itself and aligned to requests on axis 0.
  for (const char* name : {"app.a", "app.b"}) {
    auto input = application_input(contract("int64", {std::string(name)}));
    input.contract.batch_layout = md::RequestAligned{0};
    spec.inputs[name] = input;
  }
  auto pipeline = ok(setup_workflow_pipeline(spec));
  auto context = new_pass_context(WorkflowRequest{PromptTokenIds{{1}}, GenerateOptions{}, std::nullopt});
  // app.a carries 2 requests and app.b carries 3, which gives RequestCountMismatch with
  // first_count 2 and count 3.
  context.supplied.emplace("app.a", i64({1, 2}));
  context.supplied.emplace("app.b", i64({1, 2, 3}));
  // The implemented-contract list is empty, and the request-count check still refuses the pass
  // during preparation.
  auto refused = prepare_pass(*pipeline, std::move(context), {});
  ASSERT_FALSE(refused);
  const auto* typed = refused.error().cause<BatchAdmissionError>();
  ASSERT_NE(typed, nullptr);
  const auto* mismatch = std::get_if<BatchAdmissionError::RequestCountMismatch>(&typed->value);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->first_count, 2u);
  EXPECT_EQ(mismatch->count, 3u);
  EXPECT_EQ(text_of(refused.error()),
            "component '<workflow>' inputs disagree on logical request count: 'app.a' carries 2, while 'app.b' carries "
            "3; refusing a batch that could leak one request's values into another");

  // A refused footprint keeps the policy's refusal, with the measured extents, as its cause.
  md::WorkflowComponent encoder;
  // Encoder port x is shaped [B, T] and aligned to requests on axis 0.
  auto x = contract("float32", {std::string("B"), std::string("T")});
  x.batch_layout = md::RequestAligned{0};
  encoder.ports.inputs["x"] = x;
  // B is the batch dimension, and the budget caps the B by T product at 64 units.
  encoder.batch_capacity = md::ComponentBatchCapacity{{"B"}, {md::CapacityBudget{{"B", "T"}, 64}}};
  // A 4 by 20 input materializes 80 units, over the limit of 64.
  auto wide = ok(ort::OrtTensor::from_vec_f32(std::vector<float>(80), {4, 20}));
  // Only "x" resolves; every other name yields null.
  const turns::ValueLookup inputs = [&](const std::string& name) { return name == "x" ? &wide : nullptr; };
  // The extents {B: 1, T: 5} are passed in, but the refusal reports the measured 4 and 20 from the
  // tensor.
  auto admitted = turns::admit_component_batch("enc", encoder, inputs, {{"B", 1}, {"T", 5}}, false, std::nullopt);
  ASSERT_FALSE(admitted);
  // The conversion wraps the footprint refusal as BatchAdmissionError::Admission and keeps the
  // component name.
  auto error = turns::engine_error_from_batching(std::move(admitted.error()));
  const auto* admission = error.cause<BatchAdmissionError>();
  ASSERT_NE(admission, nullptr);
  const auto* over = std::get_if<BatchAdmissionError::Admission>(&admission->value);
  ASSERT_NE(over, nullptr);
  EXPECT_EQ(over->component, "enc");
  const auto* budget = std::get_if<BatchFootprintError::MaterializedBudgetExceeded>(&over->source.value);
  ASSERT_NE(budget, nullptr);
  EXPECT_EQ(budget->dimensions, (DimensionExtents{{"B", 4}, {"T", 20}}));
  EXPECT_EQ(budget->materialized, 80u);
  EXPECT_EQ(error.plain(),
            "component 'enc' batch admission failed before backend enqueue: assembled batch materializes 80 units for "
            "dimensions {\"B\": 4, \"T\": 20}, exceeding the component limit 64; split or reject the group before "
            "backend enqueue");

  // Out of memory stays the engine's out-of-memory error.
  EXPECT_EQ(turns::engine_error_from_batching(turns::BatchingError{}).to_string(), "out of memory");
}

}  // namespace
}  // namespace vantro::engine::workflow
