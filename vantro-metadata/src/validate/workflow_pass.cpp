#include <fmt/format.h>

#include "vantro/metadata/lowering.hpp"
#include "vantro/metadata/workflow_checks.hpp"
#include "vantro/metadata/workflow_pass.hpp"

namespace vantro::metadata {

namespace {
constexpr std::string_view kStepsPath = "pipeline.workflow.steps";

void append(Findings& out, std::vector<std::string>&& more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}
}  // namespace

void validate_workflow(const WorkflowSpecWire& workflow, const SchemaVersion& authored, Findings& out) {
  check_emit_publication(workflow.steps, workflow, authored, kStepsPath, out);

  auto plan = plan_workflow_state(workflow);
  if (!plan) {
    if (plan.error().kind == WorkflowLoweringError::Kind::OutOfMemory) throw std::bad_alloc();
    out.push_back(fmt::format("pipeline.workflow lowering failed: {}", plan.error().text()));
    return;
  }

  check_workflow_contract_dtypes(workflow, out);

  auto cells = resolve_state_cells(workflow, plan->lowered);
  if (!cells) {
    if (cells.error().kind == WorkflowLoweringError::Kind::OutOfMemory) throw std::bad_alloc();
    out.push_back(fmt::format("pipeline.workflow lowering failed: {}", cells.error().text()));
    return;
  }
  append(out, std::move(*cells));
}

ValidationServices default_validation_services() {
  ValidationServices s;
  s.workflow_lowers = [](const WorkflowSpecWire& w) { return plan_workflow_state(w).has_value(); };
  s.validate_workflow = [](const WorkflowSpecWire& w, const SchemaVersion& v, Findings& out) {
    validate_workflow(w, v, out);
  };
  s.validate_adapters = [](const AdapterServiceContract& adapters, const WorkflowSpecWire* w, Findings& out) {
    if (w) check_adapter_selection(adapters.selection, *w, out);
  };
  return s;
}

}  // namespace vantro::metadata
