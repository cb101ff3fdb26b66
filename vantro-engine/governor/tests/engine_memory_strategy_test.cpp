// The memory strategy: weight access analysis on generated graphs (dense layers, routed experts,
// control flow, shared weights, model files and pipelines), the decision table, a golden JSON
// report and the log events.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "engine/memory_strategy/plan.hpp"
#include "engine/memory_strategy/report.hpp"
#include "engine/memory_strategy/weight_access.hpp"
#include "vantro/base/diagnostics.hpp"

namespace vantro::engine::memory_strategy {
namespace {

namespace ir = orvik::ir;
using scheduler::KvPageAccounting;
using scheduler::ResourceLimit;

// A graph builder: an input, then nodes reading the previous value and a fresh weight.
struct GraphBuilder {
  // g is the graph under construction; last is the newest output, which the next node reads.
  ir::Graph g;
  ir::ValueId last;
  GraphBuilder() {
    last = g.add_value(ir::DataType::Float32, {});
    g.add_input(last);
  }
  // Adds a float32 initializer of the given element count, holding floats × 4 zero bytes.
  ir::ValueId weight(std::uint64_t floats) {
    auto w = g.add_value(ir::DataType::Float32, {});
    ir::TensorData data;
    data.dims = {floats};
    data.bytes.assign(floats * 4, 0);
    data.dtype = ir::DataType::Float32;
    g.set_initializer(w, std::move(data));
    return w;
  }
  // Each node reads the previous output and then the given weights. Its own output becomes last,
  // so nodes chain in call order.
  ir::NodeId node(std::string op, std::string domain, std::vector<ir::ValueId> weights) {
    std::vector<std::optional<ir::ValueId>> inputs{last};
    for (auto w : weights) inputs.emplace_back(w);
    auto out = g.add_value(ir::DataType::Float32, {});
    auto n = ir::Node::make(std::move(op), std::move(inputs), {out});
    n.domain = std::move(domain);
    last = out;
    return g.add_node(std::move(n));
  }
};

TEST(WeightAccess, BoundaryKindTable) {
  struct Case {
    const char* domain;
    const char* op;
    std::optional<BoundaryKind> kind;
  };
  // Whether a node is a boundary depends on both the op and its domain. MatMul counts only in the
  // default domain, and QMoE only in com.microsoft. BlockQuantizedMoE in pkg.mavo is routed, and
  // Gemm is not a boundary.
  const Case cases[] = {
      {"", "MatMul", BoundaryKind::Dense},
      {"com.microsoft", "MatMulNBits", BoundaryKind::DenseQuantized},
      {"com.microsoft", "QMoE", BoundaryKind::RoutedMoe},
      {"pkg.mavo", "BlockQuantizedMoE", BoundaryKind::RoutedMoe},
      {"com.microsoft", "MatMul", std::nullopt},
      {"", "Gemm", std::nullopt},
      {"", "QMoE", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lazy_weight_boundary_kind(c.domain, c.op), c.kind) << c.domain << c.op;
}

TEST(WeightAccess, GeneratedGraphs) {
  struct Case {
    const char* name;
    std::function<void(GraphBuilder&)> build;
    WeightAccessPattern pattern;
    std::string reason;
    std::vector<LayerWeightBytes> entries;
  };
  const Case cases[] = {
      {"dense layers in topological order",
       [](GraphBuilder& b) {
         // Layer indices count only boundary nodes. This MatMul is layer 0 with 16 bytes, the Relu
         // gets no index, and the next MatMul is layer 1 with 8 floats = 32 bytes.
         b.node("MatMul", "", {b.weight(4)});
         b.node("Relu", "", {});
         b.node("MatMul", "", {b.weight(8)});
         // MatMulNBits sums both of its weights: 2 + 1 floats = 3 × 4 = 12 bytes for layer 2.
         b.node("MatMulNBits", "com.microsoft", {b.weight(2), b.weight(1)});
       },
       WeightAccessPattern::SequentialDense, "dense lazy-weight boundaries execute in deterministic topological order",
       {{0, 16}, {1, 32}, {2, 12}}},
      {"one routed expert node among dense ones",
       [](GraphBuilder& b) {
         b.node("MatMul", "", {b.weight(4)});
         // One routed node makes the whole graph MoeRouted, while every boundary keeps its own
         // entry; 10 floats give 40 bytes.
         b.node("QMoE", "com.microsoft", {b.weight(10)});
         b.node("MatMul", "", {b.weight(4)});
       },
       WeightAccessPattern::MoeRouted, "at least one lazy-weight boundary uses routed MoE expert access",
       {{0, 16}, {1, 40}, {2, 16}}},
      {"a loop anywhere",
       [](GraphBuilder& b) {
         b.node("MatMul", "", {b.weight(4)});
         // A Loop makes the pattern Unknown and drops every layer entry, even though a valid
         // MatMul precedes it.
         b.node("Loop", "", {});
       },
       WeightAccessPattern::Unknown, "control-flow graph requires runtime-dependent access analysis", {}},
      {"an If with dense weights",
       [](GraphBuilder& b) {
         // An If is handled like the Loop, even when it comes before the dense boundary.
         b.node("If", "", {});
         b.node("MatMul", "", {b.weight(4)});
       },
       WeightAccessPattern::Unknown, "control-flow graph requires runtime-dependent access analysis", {}},
      {"a weight also read by an Add is no boundary",
       [](GraphBuilder& b) {
         auto w = b.weight(4);
         b.node("MatMul", "", {w});
         // A second use of the weight by a non-boundary op disqualifies its MatMul, leaving no
         // boundary at all.
         b.node("Add", "", {w});
       },
       WeightAccessPattern::Unknown, "no supported lazy-weight boundary was found", {}},
      {"a weight that is also a graph input is no boundary",
       [](GraphBuilder& b) {
         auto w = b.weight(4);
         // An initializer that is also a graph input disqualifies the MatMul that reads it.
         b.g.add_input(w);
         b.g.value(w).is_graph_input = true;
         b.node("MatMul", "", {w});
       },
       WeightAccessPattern::Unknown, "no supported lazy-weight boundary was found", {}},
  };
  for (const auto& c : cases) {
    // Tags every failure in this iteration with the case name.
    SCOPED_TRACE(c.name);
    GraphBuilder b;
    c.build(b);
    const auto r = analyze_loaded_graph(b.g);
    EXPECT_EQ(r.pattern, c.pattern);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.per_layer_weight_bytes, c.entries);
  }
}

TEST(WeightAccess, ExternalWeightsCountTheirRecordedLength) {
  GraphBuilder b;
  auto w = b.g.add_value(ir::DataType::Float32, {});
  // An external tensor of 1000 elements with a recorded length of 4000 bytes at offset 0; the
  // layer entry uses that recorded length.
  b.g.set_initializer(w, ir::ExternalTensorRef{"weights.bin", {1000}, 0, 4000, ir::DataType::Float32});
  b.node("MatMul", "", {w});
  EXPECT_EQ(analyze_loaded_graph(b.g).per_layer_weight_bytes, (std::vector<LayerWeightBytes>{{0, 4000}}));
}

// A textproto model: a chain of `layers` MatMuls over 2x2 weights, optionally behind a Relu.
std::filesystem::path write_model(const std::string& name, int layers) {
  // Models go under the test temp directory, which is created on first use.
  const auto dir = std::filesystem::path(::testing::TempDir()) / "memory_strategy_models";
  std::filesystem::create_directories(dir);
  std::string nodes, weights;
  for (int i = 0; i < layers; ++i) {
    // Layer i reads h_i and w_i and writes h_(i+1), so the MatMuls chain. Doubled braces are fmt
    // escapes for literal braces. Each 2x2 float weight is 16 bytes.
    nodes += fmt::format("  node {{ input: \"h{}\" input: \"w{}\" output: \"h{}\" op_type: \"MatMul\" }}\n", i, i, i + 1);
    weights += fmt::format("  initializer {{ name: \"w{}\" dims: 2 dims: 2 data_type: 1 float_data: [1, 2, 3, 4] }}\n", i);
  }
  const auto path = dir / (name + ".textproto");
  // The graph input is h0 and the output is h followed by the layer count, the end of the chain.
  std::ofstream(path) << fmt::format(
      "ir_version: 8\nopset_import {{ domain: \"\" version: 17 }}\ngraph {{\n  name: \"g\"\n{}{}"
      "  input {{ name: \"h0\" type {{ tensor_type {{ elem_type: 1 shape {{ dim {{ dim_value: 1 }} dim {{ dim_value: 2 }} }} }} }} }}\n"
      "  output {{ name: \"h{}\" type {{ tensor_type {{ elem_type: 1 shape {{ dim {{ dim_value: 1 }} dim {{ dim_value: 2 }} }} }} }} }}\n}}\n",
      nodes, weights, layers);
  return path;
}

TEST(WeightAccess, ModelFilesAndPipelines) {
  const auto dense = write_model("dense", 3);
  // Three 2x2 float weights give three 16-byte layers.
  const auto r = analyze_graph_weight_access(dense);
  EXPECT_EQ(r.pattern, WeightAccessPattern::SequentialDense) << r.reason;
  EXPECT_EQ(r.per_layer_weight_bytes, (std::vector<LayerWeightBytes>{{0, 16}, {1, 16}, {2, 16}}));

  const auto missing = std::filesystem::path(::testing::TempDir()) / "no-such-model.onnx";
  // A missing file gives an Unknown result with the failure in its reason; it does not throw.
  const auto unreadable = analyze_graph_weight_access(missing);
  EXPECT_EQ(unreadable.pattern, WeightAccessPattern::Unknown);
  EXPECT_TRUE(unreadable.reason.starts_with("ONNX graph analysis was unavailable: ")) << unreadable.reason;

  const auto two = write_model("two", 2);
  // Components are keyed by name in a std::map, so they are visited in name order whatever order
  // the initializer lists them.
  const auto both = infer_pipeline_weight_access({{"b", dense}, {"a", two}}, false);
  EXPECT_EQ(both.pattern, WeightAccessPattern::SequentialDense);
  EXPECT_EQ(both.reason, "all weighted pipeline components expose sequential dense boundaries");
  // Name order: "a" (two layers) first, indices restarting at 0.
  EXPECT_EQ(both.per_layer_weight_bytes, (std::vector<LayerWeightBytes>{{0, 16}, {1, 16}, {0, 16}, {1, 16}, {2, 16}}));

  struct Row {
    std::map<std::string, std::filesystem::path> components;
    bool iterative;
    WeightAccessPattern pattern;
    const char* reason;
  };
  // The iterative flag decides the result before component analysis. An empty map and a map with
  // one unreadable component both end as Unknown.
  const Row rows[] = {
      {{{"a", dense}}, true, WeightAccessPattern::Iterative, "pipeline metadata declares iterative execution"},
      {{}, false, WeightAccessPattern::Unknown, "pipeline component access patterns are mixed, empty, or unsupported"},
      {{{"a", dense}, {"b", missing}}, false, WeightAccessPattern::Unknown,
       "pipeline component access patterns are mixed, empty, or unsupported"},
  };
  for (const auto& row : rows) {
    const auto p = infer_pipeline_weight_access(row.components, row.iterative);
    EXPECT_EQ(p.pattern, row.pattern);
    EXPECT_EQ(p.reason, row.reason);
  }
  // Even as Iterative, the result keeps the dense component's three layer entries.
  EXPECT_EQ(infer_pipeline_weight_access({{"a", dense}}, true).per_layer_weight_bytes.size(), 3u);
}

// ---- the plan ------------------------------------------------------------------------------------

WeightAccess access(WeightAccessPattern pattern) {
  // Two layers of 100 and 300 bytes with a fixed reason; only the pattern varies.
  return {{{0, 100}, {1, 300}}, "analysis reason", pattern};
}

MemoryStrategyInputs inputs(std::uint64_t weights, std::optional<std::uint64_t> ceiling, ResourceLimit vram_limit,
                            std::optional<std::uint64_t> vram, WeightAccessPattern pattern) {
  // Every plan here uses 4096-byte KV pages of 16 tokens, so kv_bytes_per_token is 4096 / 16 =
  // 256.
  return standard_memory_strategy_inputs(vram, ceiling, KvPageAccounting{4096, 16, true}, access(pattern),
                                         std::move(vram_limit), DevicePolicy{}, weights, std::nullopt);
}

// Decision field names in plan order, used to check which rows appear and where.
std::vector<std::string_view> fields(const MemoryStrategyPlan& plan) {
  std::vector<std::string_view> out;
  for (const auto& d : plan.decisions) out.push_back(d.field);
  return out;
}

// Returns the first decision with the field. It throws when there is none, so a missing row fails
// the test instead of reading a bad reference.
const MemoryStrategyDecision& decision(const MemoryStrategyPlan& plan, std::string_view field) {
  for (const auto& d : plan.decisions) {
    if (d.field == field) return d;
  }
  throw std::runtime_error(std::string("no decision ") + std::string(field));
}

TEST(MemoryStrategyPlan, DecisionTable) {
  using S = MemoryStrategy;
  using P = WeightAccessPattern;
  using Src = DecisionSource;
  struct Case {
    const char* name;
    MemoryStrategyInputs in;
    S strategy;
    S inferred;
    Src source;
    std::string_view reason_start;
  };
  // Cases that need extra fields set are built first and then moved into the table.
  auto geometry_unknown = inputs(100, 1000, ResourceLimit::fraction(0.9f), std::nullopt, P::SequentialDense);
  // With no page size the required KV geometry is unknown, which blocks any decision.
  geometry_unknown.kv_accounting = KvPageAccounting{std::nullopt, 16, true};
  auto offload_unknown = inputs(100, 1000, ResourceLimit::automatic(), std::nullopt, P::Unknown);
  offload_unknown.weight_offload = true;
  auto offload_moe = inputs(100, 1000, ResourceLimit::automatic(), std::nullopt, P::MoeRouted);
  offload_moe.weight_offload = true;
  // 2000 bytes of weights over a 1000 ceiling, with the policy and the shared-memory weight
  // fallback both on.
  auto wddm = inputs(2000, 1000, ResourceLimit::fraction(0.9f), std::nullopt, P::SequentialDense);
  wddm.policy_enabled = true;
  wddm.shared_memory_weight_fallback = true;
  // Without a ceiling nothing is decided. 1000 bytes against a 1000 ceiling fits, so equality
  // counts as fitting. A fraction limit with no measured VRAM gives no byte budget, so dense
  // weights fall back to Compatibility though DynamicWeightResidency is inferred; an explicit
  // 1500-byte limit lets the inference stand. Iterative access and unknown geometry both give
  // Unknown. The offload override keeps Unknown for an unknown pattern, but forces MoeRoutingAware
  // on routed experts even though 100 bytes fit and FullResident is inferred.
  const Case cases[] = {
      {"no ceiling", inputs(100, std::nullopt, ResourceLimit::automatic(), std::nullopt, P::SequentialDense),
       S::Unknown, S::Unknown, Src::Unknown, "graph access or required KV geometry"},
      {"weights equal to the ceiling fit", inputs(1000, 1000, ResourceLimit::automatic(), std::nullopt, P::SequentialDense),
       S::FullResident, S::FullResident, Src::Inference, "package weights fit"},
      {"dense over a fraction limit", inputs(2000, 1000, ResourceLimit::fraction(0.9f), std::nullopt, P::SequentialDense),
       S::Compatibility, S::DynamicWeightResidency, Src::CompatibilityDefault, "inference runs, but the managed VMM"},
      {"dense over an explicit byte limit", inputs(2000, 1000, ResourceLimit::bytes(1500), 1500, P::SequentialDense),
       S::DynamicWeightResidency, S::DynamicWeightResidency, Src::Inference, "sequential dense weights exceed"},
      {"routed over an explicit byte limit", inputs(2000, 1000, ResourceLimit::bytes(1500), 1500, P::MoeRouted),
       S::MoeRoutingAware, S::MoeRoutingAware, Src::Inference, "routed MoE weights exceed"},
      {"iterative over the ceiling", inputs(2000, 1000, ResourceLimit::bytes(1500), 1500, P::Iterative), S::Unknown,
       S::Unknown, Src::Unknown, "graph access or required KV geometry"},
      {"required geometry unknown", std::move(geometry_unknown), S::Unknown, S::Unknown, Src::Unknown,
       "graph access or required KV geometry"},
      {"offload with an unknown pattern", std::move(offload_unknown), S::Unknown, S::Unknown, Src::Unknown,
       "the offload override is preserved"},
      {"offload with routed experts", std::move(offload_moe), S::MoeRoutingAware, S::FullResident, Src::ExplicitOverride,
       "VANTRO_WEIGHT_OFFLOAD explicitly enabled routed expert paging"},
      {"shared-memory fallback preferred", std::move(wddm), S::Compatibility, S::DynamicWeightResidency,
       Src::CompatibilityDefault, "weights exceed the device budget, but on WDDM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c is const, so the inputs are copied before being moved into the resolver.
    auto in = c.in;
    const auto plan = resolve_memory_strategy(std::move(in));
    EXPECT_EQ(plan.strategy, c.strategy);
    EXPECT_EQ(plan.inferred_strategy, c.inferred);
    const auto& d = decision(plan, "strategy");
    EXPECT_EQ(d.source, c.source);
    EXPECT_TRUE(d.reason.starts_with(c.reason_start)) << d.reason;
    // An inferred value is recorded only when the chosen strategy differs from the inferred one,
    // and it then holds the inferred strategy's name.
    EXPECT_EQ(d.inferred_value.has_value(), c.strategy != c.inferred);
    if (d.inferred_value) EXPECT_EQ(*d.inferred_value, strategy_name(c.inferred));
  }
}

TEST(MemoryStrategyPlan, ExplicitVramLimitEnablesAutomaticOffload) {
  auto in = inputs(2000, 1000, ResourceLimit::bytes(1500), 1500, WeightAccessPattern::SequentialDense);
  // 200 bytes of non-weight device memory come out of the 1500-byte limit, leaving a 1300-byte
  // weight budget. The managed limit stays at the full 1500, and 2000 bytes of weights do not fit.
  in.required_device_non_weight_bytes = 200;
  const auto plan = resolve_memory_strategy(std::move(in));
  // The explicit byte limit turns offload on by itself, so the budget row is sourced as an
  // explicit override.
  EXPECT_TRUE(plan.application.auto_enabled_from_vram_limit);
  EXPECT_TRUE(plan.application.weight_offload_enabled);
  EXPECT_EQ(plan.application.device_budget_bytes, 1300u);
  EXPECT_EQ(plan.application.managed_limit_bytes, 1500u);
  EXPECT_EQ(plan.fits_resolved_device_budget, false);
  EXPECT_EQ(decision(plan, "resolved_device_budget_bytes").source, DecisionSource::ExplicitOverride);
  EXPECT_EQ(decision(plan, "available_weight_budget_bytes").value, "1300");
}

TEST(MemoryStrategyPlan, WithoutOverridesTheSevenFixedDecisionsAndApplication) {
  const auto plan = resolve_memory_strategy(
      inputs(100, std::nullopt, ResourceLimit::fraction(0.9f), std::nullopt, WeightAccessPattern::SequentialDense));
  // Without overrides exactly these eight rows appear, in this order, ending with application.
  EXPECT_EQ(fields(plan), (std::vector<std::string_view>{"resolved_device_budget_bytes", "weight_access_pattern",
                                                         "total_weight_bytes", "available_weight_budget_bytes",
                                                         "kv_bytes_per_token", "inferred_strategy", "strategy",
                                                         "application"}));
  const auto& budget = decision(plan, "resolved_device_budget_bytes");
  // A fraction limit with no measured VRAM leaves the budget Unknown and Unavailable, and fit is
  // left empty rather than false.
  EXPECT_EQ(budget.value, "Unknown");
  EXPECT_EQ(budget.source, DecisionSource::Unavailable);
  EXPECT_EQ(budget.evidence, "configured_vram_limit=0.9");
  EXPECT_FALSE(plan.fits_resolved_device_budget.has_value());
  EXPECT_EQ(plan.kv_bytes_per_token, 256u);
}

TEST(MemoryStrategyPlan, OverridesAndCacheAddTheirRowsInOrder) {
  auto in = inputs(1000, 1500, ResourceLimit::automatic(), std::nullopt, WeightAccessPattern::SequentialDense);
  in.resident_f32_cache_bytes = 800;  // expanded 1800 exceeds 1500: declined
  // Each override set below adds its own row after strategy, in the order checked next.
  in.device_policy = DevicePolicy{DevicePolicy::GpuLayers{3}};
  in.weight_offload = true;
  in.weight_device_budget_bytes = 512;
  in.scan_resistant_dense = false;
  in.async_pagein = true;
  const auto plan = resolve_memory_strategy(std::move(in));
  EXPECT_EQ(fields(plan),
            (std::vector<std::string_view>{"resolved_device_budget_bytes", "weight_access_pattern", "total_weight_bytes",
                                           "available_weight_budget_bytes", "kv_bytes_per_token", "inferred_strategy",
                                           "strategy", "resident_f32_weight_cache", "device_policy", "weight_offload",
                                           "weight_device_budget_bytes", "scan_resistant_dense", "async_pagein",
                                           "application"}));
  // The declined cache leaves the total at the 1000 on-disk bytes.
  EXPECT_FALSE(plan.f32_weight_cache_admitted);
  EXPECT_EQ(plan.total_weight_bytes, 1000u);
  EXPECT_EQ(decision(plan, "resident_f32_weight_cache").value, "declined");
  EXPECT_EQ(decision(plan, "device_policy").value, "GpuLayers(3)");
  // The 512-byte override becomes the effective device budget shown in this evidence and in the
  // application row.
  EXPECT_EQ(decision(plan, "weight_device_budget_bytes").evidence, "effective_device_budget_bytes=Some(512)");
  EXPECT_EQ(decision(plan, "async_pagein").inferred_value, "true");
  const auto& app = decision(plan, "application");
  EXPECT_EQ(app.value, "offload=true scan_resistant_dense=false managed_no_spill=false device_budget_bytes=Some(512)");
  // With these overrides set, the application row is sourced as an explicit override instead of
  // inference.
  EXPECT_EQ(app.source, DecisionSource::ExplicitOverride);
}

TEST(MemoryStrategyPlan, DecisionConstructorsKeepEmptyTextsAndNoInferredValue) {
  // All three constructors keep empty texts as empty strings and set no inferred value.
  const MemoryStrategyDecision rows[] = {
      MemoryStrategyDecision::from_owned_value("f", std::string(), DecisionSource::Inference, "", ""),
      MemoryStrategyDecision::from_str_value("f", "", DecisionSource::Inference, "", ""),
      MemoryStrategyDecision::from_owned_evidence("f", "", DecisionSource::Inference, "", std::string()),
  };
  for (const auto& d : rows) {
    EXPECT_EQ(d.value, "");
    EXPECT_EQ(d.evidence, "");
    EXPECT_FALSE(d.inferred_value.has_value());
  }
}

TEST(MemoryStrategyPlan, ReadEnvLowercase) {
  // Values are trimmed and compared case-insensitively. Only on, yes, 1 and true count, so
  // "enabled", an empty value and an unset variable are all false.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {" On \t", true}, {"YES", true}, {"1", true}, {"true", true},
      {"0", false},     {"enabled", false}, {"", false}, {std::nullopt, false}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(read_env_lowercase(value), expected) << value.value_or("(unset)");
}

TEST(MemoryStrategyReport, GoldenJson) {
  // 3000 bytes of weights against an explicit 2000-byte limit and a 1000 ceiling; the reason
  // contains quotes to test JSON escaping.
  auto in = inputs(3000, 1000, ResourceLimit::bytes(2000), 2000, WeightAccessPattern::SequentialDense);
  in.weight_access.reason = "dense \"quoted\"";
  const auto plan = resolve_memory_strategy(std::move(in));
  // plan_json returns an optional, which is asserted before it is dereferenced.
  const auto json = plan_json(plan);
  ASSERT_TRUE(json);
  // Plan fields come first, then the decision rows in plan order. The quoted reason is escaped as
  // \". The 2000 budget does not fit 3000 bytes, so offload is auto-enabled from the limit.
  EXPECT_EQ(*json,
            R"j({"strategy":"DynamicWeightResidency","inferred_strategy":"DynamicWeightResidency",)j"
            R"j("weight_access_pattern":"SequentialDense","total_weight_bytes":3000,"resident_f32_cache_bytes":0,)j"
            R"j("f32_weight_cache_admitted":true,"kv_bytes_per_token":256,)j"
            R"j("per_layer_weight_bytes":[{"layer_index":0,"bytes":100},{"layer_index":1,"bytes":300}],)j"
            R"j("resolved_device_budget_bytes":2000,"fits_resolved_device_budget":false,)j"
            R"j("application":{"weight_offload_enabled":true,"device_budget_bytes":2000,"scan_resistant_dense":true,)j"
            R"j("managed_no_spill":true,"managed_limit_bytes":2000,"device_budget_is_override":false,)j"
            R"j("auto_enabled_from_vram_limit":true},"advisory_only":true,"decisions":[)j"
            R"j({"field":"resolved_device_budget_bytes","value":"2000","source":"ExplicitOverride","inferred_value":null,)j"
            R"j("reason":"resolved once through the same capacity helper used by the governor",)j"
            R"j("evidence":"configured_vram_limit=2000"},)j"
            R"j({"field":"weight_access_pattern","value":"SequentialDense","source":"Inference","inferred_value":null,)j"
            R"j("reason":"dense \"quoted\"","evidence":"pageable_boundary_count=2"},)j"
            R"j({"field":"total_weight_bytes","value":"3000","source":"Inference","inferred_value":null,)j"
            R"j("reason":"on-disk package weight plus the resident f32 decode-cache expansion the runtime will actually )j"
            R"j(hold (#971); reverts to on-disk when the cache is declined","evidence":"on_disk_weight_bytes=3000 )j"
            R"j(resident_f32_cache_bytes=0 f32_weight_cache_admitted=true fits_resolved_device_budget=false"},)j"
            R"j({"field":"available_weight_budget_bytes","value":"2000","source":"Inference","inferred_value":null,)j"
            R"j("reason":"derived before provider construction from runtime-owned non-weight geometry",)j"
            R"j("evidence":"resolved_device_budget_bytes=2000 required_device_non_weight_bytes=0 )j"
            R"j(minimum_useful_weight_budget_bytes=300"},)j"
            R"j({"field":"kv_bytes_per_token","value":"256","source":"Inference","inferred_value":null,)j"
            R"j("reason":"derived from the exact ModelKvConfig passed to runtime admission",)j"
            R"j("evidence":"page_size_bytes=Some(4096) tokens_per_page=16"},)j"
            R"j({"field":"inferred_strategy","value":"DynamicWeightResidency","source":"Inference","inferred_value":null,)j"
            R"j("reason":"inferred unconditionally from graph evidence and the residency tier",)j"
            R"j("evidence":"total_weight_bytes=3000 residency_ceiling_bytes=1000 fits=false"},)j"
            R"j({"field":"strategy","value":"DynamicWeightResidency","source":"Inference","inferred_value":null,)j"
            R"j("reason":"sequential dense weights exceed the resolved device budget",)j"
            R"j("evidence":"policy_enabled=true advisory_only=true"},)j"
            R"j({"field":"application","value":"offload=true scan_resistant_dense=true managed_no_spill=true )j"
            R"j(device_budget_bytes=Some(2000)","source":"Inference","inferred_value":null,)j"
            R"j("reason":"native provider construction consumes these exact fields from the plan",)j"
            R"j("evidence":"strategy=DynamicWeightResidency"}]})j");

  // Default inputs give null for each unknown optional number and an empty array for the layer
  // list.
  const auto empty = resolve_memory_strategy(MemoryStrategyInputs{});
  const auto text = *plan_json(empty);
  EXPECT_NE(text.find(R"j("kv_bytes_per_token":null,"per_layer_weight_bytes":[],"resolved_device_budget_bytes":null,)j"
                      R"j("fits_resolved_device_budget":null)j"),
            std::string::npos);
}

TEST(MemoryStrategyReport, LogEvents) {
  constexpr std::uint64_t GiB = 1ull << 30;
  struct Case {
    const char* name;
    std::uint64_t weights;
    std::optional<std::uint64_t> budget;
    bool advisory;
    std::optional<std::string> percent;  // the advisory warning's field, when logged
  };
  // 3 GiB of weights against a 2 GiB budget is 150.0%, logged to one decimal. The warning needs
  // advisory mode, a budget, and weights over that budget; each other case lacks one of these and
  // logs none.
  const Case cases[] = {
      {"3 GiB over 2 GiB", 3 * GiB, 2 * GiB, true, "150.0%"},
      {"weights fit", GiB, 2 * GiB, true, std::nullopt},
      {"no budget", 3 * GiB, std::nullopt, true, std::nullopt},
      {"not advisory", 3 * GiB, 2 * GiB, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = inputs(c.weights, 4 * GiB, c.budget ? ResourceLimit::bytes(*c.budget) : ResourceLimit::automatic(),
                     c.budget, WeightAccessPattern::SequentialDense);
    in.advisory_only = c.advisory;
    const auto plan = resolve_memory_strategy(std::move(in));
    // A fresh capturing subscriber for each case, scoped so it is removed at the end of the
    // iteration.
    auto events = std::make_shared<diag::CapturingSubscriber>();
    diag::ScopedSubscriber scope(events);
    log_memory_strategy_plan(plan, "single_model_ort");
    const auto info = events->matching("memory strategy plan before applying memory policy");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(*info[0].field("scope"), "single_model_ort");
    // The summary event carries 15 fields. The details event carries the whole plan as the same
    // JSON that plan_json returns.
    EXPECT_EQ(info[0].fields.size(), 15u);
    const auto details = events->matching("memory strategy plan details");
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(*details[0].field("plan"), *plan_json(plan));
    const auto warning = events->matching("this backend does not enforce the memory budget");
    ASSERT_EQ(warning.size(), c.percent ? 1u : 0u);
    if (c.percent) {
      EXPECT_EQ(*warning[0].field("weight_percent_of_budget"), *c.percent);
      EXPECT_NE(warning[0].message.find("model weights are 150.0% of the resolved budget"), std::string::npos);
    }
  }
}

TEST(MemoryStrategyReport, PlatformPolicyWarning) {
  auto in = inputs(2000, 1000, ResourceLimit::fraction(0.9f), std::nullopt, WeightAccessPattern::SequentialDense);
  // With the policy and the shared-memory fallback on, forcing managed streaming adds a
  // platform-policy row and a warning that names it along with the offload setting.
  in.policy_enabled = true;
  in.shared_memory_weight_fallback = true;
  in.force_managed_weight_streaming = true;
  const auto plan = resolve_memory_strategy(std::move(in));
  EXPECT_EQ(decision(plan, "weight_streaming_platform_policy").value, "managed_streaming_forced");
  auto events = std::make_shared<diag::CapturingSubscriber>();
  diag::ScopedSubscriber scope(events);
  log_memory_strategy_plan(plan, "workflow");
  const auto warning = events->matching("VANTRO_MANAGED_WEIGHT_STREAMING forced managed weight streaming");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(*warning[0].field("policy"), "managed_streaming_forced");
  EXPECT_EQ(*warning[0].field("weight_offload_enabled"), "true");
}

}  // namespace
}  // namespace vantro::engine::memory_strategy
