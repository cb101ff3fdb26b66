// The workflow validation pass over `pipeline.workflow`, and the validation services that run it
// with the real lowering and state planning.
#pragma once

#include <set>
#include <string>

#include "vantro/metadata/lowering.hpp"
#include "vantro/metadata/types.hpp"
#include "vantro/metadata/validate.hpp"

namespace vantro::metadata {

// Appends one finding per broken rule. A workflow that cannot be lowered yields
// "pipeline.workflow lowering failed: …" and nothing after it; findings from before stay.
void validate_workflow(const WorkflowSpecWire& workflow, const SchemaVersion& authored, Findings& out);

// The groups of the pass, in the order it runs them. Families: the provisional-publication rule
// over all outputs, then the revision version. Inputs return the initial SSA values (input names
// and accepted `present_as` predicates).
void check_output_families(const WorkflowSpecWire& workflow, Findings& out);
std::set<std::string> check_workflow_inputs(const WorkflowSpecWire& workflow, Findings& out);
void check_workflow_outputs(const WorkflowSpecWire& workflow, Findings& out);
// Names, implementations, port contracts, component contracts (adapter contracts by identity) and
// application overrides, component by component.
void check_workflow_components(const WorkflowSpecWire& workflow, Findings& out);
// State cell declarations: contract, session lease, recurrence axis, service group binding.
void check_state_cells(const WorkflowSpecWire& workflow, Findings& out);
// State service groups one by one (compressed-attention rules inside each turn), then the
// compressed-attention layers gathered across groups and their completeness.
void check_state_service_groups(const WorkflowSpecWire& workflow, Findings& out);
// Row scopes, packed values with their ownership levels, padding companions, level extents, one
// meaning per (offsets, owner) pair, batch capacities, and owner maps an application may not supply.
void check_packed_values(const WorkflowSpecWire& workflow, Findings& out);
// Who owns each cell and when it is released.
void check_state_ownership(const WorkflowSpecWire& workflow, Findings& out);
// Session-scoped cells: their service group aliases and conversation continuations; then the
// semantic session cells nothing carries (from the state plan's `partition`, when given) and
// more than one continuation.
void check_session_continuation(const WorkflowSpecWire& workflow, Findings& out,
                                const FixedShapePartition* partition = nullptr);

// The `adapters` section against the workflow (null without one).
void validate_adapters(const AdapterServiceContract& adapters, const WorkflowSpecWire* workflow, Findings& out);

// The flat-block contract of a DFlash proposal execution (nothing for other executions).
void validate_dflash_flat_block(const SpeculativeContract& speculative, const WorkflowSpecWire& workflow,
                                Findings& out);

// The services `validate_inference_metadata` uses outside tests: lowering through
// `plan_workflow_state`, the workflow pass, the adapter service checks, the generation-loop
// EOS checks and the DFlash flat-block checks.
ValidationServices default_validation_services();

}  // namespace vantro::metadata
