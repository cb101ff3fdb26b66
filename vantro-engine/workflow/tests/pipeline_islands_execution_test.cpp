// Island execution over a three-component chain and its fused model (tests/fixtures/island_models.py):
// stable bindings, change detection, fallbacks and the bound on kept bindings.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core_fakes.hpp"
#include "pipeline/islands/fusion.hpp"
#include "pipeline/islands/island_execution.hpp"
#include "pipeline/workflow/pipeline.hpp"
#include "pipeline/workflow/turn.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

namespace vantro::engine::islands {
namespace {

using core::test::ok;
using ort::OrtTensor;
using workflow::ValueEnv;
using D = TransferDirection;

// Width of every chain tensor: bias and scale are [8], while x and the output are [batch, 8].
constexpr std::int64_t kDim = 8;

std::filesystem::path chain_dir() { return std::filesystem::path(VANTRO_FIXTURES_DIR) / "island_chain"; }

ort::SessionConfig cpu_config() { return ort::default_session_config(runtime_config::RuntimeConfig{}); }

std::shared_ptr<ort::OrtEnvironment> environment() { return ok(ort::OrtEnvironment::acquire("island-tests")); }

// Opens one fixture model from the chain directory, e.g. "mix" opens island_chain/mix.onnx.
ort::Session open(const std::string& part) {
  return ok(ort::Session::create(environment(), (chain_dir() / (part + ".onnx")).string(), cpu_config()));
}

// A session whose binding runs and graph runs can be made to fail.
class ScriptedSession : public OrtIslandSession {
 public:
  using OrtIslandSession::OrtIslandSession;
  // Switches a test flips between runs. They fail the plain binding run, fail the graph-id run, or
  // report graph capture as enabled; graph_ids records every id requested.
  bool fail_binding = false;
  bool fail_graph = false;
  bool capture = false;
  std::vector<std::int32_t> graph_ids;
  ort::Status run_with_binding(ort::IoBinding& binding) override {
    if (fail_binding) return std::unexpected(ort::OrtError::invalid_argument("scripted binding failure"));
    return OrtIslandSession::run_with_binding(binding);
  }
  // Records the id before failing, so failed attempts are listed too, then runs the plain binding;
  // capture and replay are thus ordinary runs of the CPU session.
  ort::Status run_with_graph_id(ort::IoBinding& binding, std::int32_t graph_id) override {
    graph_ids.push_back(graph_id);
    if (fail_graph) return std::unexpected(ort::OrtError::invalid_argument("scripted replay failure"));
    return OrtIslandSession::run_with_binding(binding);
  }
  // Succeeds without doing anything, so the capture path can run with no CUDA device.
  ort::Status synchronize_cuda() override { return {}; }
  bool graph_capture_enabled() const override { return capture; }
};

// Wires the fused model's inputs to the workflow names fill_env provides and its output to head.y.
// The pass-invariant set is derived from those inputs, and graph ids start at
// first_graph_id(index).
IslandRuntime make_island(std::shared_ptr<IslandSession> session, std::uint64_t index = 0) {
  IslandRuntime island;
  island.index = index;
  island.session = std::move(session);
  island.component_names = {"embed", "mix", "head"};
  island.inputs = {{"in_bias", "request.bias"}, {"in_scale", "package.scale"}, {"in_x", "state.x"}};
  island.outputs = {{"out_y", "head.y"}};
  island.pass_invariant_inputs = collect_pass_invariant_inputs(island.inputs);
  island.next_graph_id = first_graph_id(index);
  island.capture_blocker = "island is not placed on CUDA";
  return island;
}

std::shared_ptr<ScriptedSession> fused_session() { return std::make_shared<ScriptedSession>(open("fused")); }

// Deterministic, non-constant data in which the i % 13 and i % 3 terms vary neighbouring elements,
// e.g. series(3, 0, 0.05) gives 0, -0.25, -0.5.
std::vector<float> series(std::size_t n, float start, float step) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i % 13) - 0.3f * static_cast<float>(i % 3);
  return v;
}

OrtTensor tensor(std::vector<float> data, std::vector<std::int64_t> shape) {
  return ok(OrtTensor::from_vec_f32(std::move(data), std::move(shape)));
}

// The pass values: bias and scale are request/package values, x changes each step.
void fill_env(ValueEnv& env, std::int64_t batch, float seed) {
  env.insert("request.bias", tensor(series(kDim, -0.2f, 0.05f), {kDim}));
  env.insert("package.scale", tensor(series(kDim, 0.5f, 0.1f), {kDim}));
  env.insert("state.x", tensor(series(static_cast<std::size_t>(batch * kDim), seed, 0.07f), {batch, kDim}));
}

// The chain run component by component.
std::vector<float> unfused(const ValueEnv& env) {
  static auto embed = open("embed");
  static auto mix = open("mix");
  static auto head = open("head");
  using In = std::vector<std::pair<std::string, const OrtTensor*>>;
  auto a = ok(embed.run(In{{"X", env.get("state.x")}, {"scale", env.get("package.scale")}}));
  auto b = ok(mix.run(In{{"X", &a[0]}}));
  auto c = ok(head.run(In{{"X", &b[0]}, {"bias", env.get("request.bias")}}));
  return ok(c[0].to_vec_f32());
}

std::vector<float> island_output(const ValueEnv& env) { return ok(env.get("head.y")->to_vec_f32()); }

// Turns a fusion error into an exception, so a test stops with the fusion message instead of going
// on without a value.
template <class T>
T fusion_result(std::expected<T, IslandFusionError> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// Payload size in bytes, e.g. a [2, 8] float tensor is 16 × 4 = 64.
std::uint64_t bytes_of(const ValueEnv& env, std::string_view name) {
  const auto* t = env.get(name);
  return t->element_count() * ort::element_size(t->element_type());
}

// The three distinct addresses play source, stable buffer and last source. Together the cases say
// that a new pass refreshes an input unless its source already is the stable buffer. Within a pass
// a plain input is copied, while shared and pass-invariant inputs are kept until their address or
// generation changes. An invariant input with generation 0 counts as unknown and is refreshed.
TEST(IslandRefresh, DecisionTable) {
  const int a = 0, b = 0, c = 0;
  const void* A = &a;
  const void* B = &b;
  const void* C = &c;
  struct Case {
    const char* name;
    RefreshFacts facts;
    bool refresh;
  };
  // epoch_changed, shared, pass_invariant, source, stable, last_source, generation, last_generation
  const Case cases[] = {
      {"new pass copies a plain input", {true, false, false, A, B, A, 5, 5}, true},
      {"new pass copies a shared input", {true, true, false, A, B, A, 5, 5}, true},
      {"new pass skips a shared input bound as its own buffer", {true, true, false, B, B, B, 5, 5}, false},
      {"new pass skips a value bound as its own buffer", {true, false, false, B, B, B, 5, 5}, false},
      {"same pass copies a plain input", {false, false, false, A, B, A, 5, 5}, true},
      {"same pass keeps a shared input written in place", {false, true, false, A, B, A, 5, 5}, false},
      {"same pass refreshes a replaced shared value at the same address", {false, true, false, A, B, A, 6, 5}, true},
      {"same pass refreshes a shared value at a new address", {false, true, false, C, B, A, 5, 5}, true},
      {"same pass keeps an unchanged invariant input", {false, false, true, A, B, A, 5, 5}, false},
      {"invariant input at a reused address with a new generation", {false, false, true, A, B, A, 6, 5}, true},
      {"invariant input at a new address", {false, false, true, C, B, A, 5, 5}, true},
      {"invariant input without a known generation", {false, false, true, A, B, A, 0, 0}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(input_needs_refresh(c.facts), c.refresh) << c.name;
}

// Epochs advance at steps 0, 2 and 4, and bindings are kept per shape. Batches 1, 1, 2, 3, 2, 1
// miss at steps 0, 2 and 3, which are the eager runs, and hit at steps 1, 4 and 5, leaving three
// bindings.
TEST(IslandExecution, FusedRunsEqualComponentRunsOverChangingShapes) {
  auto island = make_island(fused_session());
  const std::int64_t batches[] = {1, 1, 2, 3, 2, 1};
  std::uint64_t epoch = 0;
  for (std::size_t step = 0; step < std::size(batches); ++step) {
    if (step % 2 == 0) island.epoch = ++epoch;
    ValueEnv env;
    fill_env(env, batches[step], 0.1f * static_cast<float>(step));
    ok(run_execution_island(island, env, nullptr));
    const auto expected = unfused(env);
    const auto got = island_output(env);
    ASSERT_EQ(got.size(), expected.size()) << "step " << step;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], expected[i]) << "step " << step << " at " << i;
  }
  EXPECT_EQ(island.stable_bindings.size(), 3u);  // batch 1, 2 and 3
  EXPECT_EQ(island.statistics.invocations, 6u);
  EXPECT_EQ(island.statistics.stable_binding_hits, 3u);
  EXPECT_EQ(island.statistics.eager_runs, 3u);
  EXPECT_FALSE(island.capture_abandoned);
}

TEST(IslandExecution, HitPathCopiesOnlyChangedInputs) {
  auto island = make_island(fused_session());
  island.epoch = 1;
  ValueEnv env;
  fill_env(env, 2, 0.0f);
  // At batch 2, x and the output are 16 floats = 64 bytes each and bias and scale are 8 floats =
  // 32 bytes. The miss therefore copies and holds 64 + 32 + 32 + 64 = 192 bytes.
  const auto x = bytes_of(env, "state.x");
  const auto bias = bytes_of(env, "request.bias");
  const auto scale = bytes_of(env, "package.scale");
  const auto out = x;  // [2, 8] float, like x

  ok(run_execution_island(island, env, nullptr));  // miss: stable copies of inputs, output buffers
  auto& s = island.statistics;
  EXPECT_EQ(s.bytes(D::HostToHost), x + bias + scale + out);
  EXPECT_EQ(s.stable_buffer_bytes, x + bias + scale + out);

  struct Step {
    const char* what;
    std::function<void(ValueEnv&)> change;
    bool new_pass;
    std::uint64_t copied;  // input bytes refreshed; the retained output adds `out`
  };
  // A hit that refreshes only x copies 64 + 64 = 128 bytes with the output. A replaced bias adds
  // 32, and a new pass refreshes all three inputs, 64 + 32 + 32 + 64 = 192.
  const Step steps[] = {
      {"same pass, unchanged values: only the step input", [](ValueEnv&) {}, false, x},
      {"same pass, new step input", [](ValueEnv& e) { e.insert("state.x", tensor(series(16, 0.9f, 0.01f), {2, kDim})); },
       false, x},
      {"same pass, replaced request value", [](ValueEnv& e) { e.insert("request.bias", tensor(series(kDim, 0.3f, 0.02f), {kDim})); },
       false, x + bias},
      {"new pass: every input", [](ValueEnv&) {}, true, x + bias + scale},
      {"same pass again: only the step input", [](ValueEnv&) {}, false, x},
  };
  for (const auto& step : steps) {
    step.change(env);
    if (step.new_pass) island.epoch += 1;
    const auto before = s.bytes(D::HostToHost);
    const auto hits = s.stable_binding_hits;
    ok(run_execution_island(island, env, nullptr));
    // Every hit also copies the retained output, so out comes on top of the refreshed inputs. Each
    // step must be one more hit and no new eager run.
    EXPECT_EQ(s.bytes(D::HostToHost) - before, step.copied + out) << step.what;
    EXPECT_EQ(s.stable_binding_hits, hits + 1) << step.what;
    EXPECT_EQ(island_output(env), unfused(env)) << step.what;
  }
  EXPECT_EQ(s.eager_runs, 1u);
}

TEST(IslandExecution, ValueRewrittenInPlaceAtTheSameAddressIsRefreshed) {
  // A pass-invariant value whose memory is reused for new contents keeps its address; only its
  // generation tells the island that the stable copy is stale.
  auto island = make_island(fused_session());
  island.epoch = 1;
  ValueEnv env;
  fill_env(env, 1, 0.0f);
  // The first run misses and the second hits, so the run after the rewrite takes the hit path,
  // where only the generation can show the copy is stale.
  ok(run_execution_island(island, env, nullptr));
  ok(run_execution_island(island, env, nullptr));
  auto scale = std::move(*env.take("package.scale"));
  const void* address = ok(scale.data_ptr());
  std::vector<float> doubled = series(kDim, 1.5f, 0.2f);
  ok(scale.write_raw_bytes_at(0, std::span(reinterpret_cast<const std::uint8_t*>(doubled.data()), doubled.size() * 4)));
  env.insert("package.scale", std::move(scale));
  // Guards the premise: had the buffer moved, the refresh would come from the address check
  // instead.
  ASSERT_EQ(ok(env.get("package.scale")->data_ptr()), address);
  ok(run_execution_island(island, env, nullptr));
  EXPECT_EQ(island_output(env), unfused(env));
}

TEST(IslandExecution, BindingFailureGivesTheEagerResultAndAbandonsCapture) {
  auto session = fused_session();
  auto island = make_island(session);
  // Capture is enabled three ways: the island is eligible, its blocker is cleared, and the
  // scripted session reports capture.
  island.capture_eligible = true;
  island.capture_blocker.reset();
  session->capture = true;
  island.epoch = 1;
  ValueEnv env;
  fill_env(env, 2, 0.0f);
  ok(run_execution_island(island, env, nullptr));  // miss
  ok(run_execution_island(island, env, nullptr));  // first captured run
  EXPECT_EQ(island.statistics.graph_captures, 1u);
  ok(run_execution_island(island, env, nullptr));
  EXPECT_EQ(island.statistics.graph_replays, 1u);
  // Capture and replay both used island 0's first graph id.
  EXPECT_EQ(session->graph_ids, (std::vector<std::int32_t>{0, 0}));

  // With replay and the plain binding both failing, the run must fall back to an eager run and
  // still match the components. It abandons capture, records why, and keeps the binding.
  session->fail_graph = true;
  session->fail_binding = true;
  env.insert("state.x", tensor(series(16, 0.4f, 0.03f), {2, kDim}));
  const auto eager_before = island.statistics.eager_runs;
  ok(run_execution_island(island, env, nullptr));
  EXPECT_EQ(island_output(env), unfused(env));
  EXPECT_TRUE(island.capture_abandoned);
  ASSERT_TRUE(island.capture_blocker);
  EXPECT_EQ(*island.capture_blocker, "stable island binding failed; executing eagerly: Invalid argument: scripted binding failure");
  EXPECT_EQ(island.statistics.eager_runs, eager_before + 1);
  EXPECT_EQ(island.stable_bindings.size(), 1u);

  // The binding stays and is used again, on the plain road only.
  session->fail_graph = false;
  session->fail_binding = false;
  env.insert("state.x", tensor(series(16, -0.4f, 0.05f), {2, kDim}));
  // Neither the graph-id list nor the eager count may grow: the kept binding now runs directly,
  // with no capture and no fallback.
  const auto graph_runs = session->graph_ids.size();
  ok(run_execution_island(island, env, nullptr));
  EXPECT_EQ(island_output(env), unfused(env));
  EXPECT_EQ(session->graph_ids.size(), graph_runs);
  EXPECT_EQ(island.statistics.eager_runs, eager_before + 1);
}

TEST(IslandExecution, ReplayFailureContinuesWithTheStableBinding) {
  auto session = fused_session();
  // Island 3's ids start at 3000. Batch 1 and batch 2 each get a binding, and the third run, a hit
  // on batch 2, is the first to use a graph id.
  auto island = make_island(session, 3);
  island.capture_eligible = true;
  session->capture = true;
  ValueEnv env;
  fill_env(env, 1, 0.0f);
  ok(run_execution_island(island, env, nullptr));
  fill_env(env, 2, 0.0f);
  ok(run_execution_island(island, env, nullptr));
  // A failed replay does not fall back to an eager run: the stable binding still produces the
  // output, and only capture is abandoned.
  session->fail_graph = true;
  ok(run_execution_island(island, env, nullptr));
  EXPECT_EQ(island_output(env), unfused(env));
  EXPECT_EQ(session->graph_ids, (std::vector<std::int32_t>{3001}));  // second binding of island 3
  EXPECT_TRUE(island.capture_abandoned);
  EXPECT_EQ(*island.capture_blocker,
            "island graph capture/replay failed; continuing with stable binding: Invalid argument: scripted replay failure");
  EXPECT_EQ(island.statistics.eager_runs, 2u);  // the two misses only
  EXPECT_EQ(island.statistics.graph_captures, 1u);
}

TEST(IslandExecution, KeptBindingsAreBoundedWhenTheShapeGrowsEveryStep) {
  auto island = make_island(fused_session());
  // With room for three bindings, ten ever-larger batches miss every time, giving seven evictions.
  island.stable_binding_limit = 3;
  for (std::int64_t batch = 1; batch <= 10; ++batch) {
    ValueEnv env;
    fill_env(env, batch, 0.0f);
    ok(run_execution_island(island, env, nullptr));
    EXPECT_EQ(island_output(env), unfused(env)) << batch;
  }
  EXPECT_EQ(island.stable_bindings.size(), 3u);
  EXPECT_EQ(island.statistics.stable_binding_evictions, 7u);
  // Evicted bindings give back their accounted bytes, so the counter equals what the remaining
  // bindings hold.
  std::uint64_t held = 0;
  for (const auto& [key, binding] : island.stable_bindings) held += binding.buffer_bytes;
  EXPECT_EQ(island.statistics.stable_buffer_bytes, held);
  // The newest signatures are the ones kept: batch 10 hits.
  ValueEnv env;
  fill_env(env, 10, 0.5f);
  ok(run_execution_island(island, env, nullptr));
  EXPECT_EQ(island.statistics.stable_binding_hits, 1u);
}

TEST(IslandExecution, Refusals) {
  struct Case {
    const char* name;
    std::function<void(IslandRuntime&, ValueEnv&, workflow::ComponentOverrides&)> setup;
    std::string message;
  };
  // Each case breaks one precondition of a fresh island and expects the exact refusal. The breaks
  // are an overridden member, an input value missing from the environment, an output the island
  // does not declare, and a device allocator without a CUDA device.
  const Case cases[] = {
      {"overridden component", [](IslandRuntime&, ValueEnv&, workflow::ComponentOverrides& o) { o.emplace("mix", "alt"); },
       "execution island 0 contains an application-overridden component; the caller must execute its unfused fallback"},
      {"missing value", [](IslandRuntime&, ValueEnv& e, workflow::ComponentOverrides&) { e.erase("package.scale"); },
       "execution island 0 input 'in_scale' references unavailable workflow value 'package.scale'"},
      {"undeclared output", [](IslandRuntime& i, ValueEnv&, workflow::ComponentOverrides&) { i.outputs.clear(); },
       "execution island 0 produced undeclared boundary output 'out_y'"},
      {"device allocator without a CUDA device",
       [](IslandRuntime& i, ValueEnv&, workflow::ComponentOverrides&) { i.device_allocator = ok(ort::Allocator::default_cpu()); },
       "execution island 0 is capture eligible but has no CUDA device"},
  };
  for (const auto& c : cases) {
    auto island = make_island(fused_session());
    ValueEnv env;
    fill_env(env, 1, 0.0f);
    workflow::ComponentOverrides overrides;
    c.setup(island, env, overrides);
    auto r = run_execution_island(island, env, &overrides);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().plain(), c.message) << c.name;
  }
}

// The fused model is supplied once as bytes in memory and once as a file path, and both must give
// the component result. Materializing the output on the host must give equal values in a separate
// buffer.
TEST(IslandExecution, SessionsOpenFromBytesOrCacheFileAndHostValuesMaterialize) {
  std::ifstream in(chain_dir() / "fused.onnx", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string model = bytes.str();
  const FusedModelSource sources[] = {{std::string_view(model)}, {chain_dir() / "fused.onnx"}};
  for (const auto& source : sources) {
    auto session = ok(create_island_session(environment(), 4, source, cpu_config()));
    auto island = make_island(std::make_shared<OrtIslandSession>(session), 4);
    ValueEnv env;
    fill_env(env, 2, 0.2f);
    ok(run_execution_island(island, env, nullptr));
    EXPECT_EQ(island_output(env), unfused(env));
    auto copy = ok(materialize_island_value_on_host(island, *env.get("head.y")));
    EXPECT_EQ(ok(copy.to_vec_f32()), island_output(env));
    EXPECT_NE(ok(copy.data_ptr()), ok(env.get("head.y")->data_ptr()));
  }
}

// The step executor runs an island step through the island, and through its unfused steps when
// the request overrides one of its components.
TEST(IslandExecution, StepExecutorRunsTheIslandOrItsUnfusedSteps) {
  namespace md = metadata;
  md::WorkflowSpecWire spec;
  for (const char* name : {"embed", "mix", "head"}) {
    md::WorkflowComponent c;
    c.implementation = md::OnnxImplementation{fmt::format("island_chain/{}.onnx", name)};
    spec.components[name] = c;
  }
  // An override replaces a component through the semantic ports of a shared contract.
  const md::ComponentContract mix_contract{"example.mix", "1", md::EquivalenceClass::Semantic, {{"x", "X"}, {"y", "Y"}}, {}};
  spec.components["mix"].contract = mix_contract;
  md::WorkflowComponent alt;
  alt.implementation = md::OnnxImplementation{"island_chain/mix.onnx"};
  alt.contract = mix_contract;
  spec.components["mix_alt"] = alt;
  spec.steps.push_back(md::InvokeStep{"embed", {{"X", "state.x"}, {"scale", "package.scale"}}, {{"Y", "embed.y"}}});
  spec.steps.push_back(md::InvokeStep{"mix", {{"X", "embed.y"}}, {{"Y", "mix.y"}}});
  spec.steps.push_back(md::InvokeStep{"head", {{"X", "mix.y"}, {"bias", "request.bias"}}, {{"Y", "head.y"}}});
  auto pipeline = ok(workflow::setup_workflow_pipeline(std::move(spec)));
  ok(workflow::load_component_sessions(*pipeline, VANTRO_FIXTURES_DIR, cpu_config()));

  // The island keeps the original plan root as its unfused fallback and that subtree is indexed.
  // Only then is the plan root replaced by a sequence holding just the island node.
  auto island = std::make_unique<IslandRuntime>(make_island(fused_session()));
  island->unfused = pipeline->plan.root;
  pipeline->islands.items.push_back(std::move(island));
  workflow::index_workflow_node(*pipeline, *pipeline->islands.items[0]->unfused);
  pipeline->plan.root = md::WorkflowNode(md::SequenceNode{{md::WorkflowNode(md::ExecutionIslandNode{0})}});
  const auto& fused = *pipeline->islands.items[0];

  struct Case {
    const char* name;
    workflow::ComponentOverrides overrides;
    const char* counted;
    std::uint64_t island_runs;
  };
  // fused is the same island in both cases, so its invocation count staying at 1 in the second
  // case shows the island did not run; the record counts component:mix instead.
  const Case cases[] = {
      {"no override runs the island", {}, "island:0", 1},
      {"an overridden member runs the unfused steps", {{"mix", "mix_alt"}}, "component:mix", 1},
  };
  for (const auto& c : cases) {
    ValueEnv env;
    fill_env(env, 2, 0.3f);
    workflow::SymbolBindings symbols;
    workflow::ExemptSymbols exempt;
    workflow::InstanceCounters counters;
    workflow::CarryBindings carries;
    workflow::PassRecord record;
    workflow::PassTables tables{&env, &symbols, &exempt, 1, &counters, &carries, &c.overrides, nullptr, &record,
                                nullptr, nullptr};
    ok(workflow::execute_workflow_step(*pipeline, pipeline->plan.root, tables));
    EXPECT_EQ(island_output(env), unfused(env)) << c.name;
    EXPECT_EQ(record.executions.count(c.counted), 1u) << c.name;
    EXPECT_EQ(fused.statistics.invocations, c.island_runs) << c.name;
  }
}

// After each turn every island's epoch equals the turn number, 1 to 3, even with an empty workflow
// and islands that never run.
TEST(IslandExecution, EveryTurnStampsItsPassSerialIntoEveryIsland) {
  metadata::WorkflowSpecWire spec;
  auto pipeline = ok(workflow::setup_workflow_pipeline(std::move(spec)));
  for (int i = 0; i < 2; ++i) pipeline->islands.items.push_back(std::make_unique<IslandRuntime>());
  for (std::uint64_t turn = 1; turn <= 3; ++turn) {
    ok(workflow::execute_workflow_turn(*pipeline, workflow::PreparedPass{}, nullptr));
    for (const auto& island : pipeline->islands.items) EXPECT_EQ(island->epoch, turn);
  }
}

// The head can be swapped for a fixture variant while the wiring stays the same.
std::vector<IslandInvocation> chain_invocations(const std::string& head = "head") {
  return {{"embed", {{"X", "state.x"}, {"scale", "package.scale"}}, {{"Y", "embed.y"}}},
          {"mix", {{"X", "embed.y"}}, {{"Y", "mix.y"}}},
          {head, {{"X", "mix.y"}, {"bias", "request.bias"}}, {{"Y", "head.y"}}}};
}

ComponentModelPaths chain_models() {
  ComponentModelPaths models;
  for (const char* part : {"embed", "mix", "head", "head18", "head_ai_onnx"}) {
    models.emplace(part, chain_dir() / (std::string(part) + ".onnx"));
  }
  return models;
}

// The chain fused by the fusion step runs as one island and equals the components run one by one.
TEST(IslandExecution, FusedChainEqualsComponentByComponentExecution) {
  const auto invocations = chain_invocations();
  // Fuses the chain as island 2 with head.y as the only value read outside. The island then takes
  // its input and output lists from the fusion result instead of building them by hand.
  auto fused = fusion_result(fuse_island_components(2, invocations, chain_models(), {"head.y"}));
  auto session = ok(create_island_session(environment(), 2, {std::string_view(fused.model_bytes)}, cpu_config()));
  IslandRuntime island;
  island.index = 2;
  island.session = std::make_shared<OrtIslandSession>(session);
  island.component_names = {"embed", "mix", "head"};
  island.inputs = fused.fused_inputs;
  island.outputs = fused.fused_outputs;
  island.pass_invariant_inputs = collect_pass_invariant_inputs(island.inputs);
  island.next_graph_id = first_graph_id(2);
  ASSERT_EQ(island.inputs.size(), 3u);
  ASSERT_EQ(island.pass_invariant_inputs.size(), 2u);
  ASSERT_EQ(island.outputs.size(), 1u);
  // Epoch is step / 2 + 1, so steps 0–1, 2–3 and 4 are passes 1, 2 and 3. Batches 1, 1, 4, 4, 1
  // hit at steps 1, 3 and 4.
  const std::int64_t batches[] = {1, 1, 4, 4, 1};
  for (std::size_t step = 0; step < std::size(batches); ++step) {
    island.epoch = step / 2 + 1;
    ValueEnv env;
    fill_env(env, batches[step], 0.2f * static_cast<float>(step) - 0.4f);
    ok(run_execution_island(island, env, nullptr));
    EXPECT_FALSE(env.contains("embed.y")) << "values wired inside the island are not published";
    const auto expected = unfused(env);
    const auto got = island_output(env);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], expected[i]) << "step " << step;
  }
  EXPECT_EQ(island.statistics.stable_binding_hits, 3u);
}

TEST(IslandExecution, FusionRefusesOpsetClashesAndIslandsWithoutExportedOutputs) {
  struct Case {
    const char* name;
    std::string head;
    ExportedValues exported;
    std::string message;  // empty: fuses
  };
  // head18 imports the default domain at 18 while the island already uses 17, and an empty export
  // set leaves no output worth fusing. head_ai_onnx names its domain "ai.onnx" and must fuse as
  // the default domain.
  const Case cases[] = {
      {"default opset at two versions", "head18", {"head.y"},
       "component 'head18' imports opset domain '' at version 18, but the island already uses version 17; convert "
       "artifacts to one opset before fusion"},
      {"no member output read outside", "head", {},
       "execution island has no externally used outputs"},
      {"\"ai.onnx\" is the default domain", "head_ai_onnx", {"head.y"}, ""},
  };
  for (const auto& c : cases) {
    const auto invocations = chain_invocations(c.head);
    auto r = fuse_island_components(0, invocations, chain_models(), c.exported);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

// The first id is the island index × 1000, clamped to the largest int32. 2147483 × 1000 =
// 2147483000 still fits, while 2147484 × 1000 = 2147484000 exceeds 2147483647 and is clamped, as
// is 2^40.
TEST(IslandExecution, GraphIdsStartAtTheIslandNumberTimesAThousand) {
  EXPECT_EQ(first_graph_id(0), 0);
  EXPECT_EQ(first_graph_id(3), 3000);
  EXPECT_EQ(first_graph_id(2147483), 2147483000);
  EXPECT_EQ(first_graph_id(2147484), 2147483647);
  EXPECT_EQ(first_graph_id(std::uint64_t{1} << 40), 2147483647);
}

}  // namespace
}  // namespace vantro::engine::islands
