// Pipeline setup: the step-tree analyses and the session tables.
#include <gtest/gtest.h>

#include "core_fakes.hpp"
#include "pipeline/workflow/analyses.hpp"
#include "pipeline/workflow/pipeline.hpp"

namespace vantro::engine::workflow {
namespace {

using core::test::ok;
namespace md = metadata;

// Replace mode is the default. Together with the value being read only once, it lets "pre.z" count
// as movable in the test below.
md::EmitStep emit(std::string value, std::string output, md::WorkflowEmitMode mode = md::WorkflowEmitMode::Replace) {
  md::EmitStep e;
  e.value = std::move(value);
  e.output = std::move(output);
  e.mode = mode;
  return e;
}

// "partial" is the only emit with a `when`, so it is the only conditional output. "pre.y" and
// "pre.z" are produced before the loop, so they are once-per-pass values. With "island" named as
// fused, only "body" is reported stable; with no islands, none is.
TEST(WorkflowAnalyses, StepTreeSets) {
  md::WorkflowSpecWire spec;
  spec.inputs["request.x"] = md::WorkflowInput{};
  for (const char* name : {"pre", "body", "island"}) spec.components[name].implementation = md::BindingImplementation{};
  spec.steps.push_back(md::InvokeStep{"pre", {{"x", "request.x"}}, {{"y", "pre.y"}, {"z", "pre.z"}}});
  md::LoopStep loop;
  loop.steps.push_back(md::InvokeStep{"body", {{"y", "pre.y"}}, {{"y", "body.y"}}});
  loop.steps.push_back(md::InvokeStep{"island", {{"y", "body.y"}}, {{"o", "island.o"}}});
  auto partial = emit("island.o", "partial");
  partial.when = "flag";
  loop.steps.push_back(partial);
  loop.continue_when = "flag";
  loop.max_iterations = "n";
  spec.steps.push_back(loop);
  spec.steps.push_back(emit("pre.z", "once"));
  spec.steps.push_back(emit("request.x", "echo"));
  spec.steps.push_back(emit("island.o", "twice"));
  // The analyses run on the planned root tree, not on the raw steps, so planning must succeed
  // first.
  auto plan = md::plan_workflow_state(spec);
  ASSERT_TRUE(plan) << plan.error().text();
  const auto& root = plan->root;
  EXPECT_EQ(collect_conditional_emit_outputs(root), NameSet{"partial"});
  // pre.z is read only by its Replace emit; request.x is an input; island.o is read twice.
  EXPECT_EQ(collect_movable_emit_values(root, spec), NameSet{"pre.z"});
  EXPECT_EQ(collect_once_per_pass_values(root), (NameSet{"pre.y", "pre.z"}));
  EXPECT_EQ(collect_stable_components(root, NameSet{"island"}), NameSet{"body"});
  EXPECT_EQ(collect_stable_components(root, NameSet{}), NameSet{});
}

// Dropping session "a" removes its state cell, its effect entry and its version, and leaves "b"
// untouched. "b" has no continuation cell, so it has no conversation and a conversation length of
// 0. Adapter uses are counted per call: two records give 2.
TEST(WorkflowSessions, DropForgetsOnlyThatSession) {
  md::WorkflowSpecWire spec;
  auto pipeline = ok(setup_workflow_pipeline(spec));
  // State and effect stores are keyed by (session, name) pairs; the drop matches on the session
  // part.
  pipeline->stores.state.emplace(std::pair<std::string, std::string>{"a", "cell"}, std::nullopt);
  pipeline->stores.state.emplace(std::pair<std::string, std::string>{"b", "cell"}, std::nullopt);
  pipeline->stores.effects.emplace(std::pair<std::string, std::string>{"a", "e"}, 1);
  pipeline->session_versions["a"] = 3;
  pipeline->session_versions["b"] = 1;
  drop_session_state(*pipeline, "a");
  EXPECT_EQ(pipeline->stores.state.size(), 1u);
  EXPECT_TRUE(pipeline->stores.effects.empty());
  EXPECT_FALSE(pipeline->session_versions.contains("a"));
  EXPECT_EQ(pipeline->session_versions.at("b"), 1u);
  EXPECT_FALSE(session_conversation(*pipeline, "b"));  // no continuation cell
  EXPECT_EQ(session_conversation_length(*pipeline, "b"), 0u);
  record_adapter_use(*pipeline, "vantro.telemetry");
  record_adapter_use(*pipeline, "vantro.telemetry");
  EXPECT_EQ(pipeline->adapter_uses.at("vantro.telemetry"), 2u);
}

}  // namespace
}  // namespace vantro::engine::workflow
