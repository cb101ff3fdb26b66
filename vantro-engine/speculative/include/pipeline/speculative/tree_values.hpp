// The values of one candidate-tree cycle between the admitted plan and tree verification: a
// component's assembled inputs and bound outputs, the proposer's checked tree with the target's
// derived inputs, and the rows, paths and variates of greedy or sampling verification.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "pipeline/speculative/tree_seam.hpp"
#include "pipeline/turns/execution_admission.hpp"
#include "pipeline/workflow/pipeline.hpp"
#include "vantro/engine/decode/sampling_rng.hpp"

namespace vantro::engine::speculative {

using turns::CandidateTreeAdmission;

// The target inputs computed from the proposer's tree: Bool [1, N, N] and Int64 [1, N].
struct DerivedTargetInputs {
  ort::OrtTensor ancestor_mask;
  ort::OrtTensor position_ids;
};

struct ReadCandidateTree {
  std::vector<TokenId> tokens;
  CandidateTree tree;
  DerivedTargetInputs derived;
};

std::expected<DerivedTargetInputs, EngineError> derive_target_inputs(const CandidateTree& tree);

// Runs the plan's proposer or target session with its inputs assembled from the plan's bindings;
// every output goes into `produced` under the SSA name its invocation binds.
std::expected<void, EngineError> invoke_candidate_tree_component(
    const workflow::WorkflowPipeline& pipeline, const CandidateTreeAdmission& plan, std::string_view component,
    const ort::OrtTensor& context_tokens, const DerivedTargetInputs* derived, const ort::OrtTensor& accepted_tokens,
    const RollbackParticipants& state, workflow::ValueEnv& produced);

std::expected<ReadCandidateTree, EngineError> read_candidate_tree(const CandidateTreeAdmission& plan,
                                                                  const workflow::ValueEnv& produced);

// N + 1 rows of the verifier output, the anchor first.
std::expected<std::vector<std::vector<float>>, EngineError> target_verifier_rows(const CandidateTreeAdmission& plan,
                                                                                 std::size_t nodes,
                                                                                 const workflow::ValueEnv& produced);

std::expected<TreeGreedyOutcome, EngineError> verify_candidate_tree_greedy(const CandidateTreeAdmission& plan,
                                                                           const CandidateTree& tree,
                                                                           const workflow::ValueEnv& produced);
// Samples the proposal path from the proposer's rows, draws one variate pair per path node plus a
// bonus pair, then verifies the path by rejection sampling.
std::expected<TreeGreedyOutcome, EngineError> verify_candidate_tree_sampling(const CandidateTreeAdmission& plan,
                                                                             const CandidateTree& tree,
                                                                             const workflow::ValueEnv& produced,
                                                                             decode::SamplingRng& rng);

// The seam's component operations over a pipeline's ONNX sessions and an admitted plan.
class PipelineTreeComponents final : public CandidateTreeComponents {
 public:
  PipelineTreeComponents(const workflow::WorkflowPipeline& pipeline, const CandidateTreeAdmission& plan,
                         const metadata::SpeculativeContract& contract)
      : pipeline_(pipeline), plan_(plan), contract_(contract) {}

  std::expected<RollbackParticipants, EngineError> collect_rollback_participants(
      workflow::HostedInvocation& invocation) override;
  std::expected<void, EngineError> invoke(std::string_view component, const ort::OrtTensor& context,
                                          const CandidateTreeProposal* proposal, const ort::OrtTensor& accepted,
                                          RollbackParticipants& participants,
                                          workflow::HostedInvocation& invocation) override;
  std::expected<CandidateTreeProposal, EngineError> read_proposal(workflow::HostedInvocation& invocation) override;
  std::expected<TreeGreedyOutcome, EngineError> verify(const CandidateTreeProposal& proposal, bool greedy,
                                                       decode::SamplingRng* rng,
                                                       workflow::HostedInvocation& invocation) override;
  std::optional<std::string> state_output_port(std::string_view component, std::string_view state) const override;
  std::expected<ort::OrtTensor, EngineError> copy_value(const ort::OrtTensor& value) const override;

 private:
  const workflow::WorkflowPipeline& pipeline_;
  const CandidateTreeAdmission& plan_;
  const metadata::SpeculativeContract& contract_;
};

}  // namespace vantro::engine::speculative
