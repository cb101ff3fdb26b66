// The walk of a lowered workflow step tree: SSA definitions and reads, port bindings and their
// contracts, emits, loops, branches and effect tokens, each broken rule appended as a sentence.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "vantro/metadata/lowering.hpp"
#include "vantro/metadata/types.hpp"
#include "vantro/metadata/validate.hpp"

namespace vantro::metadata {

// What is visible at one point of the walk.
struct StepScopes {
  std::set<std::string> defined;                    // SSA values defined so far
  std::map<std::string, TensorContract> contracts;  // values whose contract is known
  StringMap tokens;                                 // effect -> current token
  std::set<std::string> produced;                   // every effect token produced so far
};

// Walks `node` at `location` with `scopes`, which it extends with what the node defines.
void validate_step_tree(const WorkflowNode& node, const WorkflowSpecWire& workflow, const SchemaVersion& version,
                        StepScopes& scopes, std::string_view location, Findings& out);

// The scopes the walk starts from: the initial SSA values, the contracts of the inputs and of
// their `present_as` predicates (a bool scalar each), and the initial token of every effect.
StepScopes initial_step_scopes(const WorkflowSpecWire& workflow, std::set<std::string> initial_values,
                               const StringMap& initial_tokens);

// Cells a subtree leaves with a new value -> that value (or, past a nested branch, its output).
StringMap exported_state_updates(const WorkflowNode& node);

// Protocol role bindings (role -> port, in role order) against the ports of `component`:
// direction "input" needs an input port, "either" an input or else an output port. An
// undeclared component is left to its caller.
void check_protocol_role_ports(const std::map<std::string, WorkflowComponent>& components, const StringMap& bindings,
                               const std::string& component, std::string_view direction, std::string_view label,
                               Findings& out);
// One description unchanged, else "ambiguous sources (a or b)".
std::string describe_source_lineage(const std::set<std::string>& sources);
// The proved source's description, else "SSA value '{}' with no proved semantic source".
std::string semantic_source_text(const std::optional<std::string>& source, std::string_view value);

// Dtype classes: exact texts, case included.
bool is_float_dtype(std::string_view dtype);
bool is_integer_dtype(std::string_view dtype);

// SSA definitions and reads.
void define_ssa_value(const std::string& value, std::set<std::string>& defined, std::string_view label, Findings& out);
void require_defined_value(const std::string& value, const std::set<std::string>& defined, std::string_view label,
                           Findings& out);

// A value bound to a place with its own contract ("from" is the value's). The prefix form is for
// an emit publishing a valid-length prefix: the last axis is not compared.
void check_contract_compatibility(const TensorContract& from, const TensorContract& to, std::string_view label,
                                  Findings& out);
void check_prefix_emission_compatibility(const TensorContract& from, const TensorContract& to, std::string_view label,
                                         Findings& out);
// A value against a state cell's contract; the recurrence axis of a bounded cell is exempt, that
// of a growing cell only when `growth_axis_exempt`.
void check_state_contract_compat(const TensorContract& value, const TensorContract& state,
                                 const ShapeRecurrence& recurrence, bool growth_axis_exempt, std::string_view label,
                                 Findings& out);

// 7, 'n', Any; "shared", "request_aligned on axis 0", ...
std::string format_dimension(const TensorDimension& d);
std::string format_batch_layout(const BatchLayout& layout);

// Generation loops (termination `generation_eos`) anywhere in `steps`: package EOS ids present,
// and a stop-decision component invoked inside the loop.
void validate_generation_eos_loops(std::span<const WorkflowStep> steps, const WorkflowSpecWire& workflow,
                                   bool package_eos, Findings& out);
// Adds to `result` every name of `names` that an emit step within `step` publishes.
void collect_emitted_values_in(const WorkflowStep& step, const std::set<std::string>& names,
                               std::set<std::string>& result);

// Reads of an optional input outside the "true" case of a branch on its presence predicate.
void check_present_as_reads(const WorkflowNode& root, const std::string& input, const std::string& predicate,
                            std::string_view path, Findings& out);
// Padded carriers bound to a component with the valid_lengths companion their own dataflow proves.
void check_padded_carrier_bindings(const WorkflowNode& root, const WorkflowSpecWire& workflow, std::string_view path,
                                   Findings& out);
// The token_ids port of every token-context component bound to a value proved to be token ids.
void check_token_ids_provenance(const WorkflowNode& root, const WorkflowSpecWire& workflow, std::string_view path,
                                Findings& out);
// Emits against their declared outputs: one batch layout per output, then per emit its row axis,
// padding and packing companions, layout, and in a serving workflow per-request layouts.
// `contracts` are the value contracts after the step walk.
void check_output_emits(const WorkflowNode& root, const WorkflowSpecWire& workflow,
                        const std::map<std::string, TensorContract>& contracts, std::string_view path, Findings& out);
// Component effect domains described in `pipeline.workflow.effects`; those descriptions.
void check_effect_declarations(const WorkflowSpecWire& workflow, Findings& out);
// `pipeline.workflow.serving`: bound groups, `accepted_len`, and the control cells against the
// values the step walk defined.
void check_serving_controls(const WorkflowSpecWire& workflow, const StepScopes& scopes, Findings& out);

}  // namespace vantro::metadata
