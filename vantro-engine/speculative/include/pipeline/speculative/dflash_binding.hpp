// The execution binding of a DFlash speculative contract: the proposer and target invocations of
// the workflow with the target's prompt-token input, the values bound to their ports, and the
// rollback states they read read-write (baseline participants at admission, transaction-local
// inputs inside the turn).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pipeline/workflow/host.hpp"
#include "pipeline/workflow/value_env.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::speculative {

// One component invocation of the workflow's step tree.
struct ComponentInvocationBindings {
  workflow::PortBindings inputs;   // input port -> workflow value
  workflow::PortBindings outputs;  // output port -> workflow value
};

// One access of a component to a state cell.
struct StateAccess {
  std::string state;
  std::string input_port;
  std::optional<std::string> output_port;
  bool read_only = false;
};
// Component name -> its accesses, in table order.
using StateAccessGroup = std::map<std::string, std::vector<StateAccess>, std::less<>>;

// What the DFlash resolution reads of the lowered workflow.
struct DFlashWorkflowView {
  std::map<std::string, ComponentInvocationBindings, std::less<>> invocations;  // first invocation per component
  std::map<std::string, metadata::RuntimeInputRole, std::less<>> declared_inputs;  // workflow input -> role
  std::optional<std::vector<StateAccessGroup>> state_access;                      // groups in key order
};

// The DFlash plan's contract and, per component, input port -> bound workflow value.
struct DFlashPlanView {
  const metadata::SpeculativeContract* contract = nullptr;
  workflow::PortBindings target_inputs;
  workflow::PortBindings proposer_inputs;
};

struct DFlashExecutionBinding {
  std::string prompt_tokens_input;
  ComponentInvocationBindings target;
  ComponentInvocationBindings proposer;
  const metadata::SpeculativeContract* contract = nullptr;
  const metadata::DflashFlatBlockProposal* proposal = nullptr;
};

// A tensor readable on the host: borrowed when host-resident, else a host copy.
class TensorHostView {
 public:
  static std::expected<TensorHostView, EngineError> of(const ort::OrtTensor& tensor);
  const ort::OrtTensor& get() const { return owned_ ? *owned_ : *borrowed_; }
  bool borrowed() const { return !owned_; }

 private:
  const ort::OrtTensor* borrowed_ = nullptr;
  std::shared_ptr<ort::OrtTensor> owned_;
};

// "Base", or "SelectorConvolutionV1 { selector: ..., convolution: ... }".
std::string dflash_structure_text(const metadata::DFlashStructure& structure);

std::expected<DFlashExecutionBinding, EngineError> resolve_dflash_execution(const metadata::SpeculativeContract& contract,
                                                                            const DFlashWorkflowView& workflow);
// Proposer compared first, then target.
std::optional<std::string> dflash_bound_value(const DFlashPlanView& plan, std::string_view component,
                                              std::string_view port);
std::optional<std::string> read_write_state_of_port(const DFlashWorkflowView& workflow, std::string_view component,
                                                    std::string_view port);
std::optional<std::string> state_output_port(const DFlashWorkflowView& workflow, std::string_view component,
                                             std::string_view state);

using DFlashParticipants = std::map<std::string, TensorHostView, std::less<>>;
std::expected<DFlashParticipants, EngineError> collect_dflash_rollback_participants(const DFlashPlanView& plan,
                                                                                    const DFlashWorkflowView& workflow,
                                                                                    const workflow::ValueEnv& values);
// Adds the host views of the transaction-local state values under the workflow values the target's
// and proposer's read-write ports are bound to.
std::expected<void, EngineError> bind_dflash_rollback_inputs(
    const DFlashPlanView& plan, const DFlashWorkflowView& workflow,
    const workflow::ValueEnv& transaction_local, std::map<std::string, TensorHostView, std::less<>>& inputs);

}  // namespace vantro::engine::speculative
