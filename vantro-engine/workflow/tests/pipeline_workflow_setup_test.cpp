// Pipeline setup: the step-tree analyses and the session tables.
#include <gtest/gtest.h>

#include <filesystem>

#include "core_fakes.hpp"
#include "pipeline/workflow/analyses.hpp"
#include "pipeline/workflow/pipeline.hpp"

namespace vantro::engine::workflow {
namespace {

using core::test::ok;
namespace md = metadata;

// Builds an EmitStep from a value name, an output name and a mode, with Replace as the default
// mode; `when` and `axis` stay unset, so callers assign them where a conditional or axis-bound
// emit is needed.
md::EmitStep emit(std::string value, std::string output, md::WorkflowEmitMode mode = md::WorkflowEmitMode::Replace) {
  md::EmitStep e;
  e.value = std::move(value);
  e.output = std::move(output);
  e.mode = mode;
  return e;
}

// The spec runs "pre" once to produce pre.y and pre.z. A loop then runs "body" and "island" and
// emits island.o into "partial" only when "flag" holds. After the loop, three unconditional emits
// read pre.z, request.x and island.o.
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
  // The spec is lowered into a step tree, and every analysis below walks plan->root; the spec
  // itself is passed only where declared state cells matter.
  auto plan = md::plan_workflow_state(spec);
  ASSERT_TRUE(plan) << plan.error().text();
  const auto& root = plan->root;
  // "partial" is the only emit given a `when`, so it is the only output reported as conditional.
  EXPECT_EQ(collect_conditional_emit_outputs(root), NameSet{"partial"});
  // pre.z is read only by its Replace emit; request.x is an input; island.o is read twice.
  EXPECT_EQ(collect_movable_emit_values(root, spec), NameSet{"pre.z"});
  // A value that names a declared state cell stays in the environment.
  auto with_cell = spec;
  with_cell.state["pre.z"] = md::WorkflowStateCell{};
  // The same tree with pre.z declared as a state cell yields no movable values at all.
  EXPECT_EQ(collect_movable_emit_values(root, with_cell), NameSet{});
  // pre.y and pre.z come from the one "pre" invoke outside the loop. request.x is an input that no
  // step writes, and the values written inside the loop are left out.
  EXPECT_EQ(collect_once_per_pass_values(root), (NameSet{"pre.y", "pre.z"}));
  // The result depends on the set passed in: naming "island" yields {"body"}, and an empty set
  // yields nothing.
  EXPECT_EQ(collect_stable_components(root, NameSet{"island"}), NameSet{"body"});
  EXPECT_EQ(collect_stable_components(root, NameSet{}), NameSet{});
}

// A name survives only when its count is exactly 1 and it is not a declared state cell. "twice"
// (2), "never" (0), "uncounted" (absent from the map) and "cell" (a state cell, despite its count
// of 1) are all dropped.
TEST(WorkflowAnalyses, SingleUseNames) {
  md::WorkflowSpecWire workflow;
  workflow.state["cell"] = md::WorkflowStateCell{};
  const std::unordered_map<std::string, std::uint64_t> counts{{"once", 1}, {"twice", 2}, {"cell", 1}, {"never", 0}};
  NameSet names{"once", "twice", "cell", "never", "uncounted"};
  retain_single_use_names(names, counts, workflow);
  EXPECT_EQ(names, NameSet{"once"});
  NameSet all{"once"};
  // A name missing from the counts is treated like a count other than 1.
  retain_single_use_names(all, {}, workflow);  // nothing counted: nothing stays
  EXPECT_EQ(all, NameSet{});
}

// Seeds state, an effect and versions for sessions "a" and "b", then drops "a" and checks that
// only "a"'s entries went away.
TEST(WorkflowSessions, DropForgetsOnlyThatSession) {
  md::WorkflowSpecWire spec;
  auto pipeline = ok(setup_workflow_pipeline(spec));
  (*pipeline->state.stores.write().value()).state.emplace(std::pair<std::string, std::string>{"a", "cell"}, std::nullopt);
  (*pipeline->state.stores.write().value()).state.emplace(std::pair<std::string, std::string>{"b", "cell"}, std::nullopt);
  (*pipeline->state.stores.write().value()).effects.emplace(std::pair<std::string, std::string>{"a", "e"}, 1);
  (*pipeline->state.session_versions.write().value())["a"] = 3;
  (*pipeline->state.session_versions.write().value())["b"] = 1;
  // After the drop, only "b"'s state entry remains. The single effect belonged to "a", so effects
  // are empty, and "a"'s version is erased while "b" keeps 1.
  ASSERT_TRUE(drop_session_state(*pipeline, "a"));
  EXPECT_EQ((*pipeline->state.stores.read().value()).state.size(), 1u);
  EXPECT_TRUE((*pipeline->state.stores.read().value()).effects.empty());
  EXPECT_FALSE((*pipeline->state.session_versions.read().value()).contains("a"));
  EXPECT_EQ((*pipeline->state.session_versions.read().value()).at("b"), 1u);
  // "b"'s cell declares no continuation, so there is no conversation and its length reads 0.
  EXPECT_FALSE(session_conversation(*pipeline, "b").value());  // no continuation cell
  EXPECT_EQ(session_conversation_length(*pipeline, "b").value(), 0u);
  // Each call increments a per-adapter counter, so two calls leave 2.
  ASSERT_TRUE(record_adapter_use(*pipeline, "vantro.telemetry"));
  ASSERT_TRUE(record_adapter_use(*pipeline, "vantro.telemetry"));
  EXPECT_EQ((*pipeline->state.adapter_uses.read().value()).at("vantro.telemetry"), 2u);
}

// A package's component sessions load before its declaration is lowered: a package that fails
// both reports the session failure; with loadable components the lowering failure shows.
TEST(WorkflowPackageSetup, SessionsLoadBeforeTheDeclarationIsLowered) {
  // The two flags are independent, which gives four combinations. The expected error is compared
  // as a prefix because the session failure text goes on with further detail.
  const struct {
    const char* name;
    bool missing_model;   // an ONNX component whose artifact does not exist
    bool unknown_invoke;  // a step invoking an undeclared component
    std::string error;    // the start of the setup error; empty: setup succeeds
  } cases[] = {
      {"both fail", true, true, "Failed to load workflow components: "},
      {"only the sessions fail", true, false, "Failed to load workflow components: "},
      {"only the lowering fails", false, true,
       "Failed to lower workflow metadata: workflow invoke references unknown component 'ghost'"},
      {"neither fails", false, false, ""},
  };
  // The package root is the temp directory, and the ONNX artifact name is one that is not expected
  // to exist there, so loading that component's session fails.
  const auto root = std::filesystem::temp_directory_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    md::WorkflowSpecWire spec;
    spec.components["host"].implementation = md::BindingImplementation{};
    if (c.missing_model) {
      md::OnnxImplementation onnx;
      onnx.artifact = "vantro-no-such-component.onnx";
      spec.components["model"].implementation = onnx;
    }
    // With unknown_invoke the step invokes "ghost", which no component declares; otherwise it
    // invokes the binding component "host".
    spec.steps.push_back(md::InvokeStep{c.unknown_invoke ? "ghost" : "host", {}, {{"y", "host.y"}}});
    PackageSetup setup;
    setup.package_root = root;
    auto pipeline = setup_workflow_pipeline(spec, setup);
    if (c.error.empty()) {
      EXPECT_TRUE(pipeline) << pipeline.error().to_string();
      continue;
    }
    ASSERT_FALSE(pipeline);
    // In the "both fail" case the session message wins, which shows that sessions load before
    // lowering.
    EXPECT_EQ(pipeline.error().to_string().substr(0, c.error.size()), c.error) << pipeline.error().to_string();
  }
}

// Any number of readers or one writer: a conflicting borrow is an internal error value, and the
// table is usable again once the borrow that blocked it is released.
TEST(WorkflowPipelineState, ConflictingBorrowsAreInternalErrors) {
  // The two expected texts differ only in their last words, "reading" against "writing".
  const std::string kReadRefused =
      "internal error: the workflow pipeline's adapter_uses table is already borrowed; it cannot be borrowed for "
      "reading now";
  const std::string kWriteRefused =
      "internal error: the workflow pipeline's adapter_uses table is already borrowed; it cannot be borrowed for "
      "writing now";
  PipelineState state;
  auto& uses = state.adapter_uses;
  {
    // Two live read borrows coexist, and a write requested while they are alive is refused with an
    // error value.
    auto first = ok(uses.read());
    auto second = ok(uses.read());
    auto write = uses.write();
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().to_string(), kWriteRefused);
  }
  {
    // While a writer is alive, both a new reader and a second writer are refused.
    auto writer = ok(uses.write());
    (*writer)["a"] = 1;
    auto read = uses.read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), kReadRefused);
    EXPECT_FALSE(uses.write());
  }
  // Leaving both scopes released every borrow, and the value written through the writer persisted.
  EXPECT_FALSE(uses.borrowed());
  EXPECT_EQ(ok(uses.read())->at("a"), 1u);

  // The pipeline's operations report a table borrowed elsewhere and change nothing.
  md::WorkflowSpecWire spec;
  auto pipeline = ok(setup_workflow_pipeline(spec));
  {
    // A held read borrow makes the write inside record_adapter_use fail with the write-refused
    // text, and the table stays empty.
    auto held = ok(pipeline->state.adapter_uses.read());
    auto recorded = record_adapter_use(*pipeline, "vantro.telemetry");
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().to_string(), kWriteRefused);
    EXPECT_TRUE(held->empty());
  }
  {
    // While stores is held for writing, drop_session_state fails and the effect survives. Once the
    // borrow is released, the same call succeeds and removes it.
    auto held = ok(pipeline->state.stores.write());
    held->effects.emplace(std::pair<std::string, std::string>{"a", "e"}, 1);
    EXPECT_FALSE(drop_session_state(*pipeline, "a"));
    EXPECT_EQ(held->effects.size(), 1u);
  }
  ASSERT_TRUE(drop_session_state(*pipeline, "a"));
  EXPECT_TRUE(ok(pipeline->state.stores.read())->effects.empty());
}

}  // namespace
}  // namespace vantro::engine::workflow

namespace vantro::engine::workflow {
namespace {

// A negative result means the first path orders first. Segment kind decides before any text, in
// the order LoopSetup < LoopBody < BranchCase < BranchDefault, and a proper prefix orders before
// its extensions.
TEST(WorkflowLocationPaths, OrderBySegmentThenPrefix) {
  const WorkflowLocationPath body{LoopBodySegment{"steps[0]"}};
  const WorkflowLocationPath body_case{LoopBodySegment{"steps[0]"}, BranchCaseSegment{"steps[0].steps[1]", "a"}};
  const WorkflowLocationPath case_a{BranchCaseSegment{"steps[2]", "a"}};
  const WorkflowLocationPath case_b{BranchCaseSegment{"steps[2]", "b"}};
  const WorkflowLocationPath fallback{BranchDefaultSegment{"steps[0]"}};
  const WorkflowLocationPath setup{LoopSetupSegment{"steps[9]"}};
  EXPECT_TRUE(workflow_path_cmp(body, body_case) < 0);  // a proper prefix is less
  EXPECT_TRUE(workflow_path_cmp(case_a, case_b) < 0);
  EXPECT_TRUE(workflow_path_cmp(body, case_a) < 0);     // LoopBody < BranchCase whatever the texts
  EXPECT_TRUE(workflow_path_cmp(case_b, fallback) < 0);
  EXPECT_TRUE(workflow_path_cmp(setup, body) < 0);
  EXPECT_TRUE(workflow_path_eq(case_a, WorkflowLocationPath{BranchCaseSegment{"steps[2]", "a"}}));
  EXPECT_FALSE(workflow_path_eq(case_a, case_b));
}

}  // namespace
}  // namespace vantro::engine::workflow

#include "pipeline/workflow/control.hpp"

namespace vantro::engine::workflow {
namespace {

// Only one semantic commit can begin per GenerationControl. A second attempt fails, and its
// message reports the control's state, which is 2 at that point.
TEST(WorkflowGenerationControl, OneSemanticCommitPerRequest) {
  GenerationControl control;
  EXPECT_TRUE(core::test::ok(begin_semantic_commit(control)));
  auto again = begin_semantic_commit(control);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "generation control cannot begin a second semantic commit from state 2");

  // The boundary callback records each checkpoint and returns token 5, and `stop` accepts 5, so a
  // stop is requested.
  GenerationControl stopping;
  std::vector<GenerationCheckpoint> seen;
  stopping.boundary = [&](GenerationCheckpoint c) -> std::expected<std::uint64_t, EngineError> {
    seen.push_back(c);
    return 5;
  };
  stopping.stop = [](std::uint64_t token) { return token == 5; };
  EXPECT_TRUE(core::test::ok(generation_stop_requested(stopping)));
  // On a stopped control, begin_semantic_commit returns false rather than an error, and the state
  // stays at 1.
  EXPECT_FALSE(core::test::ok(begin_semantic_commit(stopping)));
  EXPECT_EQ(stopping.state->load(), 1);
  // Exactly two checkpoints reached the boundary, in this order, across the stop query and the
  // refused commit.
  EXPECT_EQ(seen, (std::vector<GenerationCheckpoint>{GenerationCheckpoint::BeforeOutputPublication,
                                                      GenerationCheckpoint::BeforeSemanticCommit}));
  EXPECT_FALSE(core::test::ok(begin_semantic_commit(stopping)));  // stopped stays stopped, no further callback
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace vantro::engine::workflow
