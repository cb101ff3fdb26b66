// Island materialisation: exported values, shared KV pairs, model source, session retry and the
// graph-capture verdict.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <limits>

#include "core_fakes.hpp"
#include "pipeline/islands/materialize.hpp"

namespace vantro::engine::islands {
namespace {

namespace fs = std::filesystem;
namespace md = metadata;
using core::test::ok;

// Exercises island materialisation against fake engine callbacks. Fakes::context wires up fuse,
// create_session and device_allocator lambdas that record what they receive and return canned
// results. Each test adjusts the fake's fields, calls materialize_execution_island and compares
// the returned record with what the fakes saw. run_of_two, fused_of_two and kCounts agree with
// each other, and the export, verdict, record and shared-KV checks all depend on that agreement.
// The last two tests use real ONNX Runtime: one opens a session from in-memory bytes, and one
// plans two single-node component models into one island and runs the fused session.
ort::Session no_session() { return ort::Session(std::shared_ptr<const ort::SessionInner>{}); }

// A run of two members: c0 reads request.x and past, writes present and mid; c1 reads mid and
// writes out.
std::vector<IslandInvocation> run_of_two() {
  // c1 reads "requestx", which lacks the "request." prefix, so it is a member input but not
  // pass-invariant; c0.mid is the only value handed from one member to the other.
  return {IslandInvocation{"c0", {{"x", "request.x"}, {"past", "state.past"}}, {{"present", "state.present"}, {"mid", "c0.mid"}}},
          IslandInvocation{"c1", {{"mid", "c0.mid"}, {"t", "requestx"}}, {{"out", "c1.out"}}}};
}

FusedIslandModel fused_of_two() {
  FusedIslandModel f;
  f.model_bytes = "fused";
  // Only state.present and c1.out are fused outputs, matching the set the export rule picks under
  // kCounts; c0.mid stays inside the fused model.
  f.fused_inputs = {{"in__0_request_x", "request.x"}, {"in__1_state_past", "state.past"}, {"in__2_requestx", "requestx"}};
  f.fused_outputs = {{"island3_c0_present", "state.present"}, {"island3_c1_out", "c1.out"}};
  // node_count and initializer_bytes are copied into the record unchanged, as RecordFields checks.
  f.node_count = 5;
  f.initializer_bytes = 640;
  return f;
}

// Every lambda captures this, so a Fakes object must outlive each context it returns; the recorded
// vectors grow once per call, which is how the tests count session attempts.
struct Fakes {
  FusedIslandModel fused = fused_of_two();
  std::vector<bool> session_capture_switches;
  std::vector<std::string> session_sources;
  // refuse_capture fails only attempts made with graph capture on, so a retry without capture
  // succeeds; refuse_always fails every attempt.
  bool refuse_capture = false;
  bool refuse_always = false;
  // When false, the allocator callback succeeds with a null pointer rather than returning an
  // error.
  bool allocator = false;
  int allocator_target = 0;  // an allocator the record only holds, never uses
  std::vector<ExportedValues> exported;

  IslandEngineContext context(bool capture_switch) {
    IslandEngineContext c;
    c.session_config.graph_capture = capture_switch;
    c.fuse = [this](std::uint64_t, std::span<const IslandInvocation>, const ComponentModelPaths&,
                    const ExportedValues& e) -> std::expected<FusedIslandModel, EngineError> {
      // Records the exported set and returns a copy of fused, so edits made to fused after
      // context() still take effect.
      exported.push_back(e);
      return fused;
    };
    c.create_session = [this](std::uint64_t, const IslandModelSource& source,
                              const ort::SessionConfig& config) -> std::expected<ort::Session, EngineError> {
      session_capture_switches.push_back(config.graph_capture);
      // A path source is recorded by its file name, an in-memory source by its bytes, which for
      // fused_of_two is the string "fused".
      if (const auto* p = std::get_if<fs::path>(&source)) {
        session_sources.push_back(p->filename().string());
      } else {
        session_sources.push_back(std::string(std::get<std::string_view>(source)));
      }
      if (refuse_always || (refuse_capture && config.graph_capture)) {
        return std::unexpected(EngineError::message("capture refused"));
      }
      return no_session();
    };
    c.device_allocator = [this](const ort::Session&) -> std::expected<std::shared_ptr<ort::Allocator>, EngineError> {
      if (!allocator) return nullptr;
      // The aliasing constructor with an empty owner yields a non-null pointer that owns nothing,
      // so allocator_target is never freed when the record drops it.
      return std::shared_ptr<ort::Allocator>(std::shared_ptr<void>(), reinterpret_cast<ort::Allocator*>(&allocator_target));
    };
    return c;
  }
};

// Readers of each value across the whole workflow, island members included; c1.spare is absent, so
// it has no readers.
const ConsumerCounts kCounts = {{"request.x", 2}, {"state.past", 1}, {"c0.mid", 1}, {"requestx", 1},
                                {"state.present", 1}, {"c1.out", 2}};

TEST(IslandMaterialize, ExportsOnlyValuesReadOutside) {
  // c0.mid is read only by c1; state.present and c1.out are read after the island; unread values
  // are not exported.
  auto run = run_of_two();
  run[1].outputs["spare"] = "c1.spare";
  // A value is exported when its count exceeds its reads by members: c0.mid counts 1 and c1 reads
  // it once, leaving no outside reader; state.present and c1.out have no reads inside; c1.spare
  // has no count at all.
  EXPECT_EQ(island_exported_values(run, kCounts), (ExportedValues{"c1.out", "state.present"}));
  auto counts = kCounts;
  // Raising c0.mid to 2 leaves one reader outside the island, so c0.mid joins the exported set.
  counts["c0.mid"] = 2;
  EXPECT_EQ(island_exported_values(run, counts), (ExportedValues{"c0.mid", "c1.out", "state.present"}));
}

// One verdict scenario: the expected blocker text, or nullopt when the island should be
// capture-eligible.
struct VerdictCase {
  const char* name;
  std::string placement;
  bool capture_switch;
  std::vector<std::string> fusion_blockers;
  bool allocator;
  bool refuse_capture;
  std::optional<std::string> blocker;
};

TEST(IslandMaterialize, CaptureVerdict) {
  const std::vector<VerdictCase> cases = {
      {"cpu", "cpu", true, {}, false, false, "island is not placed on CUDA"},
      {"fusion blockers", "cuda:0", true, {"c0 uses implicit ONNX RNG op RandomNormal; use explicit counter RNG tensor state", "c1 contains host/data-dependent allocation or control op If"}, true, false,
       "c0 uses implicit ONNX RNG op RandomNormal; use explicit counter RNG tensor state; c1 contains host/data-dependent allocation or control op If"},
      {"switch off", "cuda:0", false, {}, true, false, "CUDA graph capture is disabled by session options"},
      {"no allocator", "cuda:1", true, {}, false, false, "CUDA execution-island device allocator is unavailable"},
      {"eligible", "cuda:0", true, {}, true, false, std::nullopt},
      {"runtime refused capture", "cuda:0", true, {}, true, true,
       "ORT rejected CUDA graph capture for this island; using stable binding: capture refused"},
  };
  // Each case sets up one reason, except cpu, which also lacks an allocator; only the placement
  // reason is reported there. Fusion blockers are joined with "; ", and a runtime refusal appends
  // the session error's text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    fakes.fused.capture_blockers = c.fusion_blockers;
    fakes.allocator = c.allocator;
    fakes.refuse_capture = c.refuse_capture;
    const auto context = fakes.context(c.capture_switch);
    // The first empty argument gives a spec without serving state, so no KV pairs are built;
    // {"c1.out"} is the shared-view set copied into the record.
    auto record = ok(materialize_execution_island(3, c.placement, run_of_two(), {}, {}, context, kCounts, {"c1.out"}));
    EXPECT_EQ(record.capture_blocker, c.blocker);
    EXPECT_EQ(record.capture_eligible, !c.blocker);
    // Even after a runtime refusal the island is not marked abandoned; only the blocker records
    // what happened.
    EXPECT_FALSE(record.capture_abandoned);
    // An allocator is kept only off the CPU; when present it is the fake's non-owning pointer.
    EXPECT_EQ(record.device_allocator != nullptr, c.allocator && c.placement != "cpu");
    // A capture refusal costs exactly one extra session attempt, and that retry has graph capture
    // switched off.
    EXPECT_EQ(fakes.session_capture_switches.size(), c.refuse_capture ? 2u : 1u);
    if (c.refuse_capture) {
      EXPECT_FALSE(fakes.session_capture_switches.back());
    }
  }
}

TEST(IslandMaterialize, RecordFields) {
  Fakes fakes;
  const auto context = fakes.context(false);
  auto record = ok(materialize_execution_island(3, "cpu", run_of_two(), {}, {}, context, kCounts, {"c1.out"}));
  EXPECT_EQ(record.index, 3u);
  // record.session wraps the created session and is set even though the fake's ort::Session has no
  // inner object.
  EXPECT_NE(record.session, nullptr);
  EXPECT_EQ(record.component_names, (std::vector<std::string>{"c0", "c1"}));
  ASSERT_TRUE(record.unfused);
  // unfused keeps the run as a SequenceNode of the original invokes, with member order and port
  // maps intact.
  const auto& unfused = std::get<md::SequenceNode>(*record.unfused);
  ASSERT_EQ(unfused.nodes.size(), 2u);
  EXPECT_EQ(std::get<md::InvokeNode>(unfused.nodes[1]).component, "c1");
  EXPECT_EQ(std::get<md::InvokeNode>(unfused.nodes[1]).outputs, (md::StringMap{{"out", "c1.out"}}));
  // Fused input and output maps pass through from the fused model unchanged.
  EXPECT_EQ(record.inputs, fakes.fused.fused_inputs);
  EXPECT_EQ(record.outputs, fakes.fused.fused_outputs);
  // "request." values are pass-invariant; "requestx" is not.
  EXPECT_EQ(record.pass_invariant_inputs, (std::unordered_set<std::string>{"in__0_request_x"}));
  EXPECT_EQ(record.shared_view_values, (std::unordered_set<std::string>{"c1.out"}));
  EXPECT_EQ(record.placement, "cpu");
  // Index 3 gives the first graph id 3 * 1000 = 3000; see GraphIds.
  EXPECT_EQ(record.next_graph_id, 3000);
  EXPECT_EQ(record.node_count, 5u);
  EXPECT_EQ(record.initializer_bytes, 640u);
  // There are no linked external initializers, so no bytes count as file-backed.
  EXPECT_EQ(record.linked_initializer_bytes, 0u);
  EXPECT_TRUE(record.shared_kv_pairs.empty());
  // In-memory model bytes; the exported values went to fusion.
  EXPECT_EQ(fakes.session_sources, (std::vector<std::string>{"fused"}));
  EXPECT_EQ(fakes.exported, (std::vector<ExportedValues>{{"c1.out", "state.present"}}));
}

TEST(IslandMaterialize, GraphIds) {
  // first_graph_id is index * 1000 clamped to 2147483647. 2147483 * 1000 = 2147483000 still fits,
  // while 2147484 * 1000 = 2147484000 does not. The largest index must clamp too, rather than wrap
  // in 64-bit arithmetic.
  const std::vector<std::pair<std::uint64_t, std::int32_t>> cases = {
      {0, 0}, {3, 3000}, {2147483, 2147483000}, {2147484, 2147483647}, {std::uint64_t{1} << 31, 2147483647},
      {std::numeric_limits<std::uint64_t>::max(), 2147483647}};
  for (const auto& [index, id] : cases) EXPECT_EQ(first_graph_id(index), id) << index;
}

TEST(IslandMaterialize, SessionRefusals) {
  Fakes fakes;
  // Every session attempt fails, whether or not capture is requested.
  fakes.refuse_always = true;
  for (bool capture_switch : {false, true}) {
    SCOPED_TRACE(capture_switch);
    auto refused = materialize_execution_island(0, "cuda:0", run_of_two(), {}, {}, fakes.context(capture_switch), kCounts, {});
    ASSERT_FALSE(refused);
    // The creation error comes back as is, without the capture-refusal wording used when a retry
    // without capture succeeds.
    EXPECT_EQ(refused.error().to_string(), "capture refused");
  }
}

// Builds a "kv" state group giving c0 three ports: k pairs input_port with present read-write, ro
// pairs past with present read-only, and unbound names a cache input that c0 never binds.
md::WorkflowSpecWire aliased_spec(md::StateAliasing aliasing, std::string input_port) {
  md::StateGroupContract group;
  group.aliasing = aliasing;
  group.ports["c0"]["k"] = md::StatePortAlias{std::move(input_port), "present", md::StatePortAccess::ReadWrite, {}, {}};
  group.ports["c0"]["ro"] = md::StatePortAlias{"past", "present", md::StatePortAccess::ReadOnly, {}, {}};
  group.ports["c0"]["unbound"] = md::StatePortAlias{"cache", "present", md::StatePortAccess::ReadWrite, {}, {}};
  md::WorkflowSpecWire spec;
  spec.serving = md::ServingServiceContract{};
  spec.serving->state_service.groups["kv"] = group;
  return spec;
}

TEST(IslandMaterialize, SharedKvPairs) {
  struct Case {
    const char* name;
    md::StateAliasing aliasing;
    std::function<void(FusedIslandModel&)> change;
    std::optional<std::unordered_map<std::string, std::string>> pairs;  // none: refused
    const char* message;
  };
  // Only port k, read-write with both past and present bound by c0, yields a pair; ro is read-only
  // and unbound has no binding. Forbidden yields no pairs, while Permitted and Required give the
  // same map.
  const std::vector<Case> cases = {
      {"forbidden", md::StateAliasing::Forbidden, [](auto&) {}, std::unordered_map<std::string, std::string>{}, ""},
      {"permitted", md::StateAliasing::Permitted, [](auto&) {},
       std::unordered_map<std::string, std::string>{{"in__1_state_past", "island3_c0_present"}}, ""},
      {"required", md::StateAliasing::Required, [](auto&) {},
       std::unordered_map<std::string, std::string>{{"in__1_state_past", "island3_c0_present"}}, ""},
      {"input not fused", md::StateAliasing::Permitted, [](FusedIslandModel& f) { f.fused_inputs.erase("in__1_state_past"); },
       std::nullopt, "execution island 3 cannot bind shared KV input 'c0.past'"},
      {"output not fused", md::StateAliasing::Permitted, [](FusedIslandModel& f) { f.fused_outputs.erase("island3_c0_present"); },
       std::nullopt, "execution island 3 cannot bind shared KV output 'c0.present'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    // Edits go to fused before the context is built, and the fuse lambda returns the edited copy.
    c.change(fakes.fused);
    const auto spec = aliased_spec(c.aliasing, "past");
    auto record = materialize_execution_island(3, "cpu", run_of_two(), spec, {}, fakes.context(false), kCounts, {});
    if (c.pairs) {
      EXPECT_EQ(ok(std::move(record)).shared_kv_pairs, *c.pairs);
    } else {
      ASSERT_FALSE(record);
      // When the fused model lacks c0's past input or present output, the error names the member
      // port as component.port.
      EXPECT_EQ(record.error().to_string(), c.message);
    }
  }
}

TEST(IslandMaterialize, FileBackedInitializers) {
  // The process id keeps concurrently running test processes from sharing one directory.
  const auto dir = fs::temp_directory_path() / fmt::format("vantro-island-linked-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto weights = dir / "weights.bin";
  // An 8-byte weights file; each linked initializer records 8 bytes, so the two sum to 16.
  std::ofstream(weights) << "12345678";
  // Only CUDA placement with capture on accepts file-backed data; CPU, even with the switch on,
  // and CUDA with the switch off are refused.
  for (const auto& [placement, capture_switch, refused] :
       std::vector<std::tuple<std::string, bool, bool>>{{"cpu", true, true}, {"cuda:0", false, true}, {"cuda:0", true, false}}) {
    SCOPED_TRACE(fmt::format("{} {}", placement, capture_switch));
    Fakes fakes;
    // A present allocator rules out the missing-allocator reason for the refusals.
    fakes.allocator = true;
    fakes.fused.linked_external_initializers = {LinkedExternalInitializer{"island3_c0_external_0", weights, 8},
                                                LinkedExternalInitializer{"island3_c1_external_2", weights, 8}};
    auto context = fakes.context(capture_switch);
    context.cache.root_setting = (dir / "cache").string();
    auto record = materialize_execution_island(3, placement, run_of_two(), {}, {}, context, kCounts, {});
    if (refused) {
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error().to_string(), "file-backed external-data fusion requires ORT-managed CUDA graph capture");
      // The refusal happens before any session attempt and before the cache directory under
      // root_setting is created.
      EXPECT_TRUE(fakes.session_sources.empty());
      EXPECT_FALSE(fs::exists(dir / "cache"));
    } else {
      EXPECT_EQ(ok(std::move(record)).linked_initializer_bytes, 16u);
      // With linked data, the session is opened from a path whose file name is model.onnx rather
      // than from in-memory bytes.
      EXPECT_EQ(fakes.session_sources, (std::vector<std::string>{"model.onnx"}));
    }
  }
  fs::remove_all(dir);
}

TEST(IslandMaterialize, InitializerSum) {
  IslandList islands;
  EXPECT_EQ(ok(sum_island_initializer_bytes(islands)), 0u);
  for (std::uint64_t bytes : {std::uint64_t{5}, std::uint64_t{7}}) {
    islands.items.push_back(std::make_unique<IslandRuntime>());
    islands.items.back()->initializer_bytes = bytes;
  }
  EXPECT_EQ(ok(sum_island_initializer_bytes(islands)), 12u);
  // 5 plus the largest 64-bit value cannot be represented, so the sum returns an error instead of
  // wrapping.
  islands.items.back()->initializer_bytes = std::numeric_limits<std::uint64_t>::max();
  auto overflow = sum_island_initializer_bytes(islands);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().to_string(), "workflow execution-island initializer size overflow");
}

// The model bytes reach ONNX Runtime without a file of their own.
TEST(IslandMaterialize, OpensInMemoryModels) {
  // Reads a real fixture model into a string, so the session below is built from bytes alone.
  const auto model = fs::path(VANTRO_FIXTURES_DIR) / "tiny-nokv" / "model.onnx";
  ASSERT_TRUE(fs::exists(model)) << model;
  std::ifstream in(model, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto session = ok(open_island_session(0, std::string_view(bytes), ort::default_session_config(runtime_config::RuntimeConfig{})));
  EXPECT_FALSE(session.input_names().empty());
  // Bytes that are not a model make session creation return an error.
  auto refused = open_island_session(0, std::string_view("not a model"), ort::default_session_config(runtime_config::RuntimeConfig{}));
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace vantro::engine::islands

// ---- Planning over real component models ----------------------------------------------------------

#include "onnx.proto3.pb.h"
#include "pipeline/islands/planning.hpp"

namespace vantro::engine::islands {
namespace {

// One-node model `op` from input `in` to output `out`, both float [1, 4].
void write_component(const fs::path& path, const char* op, const char* in, const char* out) {
  onnx::ModelProto model;
  // IR version 8 with the default-domain opset 17, which includes both Neg and Abs.
  model.set_ir_version(8);
  auto* opset = model.add_opset_import();
  opset->set_domain("");
  opset->set_version(17);
  auto* graph = model.mutable_graph();
  graph->set_name("component");
  auto* node = graph->add_node();
  node->set_op_type(op);
  node->add_input(in);
  node->add_output(out);
  // The graph input and graph output get the same float [1, 4] tensor type, which the session
  // later reports as the component's ports.
  for (auto [list, name] : {std::pair{graph->mutable_input(), in}, std::pair{graph->mutable_output(), out}}) {
    auto* value = list->Add();
    value->set_name(name);
    auto* tensor = value->mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(onnx::TensorProto::FLOAT);
    for (int extent : {1, 4}) tensor->mutable_shape()->add_dim()->set_dim_value(extent);
  }
  std::ofstream(path, std::ios::binary) << model.SerializeAsString();
}

// Two components on the CPU become one island whose in-memory session computes the chain.
TEST(IslandMaterialize, PlansAndOpensAFusedChain) {
  const auto dir = fs::temp_directory_path() / fmt::format("vantro-island-chain-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Both components use port names x and y, so fusion must rename them; the fused output shows up
  // as island0_c1_y.
  write_component(dir / "neg.onnx", "Neg", "x", "y");
  write_component(dir / "abs.onnx", "Abs", "x", "y");
  md::WorkflowSpecWire spec;
  for (const char* name : {"neg", "abs"}) {
    md::WorkflowComponent c;
    // The spec holds relative model names; the table below carries the absolute paths.
    c.implementation = md::OnnxImplementation{fmt::format("{}.onnx", name)};
    spec.components[name] = c;
  }
  const auto config = ort::default_session_config(runtime_config::RuntimeConfig{});
  IslandComponentTable table;
  auto env = ok(ort::OrtEnvironment::acquire("island-tests"));
  for (const char* name : {"neg", "abs"}) {
    // A real session per component supplies the ports that the placement rule and fusion read.
    auto session = ok(ort::Session::create(env, (dir / fmt::format("{}.onnx", name)).string(), config));
    IslandComponent entry;
    entry.inputs = session.inputs();
    entry.outputs = session.outputs();
    entry.session = std::move(session);
    entry.model_path = dir / fmt::format("{}.onnx", name);
    table.emplace(name, std::move(entry));
  }
  md::EmitNode emit;
  emit.value = "abs.y";
  // neg reads request.x and feeds abs. The emit reads abs.y, which is why abs.y is the island's
  // only output while neg.y stays internal.
  md::WorkflowNode root = md::SequenceNode{{md::InvokeNode{"neg", {{"x", "request.x"}}, {{"y", "neg.y"}}, {}},
                                            md::InvokeNode{"abs", {{"x", "neg.y"}}, {{"y", "abs.y"}}, {}}, emit}};
  IslandEngineContext context;
  context.session_config = config;
  const NameSet shared_views;
  auto builder = island_builder(spec, table, context, shared_views);
  // Residency planning walks the same tree without rewriting it and finds zero initializer bytes.
  EXPECT_EQ(ok(plan_island_initializer_residency(root, spec, table, {}, builder)), 0u);  // no initializers
  // Planning rewrites root in place, replacing the two invokes with one execution-island node.
  auto islands = ok(plan_execution_islands(root, spec, table, {}, builder));
  ASSERT_EQ(islands.size(), 1u);
  const auto& island = *islands.items[0];
  EXPECT_TRUE(std::holds_alternative<md::ExecutionIslandNode>(std::get<md::SequenceNode>(root).nodes[0]));
  EXPECT_EQ(island.inputs, (std::map<std::string, std::string>{{"in__0_request_x", "request.x"}}));
  EXPECT_EQ(island.outputs, (std::map<std::string, std::string>{{"island0_c1_y", "abs.y"}}));
  // request.x is pass-invariant because of its "request." prefix.
  EXPECT_EQ(island.pass_invariant_inputs, (std::unordered_set<std::string>{"in__0_request_x"}));
  EXPECT_EQ(island.capture_blocker, std::optional<std::string>("island is not placed on CUDA"));
  // The island session is downcast to reach the underlying ORT session and run it directly.
  const auto* session = dynamic_cast<const OrtIslandSession*>(island.session.get());
  ASSERT_NE(session, nullptr);
  auto x = ok(ort::OrtTensor::from_vec_f32({1.5f, -2.0f, 0.0f, 3.0f}, {1, 4}));
  const std::vector<std::pair<std::string, const ort::OrtTensor*>> inputs = {{"in__0_request_x", &x}};
  auto outputs = ok(session->session().run(inputs));
  ASSERT_EQ(outputs.size(), 1u);
  // abs(neg(x)) is |x|: 1.5 goes to -1.5 and back to 1.5, -2.0 goes to 2.0 and stays 2.0, and 0
  // and 3 are unchanged.
  EXPECT_EQ(ok(outputs[0].to_vec_f32()), (std::vector<float>{1.5f, 2.0f, 0.0f, 3.0f}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantro::engine::islands
