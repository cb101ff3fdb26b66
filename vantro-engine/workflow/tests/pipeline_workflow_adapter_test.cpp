// Adapter components invoked by a workflow turn through the built-in adapter registry.
#include <gtest/gtest.h>

#include "core_fakes.hpp"
#include "pipeline/workflow/turn.hpp"

namespace vantro::engine::workflow {
namespace {

namespace md = metadata;
using core::test::ok;
using core::test::text_of;

// Only the dtype is set; the shape stays as a default-constructed TensorContract has it.
md::TensorContract scalar(std::string dtype) {
  md::TensorContract c;
  c.dtype = std::move(dtype);
  return c;
}

// Each component built here asks for ABI vantro.telemetry at version 1 and declares a Semantic
// contract. Its only parameter, "action", picks what the handler does, and the bindings map the
// handler's names to port names.
md::WorkflowComponent telemetry(std::string action, md::StringMap bindings) {
  md::WorkflowComponent c;
  c.implementation = md::AdapterImplementation{"vantro.telemetry", "1", std::nullopt};
  c.contract = md::ComponentContract{"vantro.telemetry", "1", md::EquivalenceClass::Semantic, std::move(bindings),
                                     {{"action", md::ScalarValue(std::move(action))}}};
  return c;
}

// clock (start) -> t0 -> lap (elapsed) -> elapsed, emitted as "ms".
md::WorkflowSpecWire timed_workflow() {
  md::WorkflowSpecWire spec;
  auto clock = telemetry("start", {{"timestamp", "ts"}});
  clock.ports.outputs["ts"] = scalar("int64");
  auto lap = telemetry("elapsed", {{"timestamp", "ts"}, {"duration_ms", "ms"}});
  lap.ports.inputs["ts"] = scalar("int64");
  lap.ports.outputs["ms"] = scalar("float32");
  spec.components["clock"] = clock;
  spec.components["lap"] = lap;
  spec.outputs["ms"].contract = scalar("float32");
  spec.outputs["ms"].role = md::WorkflowOutputRole::Tensor;
  // The clock writes its "ts" port into the workflow value "t0", which the lap step reads back as
  // its own "ts". Lap's "ms" lands in "elapsed", the value the emit publishes.
  spec.steps.push_back(md::InvokeStep{"clock", {}, {{"ts", "t0"}}});
  spec.steps.push_back(md::InvokeStep{"lap", {{"ts", "t0"}}, {{"ms", "elapsed"}}});
  md::EmitStep emit;
  emit.value = "elapsed";
  emit.output = "ms";
  spec.steps.push_back(emit);
  return spec;
}

TEST(WorkflowAdapterInvoke, BuiltInAdaptersRunAndFailWithoutLeavingOutputs) {
  struct Case {
    const char* name;
    std::function<void(md::WorkflowSpecWire&)> edit;
    std::string error;  // empty: the turn commits
  };
  // An error of "*" accepts any failure text. The last case only needs the clock's float32 claim
  // on an int64 port to be refused.
  const Case cases[] = {
      {"start and elapsed", nullptr, ""},
      {"an ABI no adapter implements",
       [](auto& spec) { spec.components["lap"].implementation = md::AdapterImplementation{"vantro.unknown", "7", std::nullopt}; },
       "workflow adapter 'lap' requires unsupported ABI vantro.unknown@7"},
      {"a version the registry does not list",
       [](auto& spec) { spec.components["lap"].implementation = md::AdapterImplementation{"vantro.telemetry", "2", std::nullopt}; },
       "workflow adapter 'lap' requires unsupported ABI vantro.telemetry@2"},
      {"the handler's own refusal",
       [](auto& spec) { spec.components["lap"].contract->parameters["action"] = md::ScalarValue(std::string("rewind")); },
       "workflow telemetry adapter has unknown action 'rewind'"},
      {"an output outside its port contract",
       [](auto& spec) { spec.components["clock"].ports.outputs["ts"] = scalar("float32"); }, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = timed_workflow();
    if (c.edit) c.edit(spec);
    auto pipeline = ok(setup_workflow_pipeline(spec));
    // The workflow declares no inputs, so an empty pass is enough, and the turn runs with no host.
    auto r = execute_workflow_turn(*pipeline, PreparedPass{}, nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << text_of(r.error());
      ASSERT_TRUE(r->env.contains("ms"));
      const auto ms = ok(r->env.get("ms")->to_vec_f32());
      ASSERT_EQ(ms.size(), 1u);
      // Elapsed time depends on the clock, so only a single non-negative value is checked.
      EXPECT_GE(ms[0], 0.0f);
      continue;
    }
    ASSERT_FALSE(r);
    if (c.error != "*") {
      EXPECT_EQ(text_of(r.error()), c.error);
    }
  }
}

}  // namespace
}  // namespace vantro::engine::workflow
