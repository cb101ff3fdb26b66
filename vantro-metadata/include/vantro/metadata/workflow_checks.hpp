// Checks of the workflow declaration that the workflow validation pass runs, the display names
// its messages use, and the refusal of an extension requirement.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vantro/metadata/load.hpp"
#include "vantro/metadata/types.hpp"
#include "vantro/metadata/validate.hpp"

namespace vantro::metadata {

// Emit steps against the outputs they publish to: payloads, streams, guards, family permissions.
// Steps are walked in the document form, so this holds even when lowering fails.
void check_emit_publication(std::span<const WorkflowStep> steps, const WorkflowSpecWire& workflow,
                            const SchemaVersion& authored, std::string_view path, Findings& out);

// One contract: a request_expanded factor of 0, then a dtype the format cannot name.
void check_contract_dtype_and_expansion(std::string_view label, const TensorContract& contract, Findings& out);
// The same over every declared contract of the workflow, with their labels.
void check_workflow_contract_dtypes(const WorkflowSpecWire& workflow, Findings& out);

// Values that steer execution: a bool per row; an integer scalar or static [1]; an integer scalar
// or rank-one tensor. `label` starts every message; the dtype message comes before the rank one.
void check_bool_control_contract(const TensorContract& contract, std::string_view label, Findings& out);
void check_integer_control_contract(const TensorContract& contract, std::string_view label, Findings& out);
void check_integer_scalar_contract(const TensorContract& contract, std::string_view label, Findings& out);

// One workflow input named by `adapters.selection`: a required request/application input, row
// aligned on axis 0, with the exact dtype, shape ([batch] or [batch, max_adapters]) and runtime
// role at version "1.0". At most one finding.
void check_adapter_selection_input(const std::map<std::string, WorkflowInput>& inputs, const std::string& name,
                                   std::string_view dtype, std::size_t rank, std::uint64_t max_adapters,
                                   RuntimeInputRole role, std::string_view label, Findings& out);
// Every field of the selection: segments, adapter_counts, scales, then active when declared.
void check_adapter_selection(const AdapterSelectionContract& selection, const WorkflowSpecWire& workflow, Findings& out);

// Display names of schema enums in messages.
std::string_view display_name(RuntimeInputRole v);
std::string_view display_name(AdapterWeightFormat v);
std::string_view display_name(StateKind v);
std::string_view display_name(CompressionRatio v);
std::string_view display_name(StatePortRole v);
std::string_view display_name(WorkflowEmitMode v);
std::string display_name(const WorkflowOutputFamily& v);  // Revisions { version: "2" }

// An extension a document requires that this runtime cannot honour.
struct UnregisteredIdentity {
  std::string surface, registered;
};
struct UnregisteredVersion {
  std::string surface, registered;
};
struct WrongSurface {
  std::string surface, registered_surface, declare_at;
};
struct RegistryStatus {
  std::string status, consumer, scope;
};
struct UnsupportedConsumer {
  std::string consumer, scope, reason;
};
struct ExtensionRequirementError {
  std::string location, identity, version, remedy;
  std::variant<UnregisteredIdentity, UnregisteredVersion, WrongSurface, RegistryStatus, UnsupportedConsumer> detail;
  std::string text() const;
};

}  // namespace vantro::metadata
