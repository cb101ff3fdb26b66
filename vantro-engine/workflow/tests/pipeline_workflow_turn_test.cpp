// The workflow runtime over a scripted host: hosted dispatch, loops, branches, turns and commits.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "core_fakes.hpp"
#include "pipeline/workflow/driver.hpp"
#include "pipeline/workflow/interpreter.hpp"
#include "pipeline/workflow/output_values.hpp"
#include "pipeline/workflow/session_seeding.hpp"
#include "pipeline/workflow/turn.hpp"
#include "vantro/metadata/decoder_workflow.hpp"
#include "contracts.hpp"

namespace vantro::engine::workflow {
namespace {

using core::test::ok;
using core::test::text_of;
namespace md = metadata;

using vantro::engine::test_contracts::contract;

// These helpers wrap the tensor constructors and unwrap them with ok(). `boolean` stores one byte
// per element, tagged as Bool.
WorkflowValue i64(std::vector<std::int64_t> v, std::vector<std::int64_t> shape) {
  return ok(ort::OrtTensor::from_vec_i64(std::move(v), std::move(shape)));
}
WorkflowValue boolean(std::vector<std::uint8_t> v, std::vector<std::int64_t> shape) {
  return ok(ort::OrtTensor::from_raw_bytes(std::move(v), std::move(shape), ort::TensorElementType::Bool));
}
WorkflowValue f32(std::vector<float> v, std::vector<std::int64_t> shape) {
  return ok(ort::OrtTensor::from_vec_f32(std::move(v), std::move(shape)));
}

// A host that records every operation, runs listed contracts by a script and fails on request.
class ScriptedHost final : public WorkflowHost {
 public:
  // implemented_contracts returns this list. The default names only "test.step", and Pass copies
  // the list into its contract table.
  std::vector<std::string> contracts{"test.step"};
  // Every operation appends its name here before it can fail, so tests can compare the full
  // sequence or only its last entry.
  std::vector<std::string> calls;
  // The last call, or "<no call>" when a pass failed before calling the host.
  std::string last_call() const { return calls.empty() ? "<no call>" : calls.back(); }
  // maybe_fail returns an error when the recorded operation name equals this. The recorded names
  // are never empty, so the default fails nothing.
  std::string fail_at;  // operation name that fails
  // When set, invoke_hosted records the call and returns false without running the script.
  bool decline = false;
  // Writes the invocation's outputs; may fail after writing some.
  std::function<std::expected<void, EngineError>(HostedInvocation&)> script;
  // observe_staged_output appends token ids to `observed`. begin_turn copies them into `baseline`,
  // and abort_staged restores that copy, so an abort removes everything observed during the turn.
  std::vector<TokenId> observed;
  std::vector<TokenId> baseline;
  // committed_snapshot returns this. A loop test sets it to end the loop before the predicate is
  // read.
  std::optional<ToolCallOutcome> snapshot;
  std::set<std::string, std::less<>> claimed;  // components hosted whatever their contract

  // The port bindings are ignored; only the component name in `claimed` decides.
  bool hosts_component(std::string_view component, const PortBindings&, const PortBindings&) const override {
    return claimed.contains(component);
  }
  std::expected<void, EngineError> maybe_fail(std::string op) {
    calls.push_back(op);
    if (op == fail_at) return std::unexpected(EngineError::message(op + " failed"));
    return {};
  }
  std::vector<std::string> implemented_contracts() const override { return contracts; }
  std::expected<void, EngineError> begin_turn(const TurnTransaction&) override {
    baseline = observed;
    return maybe_fail("begin_turn");
  }
  // The checkpoint enum is logged by its integer value, for example "checkpoint(0)".
  std::expected<void, EngineError> checkpoint(GenerationCheckpoint c) override {
    return maybe_fail(fmt::format("checkpoint({})", static_cast<int>(c)));
  }
  std::expected<void, EngineError> validate_semantic_commit() override { return maybe_fail("validate_semantic_commit"); }
  void commit_staged(TurnOutcome) override { calls.push_back("commit_staged"); }
  // std::get throws if the outcome is not a TurnAbortToBaseline. The reason is logged as a number:
  // the tests expect 0 after an execution failure and 2 after a commit failure.
  void abort_staged(TurnOutcome outcome) override {
    calls.push_back(fmt::format("abort_staged({})", static_cast<int>(std::get<TurnAbortToBaseline>(outcome).reason)));
    observed = baseline;
  }
  std::expected<void, EngineError> deliver_transaction_outcome(const TurnOutcome&) override {
    calls.push_back("deliver_transaction_outcome");
    return {};
  }
  std::optional<ToolCallOutcome> committed_snapshot() const override { return snapshot; }
  // The ids are appended before the forced failure can trigger, so a failing observation still
  // leaves them in `observed` until abort_staged restores the baseline.
  std::expected<void, EngineError> observe_staged_output(std::span<const TokenId> ids) override {
    observed.insert(observed.end(), ids.begin(), ids.end());
    return maybe_fail("observe_staged_output");
  }
  // The call is recorded (and may fail) first, then a decline returns false, then the script runs.
  // The script may write some outputs before it errors. Returning true tells the runtime that the
  // host executed the component.
  std::expected<bool, EngineError> invoke_hosted(HostedInvocation& call) override {
    VANTRO_TRY(maybe_fail(fmt::format("invoke_hosted({})", call.component)));
    if (decline) return false;
    if (script) VANTRO_TRY(script(call));
    return true;
  }
};

// Declares an ONNX component over "model.onnx" with the given output contracts. A contract id
// attaches a ComponentContract with Semantic equivalence; without one the component has no
// contract.
md::WorkflowComponent onnx_component(std::optional<std::string> contract_id,
                                     std::map<std::string, md::TensorContract> outputs = {}) {
  md::WorkflowComponent c;
  c.implementation = md::OnnxImplementation{"model.onnx"};
  c.ports.outputs = std::move(outputs);
  if (contract_id) c.contract = md::ComponentContract{*contract_id, "1", md::EquivalenceClass::Semantic, {}, {}};
  return c;
}

// A pass over `pipeline` with its own tables.
struct Pass {
  // `tables` holds pointers to this object's own members, so a copy or move of a Pass would still
  // point at the original. With no host, `contracts` stays empty.
  explicit Pass(WorkflowHost* host = nullptr) {
    tables = PassTables{&env, &symbols, &exempt, 1, &counters, &carries, &overrides, nullptr, &record, host, &contracts};
    if (host) contracts = host->implemented_contracts();
  }
  ValueEnv env;
  SymbolBindings symbols;
  ExemptSymbols exempt;
  InstanceCounters counters;
  CarryBindings carries;
  ComponentOverrides overrides;
  PassRecord record;
  std::vector<std::string> contracts;
  PassTables tables;
};

// Sets up a pipeline from the spec; ok() fails the test if setup fails.
std::unique_ptr<WorkflowPipeline> pipeline_of(md::WorkflowSpecWire spec) { return ok(setup_workflow_pipeline(std::move(spec))); }

// The spec has a single invoke of "step" with no inputs, writing its int64 [1] outputs "a" and "b"
// to out.a and out.b.
md::WorkflowSpecWire one_invoke(std::optional<std::string> contract_id) {
  md::WorkflowSpecWire spec;
  spec.components["step"] = onnx_component(contract_id, {{"a", contract("int64", {std::uint64_t{1}})},
                                                          {"b", contract("int64", {std::uint64_t{1}})}});
  spec.steps.push_back(md::InvokeStep{"step", {}, {{"a", "out.a"}, {"b", "out.b"}}});
  return spec;
}

TEST(WorkflowInvoke, HostedDispatchTable) {
  struct Case {
    const char* name;
    std::optional<std::string> contract;
    bool decline;
    bool fail_after_first;
    std::string error;  // empty: success
    bool claimed = false;  // the host claims the component by name
  };
  // Dispatch goes to the host when the host lists the contract or claims the component by name. An
  // unlisted contract falls back to ONNX, which has no loaded session here. A host that lists or
  // claims the component and then declines is an error. An error from the script is returned as
  // is.
  const Case cases[] = {
      {"listed contract runs on the host", "test.step", false, false, ""},
      {"a component without a contract claimed by name", std::nullopt, false, false, "", true},
      {"declined after a claim by name", std::nullopt, true, false,
       "workflow component 'step' declares contract '<typed invocation>', which the running host lists as implemented "
       "but then declined to execute",
       true},
      {"unlisted contract goes to ONNX, which has no session", "other.step", false, false,
       "workflow ONNX component 'step' selected for 'step' was not loaded"},
      {"declined", "test.step", true, false,
       "workflow component 'step' declares contract 'test.step', which the running host lists as implemented but then "
       "declined to execute"},
      {"failure after writing one output", "test.step", false, true, "half written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipeline = pipeline_of(one_invoke(c.contract));
    ScriptedHost host;
    host.decline = c.decline;
    if (c.claimed) host.claimed.insert("step");
    // The script writes "a" first, then either fails or writes "b". The failing case therefore
    // checks that the already written "a" is removed.
    host.script = [&](HostedInvocation& call) -> std::expected<void, EngineError> {
      call.env->insert(call.outputs->at("a"), i64({5}, {1}));
      if (c.fail_after_first) return std::unexpected(EngineError::message("half written"));
      call.env->insert(call.outputs->at("b"), i64({6}, {1}));
      return {};
    };
    Pass pass(&host);
    auto r = execute_workflow_step(*pipeline, pipeline->plan.root, pass.tables);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << text_of(r.error());
      EXPECT_EQ(ok(pass.env.get("out.b")->to_vec_i64()), std::vector<std::int64_t>{6});
      // A successful run counts one execution under the key "component:step".
      EXPECT_EQ(pass.record.executions.at("component:step"), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(text_of(r.error()), c.error);
      // This includes "a", which the script wrote before it failed.
      EXPECT_FALSE(pass.env.contains("out.a"));  // a failed invoke leaves none of its outputs
      EXPECT_FALSE(pass.env.contains("out.b"));
    }
    // Every attempt counts as an invocation, including declined and failed ones.
    EXPECT_EQ(pass.record.invocations, 1u);
  }
}

// Hosted outputs are checked against the declared port contracts. "b" has axis 0 of 2 against a
// declared 1, so the whole invocation is discarded, including the valid "a", and the env ends
// empty.
TEST(WorkflowInvoke, HostedOutputBreakingItsContractIsDiscarded) {
  auto pipeline = pipeline_of(one_invoke("test.step"));
  ScriptedHost host;
  host.script = [](HostedInvocation& call) -> std::expected<void, EngineError> {
    call.env->insert(call.outputs->at("a"), i64({5}, {1}));
    call.env->insert(call.outputs->at("b"), i64({6, 7}, {2}));
    return {};
  };
  Pass pass(&host);
  auto r = execute_workflow_step(*pipeline, pipeline->plan.root, pass.tables);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "workflow value 'out.b' axis 0 is 2, expected 1");
  EXPECT_TRUE(pass.env.empty());
}

// A loop over one hosted step; `pred` is the predicate input, `bound` the iteration bound.
md::WorkflowSpecWire counting_loop(bool emits) {
  // The "count" and "go" cells start from the env values "start" and "go0". Each iteration invokes
  // "step" on count and writes body.count and body.go, which the carries feed back into count and
  // go. With `emits`, body.count is appended along axis 0 to "tokens", whose contract becomes rank
  // 1 with symbolic length n.
  md::WorkflowSpecWire spec;
  spec.components["step"] = onnx_component("test.step", {{"next", contract("int64", {std::uint64_t{1}})},
                                                         {"go", contract("bool", {std::uint64_t{1}})}});
  spec.state["count"] = md::WorkflowStateCell{contract("int64", {std::uint64_t{1}}), md::WorkflowStateClass::Semantic,
                                              md::WorkflowStateScope::Invocation, "start", md::InvariantShape{}};
  spec.state["go"] = md::WorkflowStateCell{contract("bool", {std::uint64_t{1}}), md::WorkflowStateClass::Semantic,
                                           md::WorkflowStateScope::Invocation, "go0", md::InvariantShape{}};
  // When `emits` is true this [1, n] contract is replaced by the rank-1 contract assigned inside
  // the branch.
  spec.outputs["tokens"].contract = contract("int64", {std::uint64_t{1}, std::string("n")});
  md::LoopStep loop;
  loop.steps.push_back(md::InvokeStep{"step", {{"count", "count"}}, {{"next", "body.count"}, {"go", "body.go"}}});
  if (emits) {
    md::EmitStep emit;
    emit.value = "body.count";
    emit.output = "tokens";
    emit.mode = md::WorkflowEmitMode::Append;
    emit.axis = 0;
    spec.outputs["tokens"].contract = contract("int64", {std::string("n")});
    loop.steps.push_back(emit);
  }
  loop.continue_when = "go";
  loop.max_iterations = "bound";
  loop.carried.push_back(md::WorkflowCarry{"count", std::nullopt, "body.count"});
  loop.carried.push_back(md::WorkflowCarry{"go", std::nullopt, "body.go"});
  spec.steps.push_back(std::move(loop));
  return spec;
}

// Each invocation writes count+1 and a predicate of count+1 < stop_at. With stop_at 4, the
// iterations write 1, 2, 3 and 4, and the predicates true, true, true and false.
ScriptedHost counting_host(std::int64_t stop_at) {
  ScriptedHost host;
  host.script = [stop_at](HostedInvocation& call) -> std::expected<void, EngineError> {
    const auto count = ok(call.env->get(call.inputs->at("count"))->to_vec_i64())[0] + 1;
    call.env->insert(call.outputs->at("next"), i64({count}, {1}));
    call.env->insert(call.outputs->at("go"), boolean({static_cast<std::uint8_t>(count < stop_at)}, {1}));
    return {};
  };
  return host;
}

TEST(WorkflowLoop, BoundsPredicatesAndCarries) {
  struct Case {
    const char* name;
    std::int64_t bound;
    std::uint8_t go0;
    std::int64_t stop_at;
    std::int64_t final_count;
    std::uint64_t iterations;
    std::uint8_t finish_code;
  };
  // Traces: with bound 3 the predicate stays true, so three iterations reach count 3 with
  // finish_code 0. With stop_at 4, the fourth iteration writes a false predicate, so the loop ends
  // at count 4 with finish_code 1. A false go0 runs nothing but still reports finish_code 1.
  const Case cases[] = {
      {"bound 0 runs setup and checkpoint only", 0, 1, 10, 0, 0, 0},
      {"predicate false at entry", 5, 0, 10, 0, 0, 1},
      {"bound reached", 3, 1, 10, 3, 3, 0},
      {"predicate turns false", 10, 1, 4, 4, 4, 1},
  };
  for (const auto& c : cases) {
   // Each case runs twice, with appends written straight to the env and with them gathered in
   // AppendBuffers, which reach the env only through flush_append_buffers.
   for (const bool buffered : {false, true}) {
    SCOPED_TRACE(fmt::format("{}{}", c.name, buffered ? ", appends buffered" : ""));
    auto pipeline = pipeline_of(counting_loop(true));
    auto host = counting_host(c.stop_at);
    Pass pass(&host);
    AppendBuffers appends;
    if (buffered) pass.tables.appends = &appends;
    pass.env.insert("start", i64({0}, {1}));
    pass.env.insert("go0", boolean({c.go0}, {1}));
    pass.env.insert("bound", i64({c.bound}, {}));
    auto r = execute_workflow_step(*pipeline, pipeline->plan.root, pass.tables);
    ASSERT_TRUE(r) << text_of(r.error());
    ok(flush_append_buffers(pass.tables));
    // The carried value's `next` name is read from the lowered plan, not taken from the spec.
    const auto& lowered = std::get<md::LoopNode>(std::get<md::SequenceNode>(pipeline->plan.root).nodes[0]);
    EXPECT_EQ(ok(pass.env.get(lowered.carried[0].next)->to_vec_i64())[0], c.final_count);
    EXPECT_EQ(pass.record.loop_iterations, c.iterations);
    EXPECT_EQ(pass.record.finish_code, c.finish_code);
    // With zero iterations the host sees only checkpoint(0) and "tokens" is never created.
    // Otherwise "tokens" holds 1..final_count, one value appended per iteration.
    if (c.iterations == 0) {
      EXPECT_EQ(host.calls, std::vector<std::string>{"checkpoint(0)"});
      EXPECT_FALSE(pass.env.contains("tokens"));
    } else {
      std::vector<std::int64_t> expected;
      for (std::int64_t i = 1; i <= c.final_count; ++i) expected.push_back(i);
      EXPECT_EQ(ok(pass.env.get("tokens")->to_vec_i64()), expected);
    }
   }
  }
}

// Each iteration's value is new to its readers, and what an iteration keeps of it (a binding copy,
// an event instance, a replaced output) keeps that iteration's number.
TEST(WorkflowLoop, IterationValueIsNewEachIteration) {
  // The same loop runs with a scalar, a [1] and a ["rows"] iteration value; "rows" is bound to 1
  // through pass.symbols.
  const std::vector<md::TensorDimension> shapes[] = {{}, {std::uint64_t{1}}, {std::string("rows")}};
  for (const auto& shape : shapes) {
  SCOPED_TRACE(fmt::format("rank {}", shape.size()));
  md::WorkflowSpecWire spec;
  spec.components["step"] = onnx_component("test.step");
  spec.components["copy"].implementation = md::BindingImplementation{};
  for (const char* output : {"seen", "last"}) {
    spec.outputs[output].contract = contract("int64", shape);
    spec.outputs[output].role = md::WorkflowOutputRole::Tensor;
  }
  md::LoopStep loop;
  // The "step" invoke only reads i. The "copy" binding copies i into "kept", the Event emit writes
  // one "seen.<k>" instance per iteration, and the Replace emit overwrites "last".
  loop.steps.push_back(md::InvokeStep{"step", {{"i", "i"}}, {}});
  loop.steps.push_back(md::InvokeStep{"copy", {{"x", "i"}}, {{"x", "kept"}}});
  md::EmitStep seen;
  seen.value = "i";
  seen.output = "seen";
  seen.mode = md::WorkflowEmitMode::Event;
  loop.steps.push_back(seen);
  md::EmitStep last;
  last.value = "i";
  last.output = "last";
  loop.steps.push_back(last);
  loop.continue_when = "flag";
  loop.max_iterations = "bound";
  loop.iteration = md::WorkflowLoopIteration{"i", contract("int64", shape)};
  spec.steps.push_back(std::move(loop));
  auto pipeline = pipeline_of(spec);
  ScriptedHost host;
  std::vector<std::int64_t> values;
  std::vector<std::uint64_t> generations;
  host.script = [&](HostedInvocation& call) -> std::expected<void, EngineError> {
    // The script records each iteration's value and its env generation.
    values.push_back(ok(call.env->get("i")->to_vec_i64())[0]);
    generations.push_back(call.env->generation("i"));
    return {};
  };
  Pass pass(&host);
  pass.symbols["rows"] = 1;
  pass.env.insert("flag", boolean({1}, {}));
  pass.env.insert("bound", i64({3}, {}));
  auto r = execute_workflow_step(*pipeline, pipeline->plan.root, pass.tables);
  ASSERT_TRUE(r) << text_of(r.error());
  // With bound 3 and "flag" always true, i takes 0, 1 and 2, each with a strictly higher
  // generation. Afterwards seen.k holds k, "last" and "kept" hold the final 2, and i itself is
  // gone.
  EXPECT_EQ(values, (std::vector<std::int64_t>{0, 1, 2}));
  ASSERT_EQ(generations.size(), 3u);
  EXPECT_LT(generations[0], generations[1]);
  EXPECT_LT(generations[1], generations[2]);
  for (std::int64_t k = 0; k < 3; ++k) EXPECT_EQ(ok(pass.env.get(fmt::format("seen.{}", k))->to_vec_i64())[0], k);
  EXPECT_EQ(ok(pass.env.get("last")->to_vec_i64())[0], 2);
  EXPECT_EQ(ok(pass.env.get("kept")->to_vec_i64())[0], 2);
  EXPECT_FALSE(pass.env.contains("i"));
  }
}

// Although go0 is true and the bound is 4, the host's committed snapshot ends the loop before any
// iteration, so only checkpoint(0) is called.
TEST(WorkflowLoop, HostSnapshotEndsTheLoopBeforeThePredicate) {
  auto pipeline = pipeline_of(counting_loop(false));
  auto host = counting_host(10);
  host.snapshot = ToolCallOutcome{ToolCallOutcome::CallFree::EosToken};
  Pass pass(&host);
  pass.env.insert("start", i64({0}, {1}));
  pass.env.insert("go0", boolean({1}, {1}));
  pass.env.insert("bound", i64({4}, {}));
  ASSERT_TRUE(execute_workflow_step(*pipeline, pipeline->plan.root, pass.tables));
  EXPECT_EQ(pass.record.loop_iterations, 0u);
  EXPECT_EQ(host.calls, std::vector<std::string>{"checkpoint(0)"});
}

// Axis 0 of the cell is request-aligned, so mask {1, 0} takes row 0 from `next` and keeps row 1
// from `current`. From [[1,2,3],[4,5,6]] and [[10,20,30],[40,50,60]] that gives
// [[10,20,30],[4,5,6]].
TEST(WorkflowLoop, MixActiveRowsKeepsInactiveRows) {
  md::WorkflowStateCell cell{contract("float32", {std::string("b"), std::string("s")}, md::RequestAligned{0})};
  const auto current = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  const auto next = f32({10, 20, 30, 40, 50, 60}, {2, 3});
  const std::vector<std::uint8_t> mask{1, 0};
  auto mixed = ok(mix_active_rows(current, next, mask, 2, cell));
  EXPECT_EQ(ok(mixed.to_vec_f32()), (std::vector<float>{10, 20, 30, 4, 5, 6}));

  // With a GrowingShape recurrence on axis 1, `next` is wider at 4 columns. The active row takes
  // all of [10,20,30,35]. The inactive row keeps 4,5,6 and takes only the added column, 65, from
  // `next`.
  cell.recurrence = md::GrowingShape{1, "inc", "max"};
  const auto grown = f32({10, 20, 30, 35, 40, 50, 60, 65}, {2, 4});
  auto mixed_grown = ok(mix_active_rows(current, grown, mask, 2, cell));
  EXPECT_EQ(ok(mixed_grown.to_vec_f32()), (std::vector<float>{10, 20, 30, 35, 4, 5, 6, 65}));

  // A request-expanded cell with expansion 2 and a two-entry mask is refused against a state batch
  // of 3 rows.
  md::WorkflowStateCell expanded{contract("float32", {std::string("b"), std::string("s")}, md::RequestExpanded{0, 2})};
  const auto three = f32({1, 2, 3, 4, 5, 6, 7, 8, 9}, {3, 3});
  auto refused = mix_active_rows(three, three, mask, 2, expanded);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "loop active mask has 2 requests with expansion 2 for state batch 3");
}

// "flag" selects the "true" case, which copies "input" into "scratch" and emits "scratch" into
// "shown"; the branch output "picked" takes "scratch" from that case.
TEST(WorkflowBranch, OnlyEmittedAndOutputValuesLeaveTheCase) {
  md::WorkflowSpecWire spec;
  spec.components["copy"].implementation = md::BindingImplementation{};
  spec.outputs["shown"].contract = contract("int64", {std::uint64_t{1}});
  spec.outputs["shown"].role = md::WorkflowOutputRole::Tensor;
  md::SequenceStep yes;
  yes.steps.push_back(md::InvokeStep{"copy", {{"x", "input"}}, {{"x", "scratch"}}});
  md::EmitStep emit;
  emit.value = "scratch";
  emit.output = "shown";
  yes.steps.push_back(emit);
  md::BranchStep branch;
  branch.predicate = "flag";
  branch.cases.emplace("true", md::WorkflowStep(yes));
  branch.outputs["picked"] = md::WorkflowBranchOutput{{{"true", "scratch"}}, std::nullopt};
  spec.steps.push_back(branch);
  auto pipeline = pipeline_of(spec);
  ScriptedHost host;
  Pass pass(&host);
  pass.env.insert("input", i64({42}, {1}));
  pass.env.insert("flag", boolean({1}, {}));
  auto r = execute_workflow_step(*pipeline, pipeline->plan.root, pass.tables);
  ASSERT_TRUE(r) << text_of(r.error());
  // "scratch" stays inside the case, while "shown" and "picked" leave it with 42. The
  // contract-free binding never reaches the host, which sees only checkpoint(4).
  EXPECT_FALSE(pass.env.contains("scratch"));
  EXPECT_EQ(ok(pass.env.get("shown")->to_vec_i64())[0], 42);
  EXPECT_EQ(ok(pass.env.get("picked")->to_vec_i64())[0], 42);
  EXPECT_EQ(host.calls, std::vector<std::string>{"checkpoint(4)"});

  // A false predicate selects case "false", which does not exist, and the branch has no default to
  // fall back on.
  Pass other(&host);
  other.env.insert("input", i64({42}, {1}));
  other.env.insert("flag", boolean({0}, {}));
  auto missing = execute_workflow_step(*pipeline, pipeline->plan.root, other.tables);
  ASSERT_FALSE(missing);
  EXPECT_EQ(text_of(missing.error()), "workflow branch has no case 'false' and no default");
}

// One step over a small env: "input" (int64 [1]), "flag" (bool false) and "bound" (int64 1) are bound.
TEST(WorkflowSteps, BindingsIterationsAndBranchDefaults) {
  // `copy` builds an invoke of the binding component. `loop_over` builds a loop with no body and a
  // scalar int64 iteration value. `branch_on_flag` pairs an empty "true" case with a default that
  // copies "input" into "fallback". "picked" reads "input" in the "true" case and `default_value`
  // under the default.
  auto copy = [](md::StringMap inputs, md::StringMap outputs) { return md::InvokeStep{"copy", std::move(inputs), std::move(outputs)}; };
  auto loop_over = [](std::string iteration) {
    md::LoopStep loop;
    loop.continue_when = "flag";
    loop.max_iterations = "bound";
    loop.iteration = md::WorkflowLoopIteration{std::move(iteration), contract("int64", {})};
    return loop;
  };
  auto branch_on_flag = [&](std::optional<std::string> default_value) {
    md::SequenceStep fallback;
    fallback.steps.push_back(copy({{"x", "input"}}, {{"x", "fallback"}}));
    md::BranchStep branch;
    branch.predicate = "flag";
    branch.cases.emplace("true", md::WorkflowStep(md::SequenceStep{}));
    branch.default_step = md::WorkflowStep(fallback);
    branch.outputs["picked"] = md::WorkflowBranchOutput{{{"true", "input"}}, std::move(default_value)};
    return branch;
  };
  struct Case {
    const char* name;
    md::WorkflowStep step;
    std::string error;  // empty: succeeds
    std::vector<std::string> bound_after = {};
  };
  // "flag" is false, so both branch cases take the default. There "picked" comes from "fallback",
  // a copy of 42, and without a default value for "picked" the branch fails. A binding output
  // needs a same-named input port, and an iteration value may not reuse the already bound "input".
  const Case cases[] = {
      {"binding without outputs binds nothing", copy({{"x", "input"}}, {}), "", {}},
      {"binding copies a port to the same port", copy({{"x", "input"}}, {{"x", "copied"}}), "", {"copied"}},
      {"binding output without a same-named input", copy({{"x", "input"}}, {{"y", "copied"}}),
       "binding component 'copy' output 'y' requires an input with the same port name"},
      {"iteration value already bound", loop_over("input"),
       "workflow loop iteration value 'input' shadows an existing SSA value"},
      {"fresh iteration value", loop_over("i"), "", {}},
      {"default case takes each output's default", branch_on_flag("fallback"), "", {"picked"}},
      {"default case with an output lacking a default", branch_on_flag(std::nullopt),
       "workflow branch output 'picked' has no default value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    md::WorkflowSpecWire spec;
    spec.components["copy"].implementation = md::BindingImplementation{};
    spec.steps.push_back(c.step);
    auto pipeline = pipeline_of(spec);
    ScriptedHost host;
    Pass pass(&host);
    pass.env.insert("input", i64({42}, {1}));
    pass.env.insert("flag", boolean({0}, {}));
    pass.env.insert("bound", i64({1}, {}));
    auto r = execute_workflow_step(*pipeline, pipeline->plan.root, pass.tables);
    // A failing step must leave none of its outputs behind.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(text_of(r.error()), c.error);
      EXPECT_FALSE(pass.env.contains("picked"));
      EXPECT_FALSE(pass.env.contains("copied"));
      continue;
    }
    ASSERT_TRUE(r) << text_of(r.error());
    for (const auto& name : c.bound_after) {
      ASSERT_TRUE(pass.env.contains(name)) << name;
      EXPECT_EQ(ok(pass.env.get(name)->to_vec_i64()), std::vector<std::int64_t>{42}) << name;
    }
    // Values made inside a case that are neither emitted nor branch outputs do not leave it.
    EXPECT_FALSE(pass.env.contains("fallback"));
    // The iteration value exists only inside the loop.
    EXPECT_FALSE(pass.env.contains("i"));
  }
}

// A binding component that declares a contract runs only on a host that executes it; its inputs
// and outputs are checked against the declared port contracts.
TEST(WorkflowSteps, BindingContractsAndPortChecks) {
  struct Case {
    const char* name;
    std::optional<std::string> contract;
    bool with_host;
    bool host_runs;        // the scripted host handles the invocation
    md::TensorContract input_port;
    std::string error;  // empty: succeeds
  };
  // Expected value 42 means the binding copied its input; 7 means the host's script produced the
  // output.
  const auto one = contract("int64", {std::uint64_t{1}});
  // Contracts the host does not run fail differently by name: "vantro.continuous-batch" and
  // "vantro.token-policy" count as implemented by this runtime but lacking an executor, while
  // "acme.mystery" has no executor at all. The last two cases check the input against a port
  // declared as [2], then as float32.
  const Case cases[] = {
      {"contract-free binding copies", std::nullopt, true, false, one, ""},
      {"contract served by the host", "test.step", true, true, one, ""},
      {"unknown contract, host declines", "acme.mystery", true, false, one,
       "workflow component 'copy' declares contract 'acme.mystery', which no runtime executor implements"},
      {"unknown contract, no host", "acme.mystery", false, false, one,
       "workflow component 'copy' declares contract 'acme.mystery', which no runtime executor implements"},
      {"implemented contract, no host", "vantro.continuous-batch", false, false, one,
       "workflow component 'copy' declares contract 'vantro.continuous-batch', which this runtime implements but no "
       "executor was available for this request"},
      {"implemented contract, host declines", "vantro.token-policy", true, false, one,
       "workflow component 'copy' declares contract 'vantro.token-policy', which this runtime implements but no "
       "executor was available for this request"},
      {"input breaks its port contract", std::nullopt, true, false, contract("int64", {std::uint64_t{2}}),
       "workflow value 'input' axis 0 is 1, expected 2"},
      {"input of the wrong dtype", std::nullopt, false, false, contract("float32", {std::uint64_t{1}}),
       "workflow value 'input' has dtype Int64, expected float32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    md::WorkflowSpecWire spec;
    auto& copy = spec.components["copy"];
    copy.implementation = md::BindingImplementation{};
    if (c.contract) copy.contract = md::ComponentContract{*c.contract, "1", md::EquivalenceClass::Semantic, {}, {}};
    copy.ports.inputs["x"] = c.input_port;
    copy.ports.outputs["x"] = one;
    spec.steps.push_back(md::InvokeStep{"copy", {{"x", "input"}}, {{"x", "copied"}}});
    auto pipeline = pipeline_of(spec);
    ScriptedHost host;
    // The host declines in every case except the one where it is expected to run.
    host.decline = !c.host_runs;
    host.script = [](HostedInvocation& call) -> std::expected<void, EngineError> {
      call.env->insert(call.outputs->at("x"), i64({7}, {1}));
      return {};
    };
    Pass pass(c.with_host ? &host : nullptr);
    pass.env.insert("input", i64({42}, {1}));
    auto r = execute_workflow_step(*pipeline, pipeline->plan.root, pass.tables);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(text_of(r.error()), c.error);
      EXPECT_FALSE(pass.env.contains("copied"));
      continue;
    }
    ASSERT_TRUE(r) << text_of(r.error());
    EXPECT_EQ(ok(pass.env.get("copied")->to_vec_i64()), std::vector<std::int64_t>{c.host_runs ? 7 : 42});
  }
}

// A value is collected when its name is the output's name, or that name followed by ".", by "."
// and digits, or by a ".row." suffix. "logits.3a", "logitsx", "logits_row" and "other" are not
// collected. Collected values are removed from the env.
TEST(WorkflowOutputs, CollectedByNameRowPrefixAndNumericSuffix) {
  md::WorkflowSpecWire spec;
  spec.outputs["logits"].contract = contract("int64", {std::uint64_t{1}});
  auto pipeline = pipeline_of(spec);
  ValueEnv env;
  const std::vector<std::string> collected{"logits", "logits.", "logits.3", "logits.row.a"};
  for (const auto& name : collected) env.insert(name, i64({1}, {1}));
  for (const char* name : {"logits.3a", "logitsx", "logits_row", "other"}) env.insert(name, i64({2}, {1}));
  const auto outputs = collect_workflow_outputs(*pipeline, env);
  std::vector<std::string> names;
  for (const auto& [name, value] : outputs) names.push_back(name);
  EXPECT_EQ(names, collected);
  for (const auto& name : collected) EXPECT_FALSE(env.contains(name)) << name;
}

// The commit makes every value of a declared output host-readable; host values stay in place.
TEST(WorkflowOutputs, ValueNamesOfAnOutputAreMadeHostReadable) {
  // The same naming rule picks "answer", "answer.", "answer.7" and "answer.row.0", but not
  // "answer.x", "answers" or "answer.7x". Materializing keeps each value readable in place, and an
  // unknown name fails.
  ValueEnv env;
  const std::vector<std::string> owned{"answer", "answer.", "answer.7", "answer.row.0"};
  for (const auto& name : owned) env.insert(name, i64({1}, {1}));
  for (const char* name : {"answer.x", "answers", "answer.7x"}) env.insert(name, i64({2}, {1}));
  EXPECT_EQ(output_value_names(env, "answer"), owned);
  for (const auto& name : owned) ok(materialize_value_to_host(env, name));
  EXPECT_EQ(ok(env.get("answer.7")->to_vec_i64()), std::vector<std::int64_t>{1});
  auto missing = materialize_value_to_host(env, "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(text_of(missing.error()), "workflow value 'absent' is unavailable");
}

// ---- Turns -----------------------------------------------------------------------------------------

// A workflow whose loop runs one hosted step that emits a token; the carried state "memo" is
// session-scoped and semantic.
md::WorkflowSpecWire session_workflow() {
  // The prompt "request.input_ids" is [1, n]. Literal inputs give the loop bound (package.once =
  // 1), the predicate (package.go = true) and the bound of memo's growing axis (package.cap = 8).
  // Each turn therefore runs one iteration, emits one [1, 1] token along axis 1, and carries it
  // into the session-scoped "memo".
  md::WorkflowSpecWire spec;
  md::WorkflowInput prompt;
  prompt.contract = contract("int64", {std::uint64_t{1}, std::string("n")});
  prompt.role = md::RuntimeRole{"1.0", md::RuntimeInputRole::PromptTokens};
  prompt.source = md::RequestSource{};
  spec.inputs["request.input_ids"] = prompt;
  md::WorkflowInput once;
  once.contract = contract("int64", {});
  once.role = md::OpaqueRole{};
  once.source = md::LiteralSource{};
  once.default_value = md::ScalarValue(std::int64_t{1});
  spec.inputs["package.once"] = once;
  md::WorkflowInput go;
  go.contract = contract("bool", {});
  go.role = md::OpaqueRole{};
  go.source = md::LiteralSource{};
  go.default_value = md::ScalarValue(true);
  spec.inputs["package.go"] = go;
  // `once` is reused as the template for package.cap with a default of 8.
  once.default_value = md::ScalarValue(std::int64_t{8});
  spec.inputs["package.cap"] = once;
  spec.components["step"] = onnx_component("test.step", {{"token", contract("int64", {std::uint64_t{1}, std::uint64_t{1}})}});
  spec.outputs["tokens"].contract = contract("int64", {std::uint64_t{1}, std::string("t")});
  md::WorkflowStateCell memo;
  memo.contract = contract("int64", {std::uint64_t{1}, std::string("m")});
  memo.scope = md::WorkflowStateScope::Session;
  memo.initializer = "request.input_ids";
  memo.recurrence = md::BoundedShape{1, "package.cap"};
  spec.state["memo"] = memo;
  md::LoopStep loop;
  loop.steps.push_back(md::InvokeStep{"step", {{"memo", "memo"}}, {{"token", "memo.next"}}});
  md::EmitStep emit;
  emit.value = "memo.next";
  emit.output = "tokens";
  emit.mode = md::WorkflowEmitMode::Append;
  emit.axis = 1;
  loop.steps.push_back(emit);
  loop.continue_when = "package.go";
  loop.max_iterations = "package.once";
  loop.carried.push_back(md::WorkflowCarry{"memo", std::nullopt, "memo.next"});
  spec.steps.push_back(std::move(loop));
  return spec;
}

// Every invocation writes the same fixed token as a [1, 1] tensor.
ScriptedHost token_host(std::int64_t token) {
  ScriptedHost host;
  host.script = [token](HostedInvocation& call) -> std::expected<void, EngineError> {
    call.env->insert(call.outputs->at("token"), i64({token}, {1, 1}));
    return {};
  };
  return host;
}

// Prepares a pass over the prompt {1, 2} for the given session, then sets bound_version, the
// committed session version the turn checks when it commits.
PreparedPass prepared(const WorkflowPipeline& pipeline, std::optional<std::string> session,
                      std::optional<std::uint64_t> version, WorkflowHost& host) {
  auto context = new_pass_context(WorkflowRequest{PromptTokenIds{{1, 2}}, GenerateOptions{}, std::nullopt});
  context.session = std::move(session);
  auto pass = ok(prepare_pass(pipeline, std::move(context), host.implemented_contracts()));
  pass.bound_version = version;
  return pass;
}

// Builds a request-sourced input with the given role and contract, required unless told otherwise.
md::WorkflowInput request_input(md::RuntimeInputRole role, md::TensorContract c, bool required = true) {
  md::WorkflowInput in;
  in.contract = std::move(c);
  in.role = md::RuntimeRole{"1", role};
  in.source = md::RequestSource{};
  in.required = required;
  return in;
}

// End-of-sequence inputs: the request's ids (or the default id alone), one row per prompt row,
// and per row the number of ids that stop generation.
TEST(WorkflowRequestBinding, EosIdsAndLengthsPerPromptRow) {
  using R = md::RuntimeInputRole;
  auto spec = one_invoke(std::nullopt);
  spec.inputs["request.prompt"] = request_input(R::PromptTokens, contract("int64", {std::string("b"), std::string("n")}));
  spec.inputs["request.eos"] =
      request_input(R::EosTokenIds, contract("int64", {std::string("b"), std::string("e")}), false);
  spec.inputs["request.eos_flat"] = request_input(R::EosTokenIds, contract("int64", {std::string("f")}), false);
  spec.inputs["request.eos_len"] = request_input(R::EosTokenLengths, contract("int64", {std::string("b")}));
  auto pipeline = pipeline_of(spec);
  ScriptedHost host;
  const struct {
    const char* name;
    WorkflowPrompt prompt;
    std::vector<TokenId> eos;
    std::optional<TokenId> fallback;
    bool stop_on_eos;
    std::optional<std::vector<std::int64_t>> ids;  // request.eos as [rows, n], row-major
    std::vector<std::int64_t> ids_shape;
    std::vector<std::int64_t> lengths;
  } cases[] = {
      {"two rows, request ids", PromptTokenRows{{{1, 2}, {3, 4}}}, {5, 6}, 9, true, std::vector<std::int64_t>{5, 6, 5, 6},
       {2, 2}, {2, 2}},
      {"empty list takes the default id", PromptTokenIds{{1, 2}}, {}, 9, true, std::vector<std::int64_t>{9}, {1, 1}, {1}},
      {"default id over three rows", PromptTokenRows{{{1}, {2}, {3}}}, {}, 9, true, std::vector<std::int64_t>{9, 9, 9},
       {3, 1}, {1, 1, 1}},
      {"no ids at all", PromptTokenIds{{1}}, {}, std::nullopt, true, std::nullopt, {}, {0}},
      {"ids that do not stop", PromptTokenRows{{{1}, {2}}}, {5}, std::nullopt, false, std::vector<std::int64_t>{5, 5},
       {2, 1}, {0, 0}},
  };
  // Traces: ids {5, 6} over two prompt rows become [[5,6],[5,6]] with lengths {2, 2}. An empty
  // list with fallback 9 becomes [[9]], one row per prompt row. With no ids and no fallback the
  // optional "request.eos" is left unbound and the length is 0. With stop_on_eos false the ids are
  // still bound, but each row's length is 0.
  for (const auto& c : cases) {
    GenerateOptions options;
    options.eos_token_ids = c.eos;
    options.fallback_eos_token_id = c.fallback;
    options.stop_on_eos = c.stop_on_eos;
    auto pass = prepare_pass(*pipeline, new_pass_context(WorkflowRequest{c.prompt, options, std::nullopt}),
                             host.implemented_contracts());
    ASSERT_TRUE(pass) << c.name << ": " << text_of(pass.error());
    const auto* ids = pass->inputs.get("request.eos");
    ASSERT_EQ(ids != nullptr, c.ids.has_value()) << c.name;
    if (ids) {
      EXPECT_EQ(ok(ids->to_vec_i64()), *c.ids) << c.name;
      EXPECT_EQ(ids->shape(), c.ids_shape) << c.name;
      // The rank-1 form holds the list once, whatever the rows.
      EXPECT_EQ(ok(pass->inputs.get("request.eos_flat")->to_vec_i64()).size(), static_cast<std::size_t>(c.ids_shape[1]))
          << c.name;
    }
    const auto* lengths = pass->inputs.get("request.eos_len");
    ASSERT_NE(lengths, nullptr) << c.name;
    EXPECT_EQ(ok(lengths->to_vec_i64()), c.lengths) << c.name;
    EXPECT_EQ(lengths->shape(), (std::vector<std::int64_t>{static_cast<std::int64_t>(c.lengths.size())})) << c.name;
  }
  // Ranks the roles do not take.
  spec.inputs["request.eos_len"].contract = contract("int64", {std::string("b"), std::uint64_t{1}});
  auto lengths_rank = prepare_pass(*pipeline_of(spec),
                                   new_pass_context(WorkflowRequest{PromptTokenIds{{1}}, GenerateOptions{}, std::nullopt}),
                                   host.implemented_contracts());
  ASSERT_FALSE(lengths_rank);
  EXPECT_NE(text_of(lengths_rank.error()).find("EOS length workflow input must have rank 1, got 2"), std::string::npos)
      << text_of(lengths_rank.error());
  spec.inputs["request.eos_len"].contract = contract("int64", {std::string("b")});
  spec.inputs["request.eos"].contract = contract("int64", {});
  GenerateOptions with_ids;
  with_ids.eos_token_ids = {5};
  auto ids_rank = prepare_pass(*pipeline_of(spec), new_pass_context(WorkflowRequest{PromptTokenIds{{1}}, with_ids, std::nullopt}),
                               host.implemented_contracts());
  ASSERT_FALSE(ids_rank);
  EXPECT_NE(text_of(ids_rank.error()).find("EOS token-id workflow input must have rank 1 or 2, got 0"), std::string::npos)
      << text_of(ids_rank.error());
}

// The host starts with observed {3}. The emit observes token 7 and then the observation fails, so
// abort_staged runs with reason 0 and restores {3}. No version, state or in-flight session is left
// behind.
TEST(WorkflowTurn, ExecutionFailureRestoresTheHostAndKeepsTheVersion) {
  auto pipeline = pipeline_of(session_workflow());
  auto host = token_host(7);
  host.observed = {3};
  // The emit observes the token, then the observation fails: the turn aborts after the host saw it.
  host.fail_at = "observe_staged_output";
  auto r = execute_workflow_turn(*pipeline, prepared(*pipeline, "s", 0, host), &host);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "observe_staged_output failed");
  EXPECT_EQ(host.observed, std::vector<TokenId>{3});
  EXPECT_EQ(host.last_call(), "abort_staged(0)");
  EXPECT_FALSE((*pipeline->state.session_versions.read().value()).contains("s"));
  EXPECT_TRUE((*pipeline->state.stores.read().value()).state.empty());
  EXPECT_TRUE((*pipeline->state.sessions_in_flight.read().value()).empty());
}

// A failure while the host validates the commit aborts with reason 2 and stores no state.
TEST(WorkflowTurn, CommitFailureAbortsWithCommitReason) {
  auto pipeline = pipeline_of(session_workflow());
  auto host = token_host(7);
  host.fail_at = "validate_semantic_commit";
  auto r = execute_workflow_turn(*pipeline, prepared(*pipeline, "s", 0, host), &host);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "validate_semantic_commit failed");
  EXPECT_EQ(host.last_call(), "abort_staged(2)");
  EXPECT_TRUE((*pipeline->state.stores.read().value()).state.empty());
}

// Both passes bind version 0. The first commits, raising the version to 1 and storing the emitted
// 7 as memo. The second still holds version 0 and is refused as stale.
TEST(WorkflowTurn, StaleSecondTurnNamesBothVersions) {
  auto pipeline = pipeline_of(session_workflow());
  auto host = token_host(7);
  auto first = prepared(*pipeline, "s", 0, host);
  auto second = prepared(*pipeline, "s", 0, host);
  auto done = execute_workflow_turn(*pipeline, std::move(first), &host);
  ASSERT_TRUE(done) << text_of(done.error());
  EXPECT_EQ((*pipeline->state.session_versions.read().value()).at("s"), 1u);
  EXPECT_EQ(host.last_call(), "commit_staged");
  const auto key = std::pair<std::string, std::string>{"s", "memo"};
  ASSERT_TRUE((*pipeline->state.stores.read().value()).state.contains(key));
  EXPECT_EQ(ok((*pipeline->state.stores.write().value()).state.at(key)->to_vec_i64())[0], 7);
  auto stale = execute_workflow_turn(*pipeline, std::move(second), &host);
  ASSERT_FALSE(stale);
  EXPECT_EQ(text_of(stale.error()),
            "prepared workflow turn for session 's' is stale: it bound committed baseline version 0, but version 1 is "
            "current. Rebuild the execution plan after the earlier turn completes.");
}

// Sets head, sequence and lineage to the same number, with a one-element payload holding it.
OutputStreamState stream_state(std::uint64_t head) {
  OutputStreamState s;
  s.head = head;
  s.sequence = head;
  s.lineage = head;
  s.payload = i64({static_cast<std::int64_t>(head)}, {1});
  return s;
}

// "conversation" continues the session: each turn's prompt is the stored conversation followed by
// the new ids, and the conversation grows by the prompt and the emitted tokens.
TEST(WorkflowTurn, SessionConversationContinuesAndIsBounded) {
  // Each turn's prompt is the stored conversation followed by the new ids, and the turn then adds
  // one token, 7. Turn 1, {1,2}, leaves {1,2,7}. Turn 2, {3}, makes the host see {1,2,7,3} and
  // leaves five tokens. Turn 3 would add 3 prompt ids and 1 token, giving 9 against the bound of 8
  // from package.cap.
  auto spec = session_workflow();
  md::WorkflowStateCell conversation;
  conversation.contract = contract("int64", {std::uint64_t{1}, std::string("c")});
  conversation.scope = md::WorkflowStateScope::Session;
  conversation.initializer = "request.input_ids";
  conversation.recurrence = md::BoundedShape{1, "package.cap"};
  conversation.session = md::SessionLeaseContract{};
  conversation.session->continuation = md::PromptPrefix{"request.input_ids", "tokens"};
  spec.state["conversation"] = conversation;
  auto pipeline = pipeline_of(spec);
  auto host = token_host(7);
  std::vector<std::int64_t> seen;
  host.script = [&](HostedInvocation& call) -> std::expected<void, EngineError> {
    seen = ok(call.env->get("request.input_ids")->to_vec_i64());
    call.env->insert(call.outputs->at("token"), i64({7}, {1, 1}));
    return {};
  };
  auto turn = [&](std::vector<TokenId> prompt) {
    auto context = new_pass_context(WorkflowRequest{PromptTokenIds{std::move(prompt)}, GenerateOptions{}, std::nullopt});
    context.session = "s";
    auto pass = ok(prepare_pass(*pipeline, std::move(context), host.implemented_contracts()));
    return execute_workflow_turn(*pipeline, std::move(pass), &host);
  };
  ok(turn({1, 2}));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(session_conversation(*pipeline, "s").value(), (std::vector<std::int64_t>{1, 2, 7}));
  ok(turn({3}));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 7, 3}));
  EXPECT_EQ(session_conversation(*pipeline, "s").value(), (std::vector<std::int64_t>{1, 2, 7, 3, 7}));
  auto over = turn({4, 4, 4});
  ASSERT_FALSE(over);
  EXPECT_EQ(text_of(over.error()),
            "this turn would leave a conversation of 9 tokens and 'conversation' declares a bound of 8; reset or close the "
            "session to start a new one, or ask for fewer tokens");
  // The error carries a typed WorkflowSessionError cause that holds ConversationOverBound.
  ASSERT_NE(over.error().cause<WorkflowSessionError>(), nullptr);
  EXPECT_TRUE(std::holds_alternative<WorkflowSessionError::ConversationOverBound>(
      over.error().cause<WorkflowSessionError>()->value));
  // The refused turn aborts with reason 2, the conversation stays at 5 tokens, and the version
  // stays at 2.
  EXPECT_EQ(host.last_call(), "abort_staged(2)");
  EXPECT_EQ(session_conversation_length(*pipeline, "s").value(), 5u);
  EXPECT_EQ((*pipeline->state.session_versions.read().value()).at("s"), 2u);
}

// "cache" is session-scoped state that two components read through a state group's port aliases:
// "b" only reads it, "a" reads it and writes its next value. Both read bindings start from literal
// defaults; a continued session binds the committed value under each of them instead.
md::WorkflowSpecWire aliased_state_workflow(md::WorkflowStateClass state_class) {
  md::WorkflowSpecWire spec;
  for (const char* name : {"a.past", "b.past"}) {
    md::WorkflowInput past;
    past.contract = contract("int64", {std::uint64_t{1}});
    past.role = md::OpaqueRole{};
    past.source = md::LiteralSource{};
    past.default_value = md::ScalarValue(std::int64_t{0});
    spec.inputs[name] = past;
  }
  // "a" maps "past" to "present" with ReadWrite access, while "b" only reads "past". Both "past"
  // inputs default to the literal 0, and "b" runs before "a".
  auto a = onnx_component("test.step", {{"present", contract("int64", {std::uint64_t{1}})}});
  a.ports.inputs["past"] = contract("int64", {std::uint64_t{1}});
  auto b = onnx_component("test.step", {{"seen", contract("int64", {std::uint64_t{1}})}});
  b.ports.inputs["past"] = contract("int64", {std::uint64_t{1}});
  spec.components["a"] = a;
  spec.components["b"] = b;
  md::WorkflowStateCell cache;
  cache.contract = contract("int64", {std::uint64_t{1}});
  cache.scope = md::WorkflowStateScope::Session;
  cache.initializer = "a.past";
  cache.service_group = "kv";
  cache.state_class = state_class;
  spec.state["cache"] = cache;
  spec.serving.emplace();
  auto& group = spec.serving->state_service.groups["kv"];
  group.ports["a"]["cache"] = md::StatePortAlias{"past", std::string("present"), md::StatePortAccess::ReadWrite, {}, {}};
  group.ports["b"]["cache"] = md::StatePortAlias{"past", std::nullopt, md::StatePortAccess::ReadOnly, {}, {}};
  spec.steps.push_back(md::InvokeStep{"b", {{"past", "b.past"}}, {{"seen", "b.seen"}}});
  spec.steps.push_back(md::InvokeStep{"a", {{"past", "a.past"}}, {{"present", "a.present"}}});
  return spec;
}

// Semantic state arrives in the store through the commit; advisory state is written after it.
// Either way the next turn of the session reads it.
TEST(WorkflowTurn, ComponentPortStateIsBoundUnderEveryReaderBinding) {
  for (const auto state_class : {md::WorkflowStateClass::Semantic, md::WorkflowStateClass::Advisory}) {
    const bool semantic = state_class == md::WorkflowStateClass::Semantic;
    SCOPED_TRACE(semantic ? "semantic" : "advisory");
    auto pipeline = pipeline_of(aliased_state_workflow(state_class));
    // The cell's seeding is ReaderBindings: a continued session binds the committed value under
    // each reader's binding.
    ASSERT_EQ(session_seeding_plan(pipeline->plan.lowered),
              (std::map<std::string, SessionSeeding>{{"cache", SessionSeeding::ReaderBindings}}));
    ScriptedHost host;
    std::map<std::string, std::int64_t> seen;  // component -> the "past" it read
    // "a" writes past + 10, so each committed turn of a session raises "cache" by 10.
    host.script = [&](HostedInvocation& call) -> std::expected<void, EngineError> {
      const auto past = ok(call.env->get(call.inputs->at("past"))->to_vec_i64()).at(0);
      seen[std::string(call.component)] = past;
      // "a" advances the state; "b" only reports it.
      const auto port = call.component == "a" ? "present" : "seen";
      call.env->insert(call.outputs->at(port), i64({call.component == "a" ? past + 10 : past}, {1}));
      return {};
    };
    auto turn = [&](std::optional<std::string> session) {
      auto context = new_pass_context(WorkflowRequest{PromptTokenIds{{1}}, GenerateOptions{}, std::nullopt});
      context.session = std::move(session);
      auto pass = ok(prepare_pass(*pipeline, std::move(context), host.implemented_contracts()));
      return execute_workflow_turn(*pipeline, std::move(pass), &host);
    };
    struct Step {
      std::optional<std::string> session;
      std::int64_t read;    // what both readers saw
      std::int64_t stored;  // the session's committed "cache" afterwards (0: none)
    };
    const Step steps[] = {
        {"s", 0, 10},           // nothing committed yet: the literal defaults
        {"s", 10, 20},          // the committed value, under both bindings
        {std::nullopt, 0, 20},  // no session: nothing is bound and nothing stored
        {"t", 0, 10},           // another session starts from the defaults
        {"s", 20, 30},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.session.value_or("(none)") + " reading " + std::to_string(step.read));
      seen.clear();
      auto r = turn(step.session);
      ASSERT_TRUE(r) << text_of(r.error());
      EXPECT_EQ(seen, (std::map<std::string, std::int64_t>{{"a", step.read}, {"b", step.read}}));
      // With no session the lookup falls back to "s", which confirms that "s"'s stored value is
      // untouched.
      const auto stored = (*pipeline->state.stores.write().value()).state.find({step.session.value_or("s"), "cache"});
      ASSERT_NE(stored, (*pipeline->state.stores.read().value()).state.end());
      EXPECT_EQ(ok(stored->second->to_vec_i64()), std::vector<std::int64_t>{step.stored});
    }
    // Only semantic state raises session versions: three committed turns for "s" and one for "t".
    // Advisory state leaves the version table empty.
    if (semantic) {
      EXPECT_EQ((*pipeline->state.session_versions.read().value()).at("s"), 3u);
      EXPECT_EQ((*pipeline->state.session_versions.read().value()).at("t"), 1u);
    } else {
      EXPECT_TRUE((*pipeline->state.session_versions.read().value()).empty());
    }
    // The synthetic name of a loop-carried cell is never used for a port-read cell.
    auto r = turn("s");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->env.contains("__session_state.cache"));
  }
}

// Advisory state is checked with the rest of the commit preparation: a failure aborts the turn
// and nothing of it, advisory or semantic, reaches the stores.
TEST(WorkflowTurn, AdvisoryStateFailuresAbortBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::function<void(md::WorkflowSpecWire&)> edit;
    std::string error;
  };
  // This case copies "memo" into an advisory "conversation" that owns a prompt continuation.
  // prepare_pass accepts it, and the turn then fails during commit preparation.
  const Case cases[] = {
      {"continuation", [](md::WorkflowSpecWire& spec) {
         auto& cell = spec.state["conversation"];
         cell = spec.state.at("memo");
         cell.state_class = md::WorkflowStateClass::Advisory;
         cell.session = md::SessionLeaseContract{};
         cell.session->continuation = md::PromptPrefix{"request.input_ids", "tokens"};
       },
       "advisory session state 'conversation' cannot own prompt continuation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = session_workflow();
    c.edit(spec);
    auto pipeline = pipeline_of(spec);
    auto host = token_host(7);
    auto context = new_pass_context(WorkflowRequest{PromptTokenIds{{1}}, GenerateOptions{}, std::nullopt});
    context.session = "s";
    auto pass = prepare_pass(*pipeline, std::move(context), host.implemented_contracts());
    ASSERT_TRUE(pass) << text_of(pass.error());
    auto r = execute_workflow_turn(*pipeline, std::move(*pass), &host);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.error);
    // The failure aborts with reason 2, and no state or version is written.
    EXPECT_EQ(host.last_call(), "abort_staged(2)");
    EXPECT_TRUE((*pipeline->state.stores.read().value()).state.empty());
    EXPECT_FALSE((*pipeline->state.session_versions.read().value()).contains("s"));
  }
}

TEST(TurnTransactionCommit, InjectedFaultsLeaveStoresUnchangedAndAbortable) {
  struct Case {
    const char* name;
    CommitFaults faults;
    std::string error;
  };
  // The clone predicate fails on index 1. Each reservation predicate fails for a single store, and
  // every fault surfaces as an out-of-memory error.
  const Case cases[] = {
      {"clone fails at entry 1", {[](std::size_t k) { return k == 1; }, nullptr},
       "failed to snapshot a semantic state participant: out of memory"},
      {"state reservation", {nullptr, [](CommitFaults::Store s) { return s == CommitFaults::Store::State; }},
       "failed to reserve the atomic turn state write set: out of memory"},
      {"effect reservation", {nullptr, [](CommitFaults::Store s) { return s == CommitFaults::Store::Effect; }},
       "failed to reserve the atomic turn effect write set: out of memory"},
      {"output reservation", {nullptr, [](CommitFaults::Store s) { return s == CommitFaults::Store::Output; }},
       "failed to reserve the atomic turn output write set: out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stores hold s/a = 1, effect s/e = 4 and an output stream at head 1. The turn admits
    // these as its baseline, then stages a = 2, a new b = 3, the effect cursors and a published
    // stream at head 2.
    DurableStores stores;
    stores.state.emplace(std::pair<std::string, std::string>{"s", "a"}, i64({1}, {1}));
    stores.effects.emplace(std::pair<std::string, std::string>{"s", "e"}, 4);
    stores.outputs.emplace(std::tuple<std::string, std::string, std::string>{"s", "out", ""}, stream_state(1));
    TurnTransaction turn("s", TurnBaselineId{3}, TurnTransactionId{3}, md::WorkflowPublicationMode::CommitOnly);
    ok(turn.admit_semantic_state("a", &*stores.state.begin()->second));
    turn.admit_effect_cursor("e", 4);
    ok(turn.admit_output_stream({"out", ""}, stores.outputs.begin()->second));
    ok(turn.stage_semantic_state("a", i64({2}, {1})));
    ok(turn.stage_semantic_state("b", i64({3}, {1})));
    ok(turn.stage_effect_cursors());
    std::map<StreamKey, OutputStreamState> published;
    published.emplace(StreamKey{"out", ""}, stream_state(2));
    ok(turn.stage_output_publication_state(std::move(published)));

    // Each fault makes the commit fail while the turn stays Open and every store keeps its
    // baseline value.
    auto r = turn.commit_durable_state(stores, &c.faults);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.error);
    EXPECT_EQ(turn.status(), TurnStatus::Open);
    EXPECT_EQ(stores.state.size(), 1u);
    EXPECT_EQ(ok(stores.state.begin()->second->to_vec_i64())[0], 1);
    EXPECT_EQ(stores.effects.begin()->second, 4u);
    EXPECT_EQ(stores.outputs.begin()->second.head, 1u);

    // After the failed commit the turn can still abort, which returns the stream at its admitted
    // head 1. A second abort is refused.
    auto aborted = ok(turn.abort_to_baseline(AbortReason::CommitFailure));
    const auto& a = std::get<TurnAbortToBaseline>(aborted);
    ASSERT_EQ(a.streams.size(), 1u);
    EXPECT_EQ(a.streams[0].head, 1u);
    auto again = turn.abort_to_baseline(AbortReason::CommitFailure);
    ASSERT_FALSE(again);
    EXPECT_EQ(text_of(again.error()),
              "turn transaction TurnTransactionId(3) is already aborted; cannot abort to the admitted baseline. Admit a "
              "new turn before staging or resolving more work");
  }
  // Without faults the same commit applies every write set; an absent value removes its key.
  DurableStores stores;
  stores.state.emplace(std::pair<std::string, std::string>{"s", "gone"}, i64({1}, {1}));
  // No fault predicates are passed. Staging no value for "gone" erases it, "kept" is inserted, and
  // the maximum uint64 cursor is written unchanged.
  TurnTransaction turn("s", TurnBaselineId{1}, TurnTransactionId{1}, md::WorkflowPublicationMode::CommitOnly);
  turn.admit_effect_cursor("e", std::numeric_limits<std::uint64_t>::max());
  ok(turn.stage_semantic_state("gone", std::nullopt));
  ok(turn.stage_semantic_state("kept", i64({9}, {1})));
  ok(turn.stage_effect_cursors());
  ok(turn.commit_durable_state(stores));
  EXPECT_FALSE(stores.state.contains({"s", "gone"}));
  EXPECT_EQ(ok(stores.state.at({"s", "kept"})->to_vec_i64())[0], 9);
  EXPECT_EQ(stores.effects.at({"s", "e"}), std::numeric_limits<std::uint64_t>::max());
  // A committed turn refuses a second commit.
  auto twice = turn.commit_durable_state(stores);
  ASSERT_FALSE(twice);
  EXPECT_NE(text_of(twice.error()).find("is already committed; cannot commit durable state"), std::string::npos);
}

TEST(TurnTransactionAbort, JournalChecksComeBeforeAnyChange) {
  // A journal admitted for transaction 3 cannot abort turn 4, and the turn stays Open.
  TurnTransaction turn(std::nullopt, TurnBaselineId{4}, TurnTransactionId{4}, md::WorkflowPublicationMode::CommitOnly);
  OutputPublicationJournal foreign(TurnTransactionId{3}, md::WorkflowPublicationMode::CommitOnly, {});
  auto mismatch = abort_turn_to_baseline(&foreign, turn, AbortReason::ExecutionFailure);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(text_of(mismatch.error()),
            "output publication journal for transaction TurnTransactionId(3) cannot abort turn TurnTransactionId(4); "
            "pass the transaction that admitted this journal");
  EXPECT_EQ(turn.status(), TurnStatus::Open);

  // "tokens" is published without being admitted, so the abort resets its stream to head 0. The
  // already aborted journal refuses a second abort.
  OutputPublicationJournal journal(TurnTransactionId{4}, md::WorkflowPublicationMode::CommitOnly, {});
  ok(journal.publish("tokens", "", i64({1}, {1})));
  auto outcome = ok(abort_turn_to_baseline(&journal, turn, AbortReason::ExecutionFailure));
  ASSERT_EQ(outcome.streams.size(), 1u);  // a stream never admitted goes back to zero
  EXPECT_EQ(outcome.streams[0].head, 0u);
  auto twice = abort_turn_to_baseline(&journal, turn, AbortReason::ExecutionFailure);
  ASSERT_FALSE(twice);
  EXPECT_EQ(text_of(twice.error()),
            "output publication journal for transaction TurnTransactionId(4) is already aborted; cannot abort to the "
            "admitted output baseline. Admit a new turn before publishing or resolving more output");
}

TEST(WorkflowValues, IntegerNarrowingIsRangeChecked) {
  // 2147483647 is the largest int32 and passes. 2147483648 is one past it and is refused, with the
  // error naming the value.
  const std::vector<std::int64_t> fits{1, -2, 2147483647};
  EXPECT_EQ(ok(narrow_to_int32("ids", fits)), (std::vector<std::int32_t>{1, -2, 2147483647}));
  const std::vector<std::int64_t> wide{1, 2147483648LL};
  auto r = narrow_to_int32("ids", wide);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "workflow value 'ids' holds 2147483648, which does not fit int32");
}

// ---- The authored decoder workflow -----------------------------------------------------------------

md::WorkflowSpecWire authored_decoder() {
  // The decoder spec is built from an ABI naming the token input and the logits output; a failure
  // throws so the calling test errors out.
  md::DecoderAbi abi;
  abi.token_input = "input_ids";
  abi.logits_output = "logits";
  auto spec = md::author_decoder_workflow(abi, "model.onnx", md::DecoderAuthoringContext{});
  if (!spec) throw std::runtime_error(spec.error().text());
  return std::move(*spec);
}

TEST(WorkflowDriver, AuthoredDecoderRunsOnAScriptedHost) {
  auto pipeline = pipeline_of(authored_decoder());
  ScriptedHost host;
  host.contracts = {std::string(kAutoregressiveDecode), std::string(kTokenPolicy)};
  int policy_calls = 0;
  // Only token-policy calls write outputs. Call n writes token 10 + n, and the third call marks
  // the row done and inactive, so the tokens are 11, 12 and 13, well under max_new_tokens 8.
  host.script = [&](HostedInvocation& call) -> std::expected<void, EngineError> {
    if (call.contract != kTokenPolicy) return {};
    ++policy_calls;
    const bool done = policy_calls == 3;
    for (const auto& [port, value] : *call.outputs) {
      if (port == "token") call.env->insert(value, i64({10 + policy_calls}, {1, 1}));
      if (port == "active") call.env->insert(value, boolean({static_cast<std::uint8_t>(!done)}, {1}));
      if (port == "done") call.env->insert(value, boolean({static_cast<std::uint8_t>(done)}, {1}));
      if (port == "accepted_len") call.env->insert(value, i64({1}, {1}));
    }
    return {};
  };
  GenerateOptions options;
  options.max_new_tokens = 8;
  auto context = new_pass_context(WorkflowRequest{PromptTokenIds{{1, 2, 3}}, options, std::nullopt});
  auto result = run_generation_workflow(*pipeline, options, nullptr, std::move(context), &host, nullptr, nullptr, std::nullopt);
  ASSERT_TRUE(result) << text_of(result.error());
  EXPECT_EQ(result->token_ids, (std::vector<TokenId>{11, 12, 13}));
  // Finishing through "done" reports EosToken. The host observed the same three tokens, and the
  // loop ran three iterations.
  EXPECT_EQ(result->finish_reason, FinishReason{FinishReason::Kind::EosToken});
  EXPECT_EQ(host.observed, (std::vector<TokenId>{11, 12, 13}));
  EXPECT_EQ((*pipeline->state.pass_statistics.read().value()).last_loop_iterations, 3u);
}


// ---- Commit preparation: emitted outputs and the generation's token stream -------------------------

// "step" writes "answer" before a loop whose bound is 0, so the loop's Emit into "answer" never runs
// and the value reaches the commit by the invocation alone.
md::WorkflowSpecWire unemitted_answer(md::TensorContract answer, std::string written) {
  // The loop bound is the literal 0, so the Emit never runs. "step" writes its int64 [1, 2] output
  // under `written`.
  md::WorkflowSpecWire spec;
  md::WorkflowInput zero;
  zero.contract = contract("int64", {});
  zero.role = md::OpaqueRole{};
  zero.source = md::LiteralSource{};
  zero.default_value = md::ScalarValue(std::int64_t{0});
  spec.inputs["package.zero"] = zero;
  // `go` starts as a copy of `zero` and is then changed to a bool with default true.
  md::WorkflowInput go = zero;
  go.contract = contract("bool", {});
  go.default_value = md::ScalarValue(true);
  spec.inputs["package.go"] = go;
  spec.components["step"] = onnx_component("test.step", {{"a", contract("int64", {std::uint64_t{1}, std::uint64_t{2}})}});
  spec.outputs["answer"].contract = std::move(answer);
  spec.steps.push_back(md::InvokeStep{"step", {}, {{"a", written}}});
  md::LoopStep loop;
  md::EmitStep emit;
  emit.value = written;
  emit.output = "answer";
  loop.steps.push_back(emit);
  loop.continue_when = "package.go";
  loop.max_iterations = "package.zero";
  spec.steps.push_back(std::move(loop));
  return spec;
}

TEST(WorkflowCommit, EmittedNamesAreDeclaredOutputsThatKeepTheirContract) {
  using Dims = std::vector<md::TensorDimension>;
  struct Case {
    const char* name;
    md::TensorContract answer;
    std::string written = "answer";
    bool undeclare = false;  // the output is dropped after setup, as only a broken plan could leave it
    std::string error;       // empty: the turn commits
  };
  // Symbols r and c bind to 1 and 2 from the value. With "elsewhere" written, "answer" never gets
  // a value, so its float32 contract is never checked. Symbol n would bind to 1 on axis 0 and 2 on
  // axis 1, which conflicts. Erasing the output after setup leaves an emit of an undeclared name.
  const Case cases[] = {
      {"fixed extents", contract("int64", Dims{std::uint64_t{1}, std::uint64_t{2}}), "answer", false, ""},
      {"symbols bound by this value", contract("int64", Dims{std::string("r"), std::string("c")}), "answer", false, ""},
      {"emitted name without a value", contract("float32", {}), "elsewhere", false, ""},
      {"dtype", contract("float32", Dims{std::uint64_t{1}, std::uint64_t{2}}), "answer", false,
       "workflow value 'answer' has dtype Int64, expected float32"},
      {"one symbol on two axes", contract("int64", Dims{std::string("n"), std::string("n")}), "answer", false,
       "workflow value 'answer' axis 1 binds symbol 'n' to 2, but it was already 1"},
      {"undeclared", contract("int64", Dims{std::uint64_t{1}, std::uint64_t{2}}), "answer", true,
       "workflow emitted undeclared output 'answer'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipeline = pipeline_of(unemitted_answer(c.answer, c.written));
    if (c.undeclare) pipeline->spec.outputs.erase("answer");
    ScriptedHost host;
    host.script = [](HostedInvocation& call) -> std::expected<void, EngineError> {
      call.env->insert(call.outputs->at("a"), i64({4, 5}, {1, 2}));
      return {};
    };
    auto context = new_pass_context(WorkflowRequest{PromptTokenIds{{1}}, GenerateOptions{}, std::nullopt});
    auto pass = prepare_pass(*pipeline, std::move(context), host.implemented_contracts());
    ASSERT_TRUE(pass) << text_of(pass.error());
    auto r = execute_workflow_turn(*pipeline, std::move(*pass), &host);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << text_of(r.error());
      EXPECT_EQ(host.last_call(), "commit_staged");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.error);
    // Refused before the host is asked to validate the commit.
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "validate_semantic_commit"), 0);
    EXPECT_EQ(host.last_call(), "abort_staged(2)");
  }
}

// Without a session nothing is staged for the session's cells and the commit writes no store,
// though the pass emitted and carried semantic state.
TEST(WorkflowCommit, ATurnWithoutASessionLeavesTheStoresAlone) {
  // With no session, the turn still commits and returns the emitted token 7 in its env, but no
  // store or version changes.
  auto pipeline = pipeline_of(session_workflow());
  auto host = token_host(7);
  auto r = execute_workflow_turn(*pipeline, prepared(*pipeline, std::nullopt, std::nullopt, host), &host);
  ASSERT_TRUE(r) << text_of(r.error());
  EXPECT_EQ(host.last_call(), "commit_staged");
  EXPECT_EQ(ok(r->env.get("tokens")->to_vec_i64()), std::vector<std::int64_t>{7});
  const auto stores = pipeline->state.stores.read();
  ASSERT_TRUE(stores);
  EXPECT_TRUE((*stores)->state.empty());
  EXPECT_TRUE((*stores)->effects.empty());
  EXPECT_TRUE((*stores)->outputs.empty());
  EXPECT_TRUE((*pipeline->state.session_versions.read().value()).empty());
}

// A continuation cell's declared rank decides the staged shape; any other rank fails the commit
// before anything of the cell is stored.
TEST(WorkflowCommit, ContinuationRankDecidesTheStoredShape) {
  const struct {
    std::vector<md::TensorDimension> shape;
    std::vector<std::int64_t> stored;  // empty: refused
    std::string error;
  } cases[] = {
      {{std::string("c")}, {3}, ""},
      {{std::uint64_t{1}, std::string("c")}, {1, 3}, ""},
      {{std::uint64_t{1}, std::uint64_t{1}, std::string("c")}, {}, "session continuation state 'conversation' must have rank 1 or 2, got 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape.size());
    auto spec = session_workflow();
    md::WorkflowStateCell conversation;
    conversation.contract = contract("int64", c.shape);
    conversation.scope = md::WorkflowStateScope::Session;
    conversation.initializer = "request.input_ids";
    conversation.recurrence = md::BoundedShape{c.shape.size() - 1, "package.cap"};
    conversation.session = md::SessionLeaseContract{};
    conversation.session->continuation = md::PromptPrefix{"request.input_ids", "tokens"};
    spec.state["conversation"] = conversation;
    auto pipeline = pipeline_of(spec);
    auto host = token_host(7);
    auto r = execute_workflow_turn(*pipeline, prepared(*pipeline, "s", std::nullopt, host), &host);
    const auto key = std::pair<std::string, std::string>{"s", "conversation"};
    if (c.error.empty()) {
      ASSERT_TRUE(r) << text_of(r.error());
      const auto& state = (*pipeline->state.stores.read().value()).state;
      ASSERT_TRUE(state.contains(key));
      EXPECT_EQ(state.at(key)->shape(), c.stored);
      EXPECT_EQ(ok(state.at(key)->to_vec_i64()), (std::vector<std::int64_t>{1, 2, 7}));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.error);
    EXPECT_EQ(host.last_call(), "abort_staged(2)");
    EXPECT_TRUE((*pipeline->state.stores.read().value()).state.empty());
  }
}

// The generation's token stream is collected before the commit: a pass without a usable one aborts
// with the commit-failure reason instead of committing.
TEST(WorkflowCommit, AGenerationWithoutItsTokenStreamAborts) {
  const struct {
    const char* name;
    std::uint64_t max_new_tokens;
    bool keep_role;
    std::string error;
  } cases[] = {
      {"no token output", 8, false, "generation requires one package output with role: tokens"},
      {"nothing emitted", 0, true, "the workflow did not emit tokens output 'tokens'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipeline = pipeline_of(authored_decoder());
    if (!c.keep_role) pipeline->spec.outputs.at("tokens").role = md::WorkflowOutputRole::Tensor;
    ScriptedHost host;
    host.contracts = {std::string(kAutoregressiveDecode), std::string(kTokenPolicy)};
    host.script = [&](HostedInvocation& call) -> std::expected<void, EngineError> {
      if (call.contract != kTokenPolicy) return {};
      for (const auto& [port, value] : *call.outputs) {
        if (port == "token") call.env->insert(value, i64({11}, {1, 1}));
        if (port == "active") call.env->insert(value, boolean({0}, {1}));
        if (port == "done") call.env->insert(value, boolean({1}, {1}));
        if (port == "accepted_len") call.env->insert(value, i64({1}, {1}));
      }
      return {};
    };
    GenerateOptions options;
    options.max_new_tokens = c.max_new_tokens;
    auto context = new_pass_context(WorkflowRequest{PromptTokenIds{{1, 2}}, options, std::nullopt});
    auto result = run_generation_workflow(*pipeline, options, nullptr, std::move(context), &host, nullptr, nullptr, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(text_of(result.error()), c.error);
    EXPECT_EQ(host.last_call(), "abort_staged(2)");
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "commit_staged"), 0);
  }
}

}  // namespace
}  // namespace vantro::engine::workflow
