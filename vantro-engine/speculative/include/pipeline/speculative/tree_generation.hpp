// Candidate-tree generation: one request row run as one workflow turn whose admitted
// proposer/target seam is driven by a candidate-tree host, then proved against the committed
// canonical token output and delivered to the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/speculative/tree_host.hpp"
#include "pipeline/workflow/binding.hpp"
#include "vantro/engine/config.hpp"

namespace vantro::engine::speculative {

// The summary of an admitted candidate-tree plan.
struct CandidateTreeExecutionPlan {
  std::string version;
  std::string proposer;
  std::string target;
  std::vector<std::string> rollback_participants;  // in name order
  std::string topology;                            // "parent_indices" or "ancestor_mask"
  std::uint64_t max_proposal_width = 0;
  bool distribution_preserving = false;
  bool probabilities_declared = false;
  bool reserved = false;  // always false
  friend bool operator==(const CandidateTreeExecutionPlan&, const CandidateTreeExecutionPlan&) = default;
};

// None unless the package declares a speculative contract and its admission is a candidate tree.
std::optional<CandidateTreeExecutionPlan> candidate_tree_execution_plan(
    const std::optional<metadata::SpeculativeContract>& contract, const turns::WorkflowExecutionAdmission& admission);

// What the engine lends a candidate-tree generation.
struct CandidateTreeEngine {
  workflow::WorkflowPipeline& pipeline;
  const turns::WorkflowExecutionAdmission& admission;
  const std::optional<metadata::SpeculativeContract>& contract;
  EngineDecodeBackend backend = EngineDecodeBackend::Auto;
  const values::TokenTextDecoder* tokenizer = nullptr;
  // Receives the verified cycles of a committed, proved turn (replacing its content).
  std::vector<AcceptedPathRecord>* accepted_paths = nullptr;
};

struct CandidateTreeRequest {
  workflow::PassContext context;  // its request carries the options and the prompt
  // Shared with the caller; a fresh one (state 0, no callbacks) when absent.
  std::optional<workflow::GenerationControl> control;
  workflow::StagedToolProtocol* tool_protocol = nullptr;
  std::optional<workflow::StreamCallback> stream;
};

// Runs one candidate-tree generation on the engine's owner thread.
std::expected<GenerateResult, EngineError> run_candidate_tree_generation(CandidateTreeEngine engine,
                                                                         CandidateTreeRequest request);

// The sampling admission of a request: true for greedy verification, false for sampling; refusals
// are errors raised before any component runs.
std::expected<bool, EngineError> admit_candidate_tree_sampling(const metadata::SpeculativeContract& contract,
                                                               const GenerateOptions& options);

}  // namespace vantro::engine::speculative
