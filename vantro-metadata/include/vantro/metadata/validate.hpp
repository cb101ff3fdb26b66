// Semantic validation of a parsed inference-metadata document: every rule the schema alone cannot
// state, reported as complete sentences in a fixed order (the whole list, never the first only).
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "vantro/metadata/load.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::metadata {

using Findings = std::vector<std::string>;

// The validators that live with workflow lowering and the extension registry, injected so this
// pass does not depend on them. An operation left empty checks nothing (and `workflow_lowers`
// left empty counts every workflow as lowerable).
struct ValidationServices {
  // Whether the workflow can be lowered and its state planned; checks that need the lowered
  // workflow are skipped silently when it cannot (the workflow validation reports why).
  std::function<bool(const WorkflowSpecWire&)> workflow_lowers;
  // The workflow validation pass, given the authored version (v1.0 when unreadable).
  std::function<void(const WorkflowSpecWire&, const SchemaVersion&, Findings&)> validate_workflow;
  // Adapter services against the workflow (null when there is none).
  std::function<void(const AdapterServiceContract&, const WorkflowSpecWire*, Findings&)> validate_adapters;
  // End-of-sequence checks of generation loops: top-level steps, the workflow, whether the package
  // declares a non-empty `eos_token_id`.
  std::function<void(std::span<const WorkflowStep>, const WorkflowSpecWire&, bool, Findings&)>
      validate_generation_eos_loops;
  // The flat-block proposal checks of a DFlash speculative contract (run after the built-in
  // speculative checks of the proposal execution).
  std::function<void(const InferenceMetadata&, Findings&)> validate_dflash_proposal;
};

// Runs every check; an empty list means the document is valid. Pure: reads no files. The error
// is only ever out of memory (or an exception escaping an injected validator, as a Parse error).
std::expected<Findings, MetadataLoadError> validate_inference_metadata(const InferenceMetadata& doc,
                                                                       const ValidationServices& services = {});

// The individual steps, in the order the entry runs them (each appends to `out`).
void check_tool_protocol(const InferenceMetadata& doc, Findings& out);
void gate_schema_version(const InferenceMetadata& doc, const SchemaVersion& authored, Findings& out);
void check_preprocessing_adapters(const InferenceMetadata& doc, const ValidationServices& services, Findings& out);
void check_token_facts(const InferenceMetadata& doc, const SchemaVersion& workflow_version,
                       const ValidationServices& services, Findings& out);
void check_generation_overrides(const InferenceMetadata& doc, Findings& out);
void check_task_profiles(const InferenceMetadata& doc, Findings& out);
// The speculative contract against the workflow (nothing without `speculative`). Effects are
// checked for the proposer's and the target's components.
void validate_speculative_contract(const InferenceMetadata& doc, Findings& out,
                                   const ValidationServices& services = {});

// A component-and-output reference that must name `expected` (the speculative `role`, "target"
// or "proposer"), a declared component, and one of its output ports; at most one finding.
void check_speculative_value_ref(const WorkflowSpecWire& workflow, const SpeculativeValueRef& ref,
                                 std::string_view expected, std::string_view role, std::string_view label,
                                 Findings& out);

}  // namespace vantro::metadata
