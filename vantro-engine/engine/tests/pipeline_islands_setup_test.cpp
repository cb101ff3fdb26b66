// Pipeline setup of a package whose three consecutive CPU invocations plan into one execution island
// (tests/fixtures/island_package.py): the island replaces its members in the step tree and a pass
// through it gives what the components give one by one.
#include <gtest/gtest.h>

#include <filesystem>

#include "core_fakes.hpp"
#include "engine/load/package_load.hpp"
#include "pipeline/workflow/pipeline.hpp"
#include "pipeline/workflow/turn.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

namespace vantro::engine::workflow {
namespace {

namespace md = metadata;
using core::test::ok;

std::filesystem::path package_dir() { return std::filesystem::path(VANTRO_FIXTURES_DIR) / "island-package"; }

// A reservation that memory never admits.
struct FullLedger final : InitializerReservation {
  std::expected<std::optional<std::string>, EngineError> admit(std::uint64_t) override {
    return std::optional<std::string>("the ledger is full");
  }
  std::expected<void, EngineError> settle(std::uint64_t live_bytes) override {
    if (live_bytes != 0) return std::unexpected(EngineError::message("islands were planned after a refusal"));
    return {};
  }
};

// The package set up with the islands' initializer reservation admitted or refused.
std::unique_ptr<WorkflowPipeline> set_up(bool admitted) {
  auto package = load::load_pipeline_package(package_dir(), EngineDecodeBackend::Ort);
  if (!package) throw std::runtime_error(package.error().display());
  PackageSetup setup;
  setup.package_root = package_dir();
  setup.session_config = ort::default_session_config(runtime_config::RuntimeConfig{});
  FullLedger full;
  if (!admitted) setup.initializer_reservation = &full;
  return ok(setup_workflow_pipeline(package->workflow, setup));
}

std::vector<float> input(float shift) {
  std::vector<float> x(8);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.37f * static_cast<float>(i) - 1.1f + shift;
  return x;
}

PassResult run_pass(WorkflowPipeline& pipeline, float shift, const ComponentOverrides& overrides) {
  PreparedPass pass;
  pass.inputs.insert("application.x", ok(ort::OrtTensor::from_vec_f32(input(shift), {1, 8})));
  pass.overrides = overrides;
  return ok(execute_workflow_turn(pipeline, std::move(pass), nullptr));
}

std::vector<float> output_of(PassResult& result) {
  const auto* y = result.env.get("y");
  if (!y) throw std::runtime_error("the pass emitted no output 'y'");
  return ok(y->to_vec_f32());
}

TEST(IslandSetup, ConsecutiveCpuInvocationsPlanIntoOneIsland) {
  auto pipeline = set_up(true);
  ASSERT_EQ(pipeline->islands.size(), 1u);
  const auto& island = *pipeline->islands.items[0];
  EXPECT_EQ(island.component_names, (std::vector<std::string>{"scale", "mix", "head"}));
  const auto& steps = std::get<md::SequenceNode>(pipeline->plan.root).nodes;
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(std::get<md::ExecutionIslandNode>(steps[0]).id, 0u);
  EXPECT_TRUE(std::holds_alternative<md::EmitNode>(steps[1]));
  // Only the island's unfused steps are invocations now, and each of them is indexed.
  ASSERT_TRUE(island.unfused);
  const auto& unfused = std::get<md::SequenceNode>(*island.unfused).nodes;
  ASSERT_EQ(unfused.size(), 3u);
  EXPECT_EQ(pipeline->invoke_sites.size(), 3u);
  for (const auto& step : unfused) EXPECT_TRUE(pipeline->invoke_sites.contains(&std::get<md::InvokeNode>(step)));
}

TEST(IslandSetup, ARefusedReservationDeclinesFusionWithOneWarning) {
  auto capture = std::make_shared<diag::CapturingSubscriber>();
  diag::ScopedSubscriber guard(capture);
  auto pipeline = set_up(false);
  EXPECT_TRUE(pipeline->islands.empty());
  EXPECT_EQ(std::get<md::SequenceNode>(pipeline->plan.root).nodes.size(), 4u);
  auto warnings = capture->matching("workflow execution-island fusion declined because duplicate initializer "
                                    "residency was not admitted");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "vantro_engine::pipeline");
  const auto* error = warnings[0].field("error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(*error, "the ledger is full");
  const auto* bytes = warnings[0].field("additional_initializer_reservation");
  ASSERT_NE(bytes, nullptr);
  EXPECT_NE(*bytes, "0");
}

TEST(IslandSetup, AComponentThatDoesNotLoadFailsSetup) {
  md::WorkflowSpecWire spec;
  md::WorkflowComponent missing;
  missing.implementation = md::OnnxImplementation{"missing.onnx"};
  spec.components["missing"] = missing;
  spec.steps.push_back(md::InvokeStep{"missing", {{"X", "application.x"}}, {{"Y", "missing.y"}}});
  PackageSetup setup;
  setup.package_root = package_dir();
  setup.session_config = ort::default_session_config(runtime_config::RuntimeConfig{});
  auto pipeline = setup_workflow_pipeline(std::move(spec), setup);
  ASSERT_FALSE(pipeline);
  // The message itself names the cause: it is all the front end shows.
  const auto plain = pipeline.error().plain();
  EXPECT_EQ(plain.rfind("Failed to load workflow components: ", 0), 0u) << plain;
  EXPECT_NE(plain.find("missing.onnx"), std::string::npos) << plain;
}

// Passes over the fused pipeline equal passes over the same package with fusion declined, turn
// after turn; an override of a member runs the island's unfused steps with the replacement.
TEST(IslandSetup, IslandPassesEqualUnfusedPasses) {
  auto fused = set_up(true);
  auto unfused = set_up(false);
  const auto& island = *fused->islands.items[0];
  struct Case {
    const char* name;
    ComponentOverrides overrides;
    bool island_runs;
  };
  const Case cases[] = {
      {"no override", {}, true},
      {"mix replaced by mix_alt", {{"mix", "mix_alt"}}, false},
      {"no override again", {}, true},
  };
  std::vector<std::vector<float>> outputs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (float shift : {0.0f, 0.75f}) {
      const auto runs_before = island.statistics.invocations;
      auto through_island = run_pass(*fused, shift, c.overrides);
      auto component_by_component = run_pass(*unfused, shift, c.overrides);
      const auto got = output_of(through_island);
      EXPECT_EQ(got, output_of(component_by_component));
      EXPECT_EQ(island.statistics.invocations - runs_before, c.island_runs ? 1u : 0u);
      const auto& fused_runs = (*fused->state.pass_statistics.write().value()).last_executions;
      EXPECT_EQ(fused_runs.count("island:0"), c.island_runs ? 1u : 0u);
      EXPECT_EQ(fused_runs.count("component:mix"), c.island_runs ? 0u : 1u);
      EXPECT_EQ((*unfused->state.pass_statistics.read().value()).last_executions.count("component:mix"), 1u);
      if (shift == 0.0f) outputs.push_back(got);
    }
  }
  // The replacement really ran: its weights give another output.
  EXPECT_NE(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0], outputs[2]);
}

}  // namespace
}  // namespace vantro::engine::workflow
