// Proofs over an authored workflow that a proposer/target pair implements the version-1 candidate
// tree: control regions and the verification seam, exact SSA consumption, driver placeholders,
// transparent branch phis and the one canonical generated-token emit. Every refusal is a text.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/workflow/turn_records.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::turns {

using ControlProvenance = workflow::WorkflowLocationPath;

// Orders provenance paths by `workflow::workflow_path_cmp`, so any two paths that compare equal
// there share one key in `ControlRegions`.
struct ControlProvenanceLess {
  bool operator()(const ControlProvenance& a, const ControlProvenance& b) const {
    return workflow::workflow_path_cmp(a, b) < 0;
  }
};

// One entry of a control region. `kind` decides which fields carry meaning: `component` for an
// Invocation, the emit fields for an Emit, and `structure` for a Structure. The fields that don't
// apply keep their defaults.
struct RegionEntry {
  enum class Kind { Invocation, Emit, Structure };
  Kind kind = Kind::Invocation;
  std::string location;
  std::string component;  // invocation
  // emit
  std::string value;
  std::string output;
  std::optional<std::string> when;
  std::optional<std::string> valid_length;
  // An emit entry that doesn't set a mode reads as Replace.
  metadata::WorkflowEmitMode mode = metadata::WorkflowEmitMode::Replace;
  // Only "loop" or "branch" are expected here, and only when `kind` is Structure.
  std::string structure;  // "loop" or "branch"
};

using ControlRegions = std::map<ControlProvenance, std::vector<RegionEntry>, ControlProvenanceLess>;
// Branch location -> (its provenance, its index in its region).
using DominanceMap = std::map<std::string, std::pair<ControlProvenance, std::uint64_t>>;

// Each definition records where a phi is defined and its position (`index`) within its region. Its
// labelled inputs are kept in their authored order.
struct PhiDefinition {
  std::string location;
  ControlProvenance provenance;
  std::uint64_t index = 0;
  std::vector<std::pair<std::string, std::string>> inputs;  // (label, value)
};
using PhiDefinitions = std::map<std::string, std::vector<PhiDefinition>>;

// `step` is a non-owning pointer and is null until filled. `location` is the step's location
// string.
struct LocatedInvocation {
  const metadata::InvokeStep* step = nullptr;
  std::string location;
};

// The default root for the location strings built by the lookups below.
inline constexpr const char* kWorkflowRoot = "pipeline.workflow.steps";

// The first Invoke of `component` in document order.
std::optional<LocatedInvocation> find_component_invocation(const std::vector<metadata::WorkflowStep>& steps,
                                                           const std::string& component,
                                                           const std::string& root = kWorkflowRoot);
// Groups the entries of every control region under its provenance path, ordered by
// `ControlProvenanceLess`.
ControlRegions collect_control_regions(const std::vector<metadata::WorkflowStep>& steps,
                                       const std::string& root = kWorkflowRoot);
// Returns a pair of strings when some step produces `value`, and nullopt when none does.
std::optional<std::pair<std::string, std::string>> find_value_producer(const std::vector<metadata::WorkflowStep>& steps,
                                                                       const std::string& value);
std::string describe_value_provenance(const metadata::WorkflowSpecWire& workflow, const std::string& value);
std::string debug_provenance(const ControlProvenance& provenance);

// The checks below return an empty success or a refusal text. They raise no `EngineError`.
std::expected<void, std::string> require_driver_placeholder(const metadata::WorkflowSpecWire& workflow,
                                                            const std::string& location, const std::string& port,
                                                            const std::string& bound, const std::string& supplies);
std::expected<void, std::string> prove_exact_ssa_input(const metadata::WorkflowSpecWire& workflow,
                                                       const std::string& location, const std::string& port,
                                                       const std::string& proposer, const std::string& proposer_port,
                                                       const std::string& expected, const std::string& bound);

// The proposer and target locations, the region both sit in, and each one's index within that
// region. `in_loop_body` records whether that region is a loop body.
struct ControlSeam {
  std::string proposer_location;
  std::string target_location;
  ControlProvenance provenance;
  std::uint64_t proposer_index = 0;
  std::uint64_t target_index = 0;
  bool in_loop_body = false;
};
// On refusal the string explains why no seam was found between `proposer` and `target`.
std::expected<ControlSeam, std::string> prove_control_seam(const std::vector<metadata::WorkflowStep>& steps,
                                                           const std::string& proposer, const std::string& target);

// Builds the phi table from `steps` and the branch positions in `dominance`. A refusal comes back
// as text.
std::expected<PhiDefinitions, std::string> collect_transparent_phis(const std::vector<metadata::WorkflowStep>& steps,
                                                                    const DominanceMap& dominance);
// `visited` is changed in place. This function and `format_transparent_phi_error` take the same
// parameters, so a caller that passes one set to both shares the names each has recorded.
std::expected<void, std::string> resolve_accepted_path_provenance(const metadata::WorkflowSpecWire& workflow,
                                                                  const std::string& value, const std::string& binding,
                                                                  const ControlProvenance& target_provenance,
                                                                  std::uint64_t target_index,
                                                                  const PhiDefinitions& phis,
                                                                  std::set<std::string>& visited);
// Resolves every input of the transparent phi `phi` (defined by `def`) in order; the first failure
// reads "{label} of transparent phi '{phi}' at {location}: {inner}".
std::expected<void, std::string> format_transparent_phi_error(const metadata::WorkflowSpecWire& workflow,
                                                              const std::string& phi, const PhiDefinition& def,
                                                              const std::string& binding,
                                                              const ControlProvenance& target_provenance,
                                                              std::uint64_t target_index, const PhiDefinitions& phis,
                                                              std::set<std::string>& visited);

// Equality is defaulted and compares only `path`.
struct CandidateTreeTokenEmitSite {
  std::string path;
  friend bool operator==(const CandidateTreeTokenEmitSite&, const CandidateTreeTokenEmitSite&) = default;
};
// The output port found to carry the generated token, together with every emit site that writes
// it.
struct CanonicalTokenOutput {
  std::string output;
  std::vector<CandidateTreeTokenEmitSite> sites;
};
// Returns the canonical output and its sites, or a text naming why `output` under `binding` is not
// the one canonical token emit.
std::expected<CanonicalTokenOutput, std::string> prove_canonical_token_output(const metadata::WorkflowSpecWire& workflow,
                                                                              const std::string& binding,
                                                                              const std::string& output,
                                                                              const std::string& target_location);

}  // namespace vantro::engine::turns
