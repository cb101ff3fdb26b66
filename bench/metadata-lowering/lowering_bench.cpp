// Lowering and planning a generated workflow of N and 2N top-level steps; the ratio of the two
// times shows how the work grows (2 for linear growth).
#include <fmt/format.h>

#include "bench_harness.hpp"
#include "vantro/metadata/lowering.hpp"

using namespace vantro::metadata;

namespace {

// Every port and state cell uses this int64 contract of shape [1].
TensorContract scalar() {
  TensorContract c;
  c.dtype = "int64";
  c.shape = {std::uint64_t{1}};
  return c;
}

// Repeats a block of invoke, emit, loop (carrying one served cell) and a two-way branch.
WorkflowSpecWire generated(std::size_t steps) {
  // Component "w" has the io effect and "d" none; both share the kv_in/kv_out ports.
  WorkflowSpecWire w;
  WorkflowComponent c;
  c.implementation = BindingImplementation{};
  c.ports.inputs["kv_in"] = scalar();
  c.ports.outputs["kv_out"] = scalar();
  c.effects = {"io"};
  w.components["w"] = c;
  c.effects = {};
  w.components["d"] = c;
  ServingServiceContract serving;
  serving.active = "a";
  serving.done = "d";
  // Four cells, kv0..kv3, in service group "g", each aliased to w's kv_in and kv_out.
  for (int i = 0; i < 4; ++i) {
    const std::string cell = fmt::format("kv{}", i);
    WorkflowStateCell s;
    s.contract = scalar();
    s.initializer = "seed";
    s.service_group = "g";
    w.state[cell] = s;
    serving.state_service.groups["g"].ports["w"][cell] = StatePortAlias{"kv_in", "kv_out", {}, {}, {}};
  }
  serving.state_service.groups["g"].layout = "head_major_bnsh";
  w.serving = serving;
  // Each pass adds four top-level steps, and the loop ends once the count reaches `steps`: 5000
  // takes exactly 1250 passes. Each loop carries cell kv(i % 4), so all four cells are used.
  for (std::size_t i = 0; w.steps.size() < steps; ++i) {
    w.steps.emplace_back(InvokeStep{"w", {{"kv_in", "kv0"}}, {{"kv_out", fmt::format("v{}", i)}}});
    EmitStep e;
    e.output = "tokens";
    e.value = "t";
    w.steps.emplace_back(e);
    LoopStep loop;
    loop.continue_when = "c";
    loop.max_iterations = "m";
    loop.steps.emplace_back(InvokeStep{"d", {}, {}});
    loop.carried.push_back(WorkflowCarry{fmt::format("kv{}", i % 4), std::nullopt, fmt::format("n{}", i)});
    w.steps.emplace_back(std::move(loop));
    BranchStep br;
    br.predicate = "p";
    br.cases.emplace("a", InvokeStep{"w", {}, {{"kv_out", "x"}}});
    br.cases.emplace("b", InvokeStep{"d", {}, {}});
    w.steps.emplace_back(std::move(br));
  }
  return w;
}

double plan_seconds(const WorkflowSpecWire& w) {
  // Best of 5 runs of planning plus cell resolution over the plan's lowered form; keep stops the
  // result from being optimised away.
  return vantro::bench::best_seconds(5, [&] {
    auto plan = plan_workflow_state(w);
    auto diags = resolve_state_cells(w, plan->lowered);
    vantro::bench::keep(diags);
  });
}

}  // namespace

int main() {
  // The two inputs are 5000 and 10000 steps.
  const std::size_t n = 5000;
  const WorkflowSpecWire small = generated(n);
  const WorkflowSpecWire large = generated(2 * n);
  const double t1 = plan_seconds(small);
  const double t2 = plan_seconds(large);
  // Reported as t2 against t1: a ratio near 2 means linear growth, near 4 quadratic.
  vantro::bench::Report("lowering-bench", fmt::format("plan_{}_steps", 2 * n), t2, "s")
      .baseline(fmt::format("plan_{}_steps", n), t1)
      .print();
  return 0;
}
