// The two hosted seams of candidate-tree generation: the proposer seam drafts a tree of candidate
// tokens, the target seam scores and verifies it, keeps what the budget allows, and recomputes the
// rollback state on the accepted path. Between the steps the host observes cancellation.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/decode_core/decode_core.hpp"
#include "engine/errors/session_errors.hpp"
#include "pipeline/workflow/control.hpp"
#include "pipeline/workflow/host.hpp"
#include "speculative/tree/topology.hpp"
#include "speculative/tree/verification.hpp"
#include "vantro/engine/decode/generate_options.hpp"
#include "vantro/engine/decode/sampling_rng.hpp"

namespace vantro::engine::speculative {

using GenerationControl = workflow::GenerationControl;

// What a proposer produced for one step.
struct CandidateTreeProposal {
  CandidateTree tree;
  std::vector<std::vector<float>> proposal_rows;  // anchor row, then one per node; empty under greedy
};

struct PendingProposal {
  std::vector<TokenId> context;
  CandidateTreeProposal proposal;
};

// One verified step: the tree's tokens and parents and what verification committed.
struct AcceptedPathRecord {
  std::vector<TokenId> node_tokens;
  std::vector<std::optional<std::size_t>> node_parents;
  std::vector<std::size_t> accepted_nodes;
  std::vector<TokenId> committed_tokens;
};

using RollbackParticipants = std::map<std::string, ort::OrtTensor, std::less<>>;

// Why a candidate-tree generation stopped: a finish kind, or the parsed tool calls.
using CandidateTreeStopReason = std::variant<FinishReason::Kind, workflow::ToolCalls>;

// The operations of the component invoker and the workflow runtime the seams call.
class CandidateTreeComponents {
 public:
  virtual ~CandidateTreeComponents() = default;
  // The baseline values of the rollback states, from the invocation's workflow values.
  virtual std::expected<RollbackParticipants, EngineError> collect_rollback_participants(
      workflow::HostedInvocation& invocation) = 0;
  // Runs `component`; its outputs go into `*invocation.env`.
  virtual std::expected<void, EngineError> invoke(std::string_view component, const ort::OrtTensor& context,
                                                  const CandidateTreeProposal* proposal,
                                                  const ort::OrtTensor& accepted, RollbackParticipants& participants,
                                                  workflow::HostedInvocation& invocation) = 0;
  virtual std::expected<CandidateTreeProposal, EngineError> read_proposal(workflow::HostedInvocation& invocation) = 0;
  // Verifies the proposal against the target's outputs: the accepted nodes, and as tokens the
  // accepted path's tokens followed by the target's own token.
  virtual std::expected<TreeGreedyOutcome, EngineError> verify(const CandidateTreeProposal& proposal, bool greedy,
                                                               decode::SamplingRng* rng,
                                                               workflow::HostedInvocation& invocation) = 0;
  // The output port a component declares under the state's name, when it declares one.
  virtual std::optional<std::string> state_output_port(std::string_view component, std::string_view state) const = 0;
  virtual std::expected<ort::OrtTensor, EngineError> copy_value(const ort::OrtTensor& value) const = 0;
};

// The host state the seams read and write (one per request).
struct CandidateTreeSeamState {
  std::string proposer_name, target_name;
  std::string proposer_site, target_site;
  decode::GenerateOptions options;
  std::vector<TokenId> generated;
  std::optional<PendingProposal> pending;
  std::optional<RollbackParticipants> participants;
  workflow::PortBindings proposer_bindings, target_bindings;  // output port -> workflow value
  std::vector<AcceptedPathRecord> records;
  std::uint64_t steps = 0;
  workflow::StagedToolProtocol* tool_protocol = nullptr;
  const values::TokenTextDecoder* tokenizer = nullptr;
  std::optional<CandidateTreeStopReason> stop_reason;
  std::optional<FinishReason::Kind> finish;
  bool terminal_observed = false;
  GenerationControl* control = nullptr;
  std::function<std::expected<void, EngineError>(GenerationBoundary)> checkpoint;
  std::function<bool()> stop_probe;
  bool turn_begun = false;
  std::optional<workflow::TurnTransactionId> turn;
  decode::SamplingRng* rng = nullptr;
  std::string accepted_tokens_output;  // value name of the accepted-token output
};

// The committed step of a target seam.
struct CommittedStep {
  std::vector<TokenId> tokens;
  std::vector<TokenId> context;
};

std::expected<void, EngineError> enter_proposer_seam(CandidateTreeSeamState& host, CandidateTreeComponents& components,
                                                     std::span<const TokenId> context,
                                                     workflow::HostedInvocation& invocation);
std::expected<CommittedStep, EngineError> enter_target_seam(CandidateTreeSeamState& host,
                                                            CandidateTreeComponents& components,
                                                            workflow::HostedInvocation& invocation);
std::expected<void, EngineError> commit_accepted_path(CandidateTreeSeamState& host, CandidateTreeComponents& components,
                                                      std::span<const TokenId> new_context,
                                                      std::span<const TokenId> kept,
                                                      const CandidateTreeProposal& proposal,
                                                      workflow::HostedInvocation& invocation);

struct CollectedState {
  std::string state;
  std::string value;
  ort::OrtTensor copy;
};
// The recomputed state values of `component`, in ascending state name order.
std::expected<std::vector<CollectedState>, EngineError> collect_state_outputs(const CandidateTreeSeamState& host,
                                                                              const CandidateTreeComponents& components,
                                                                              std::string_view component,
                                                                              const workflow::PortBindings& bindings,
                                                                              const workflow::ValueEnv& outputs);

// At most once per request; tool calls from the protocol become the stop reason (finish 4).
std::expected<void, EngineError> observe_terminal_boundary(CandidateTreeSeamState& host, std::string_view text);
// Cancellation between steps.
std::expected<void, EngineError> observe_candidate_tree_boundary(CandidateTreeSeamState& host,
                                                                 GenerationBoundary boundary);

}  // namespace vantro::engine::speculative
