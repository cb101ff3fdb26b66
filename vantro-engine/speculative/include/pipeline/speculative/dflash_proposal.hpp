// One cycle's DFlash proposal: the proposer is conditioned on the target's hidden states, given a
// block that holds the anchor token and mask tokens, run once, and its candidates (redrawn from its
// distribution when sampling) cut at the first end-of-sequence token.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/speculative/dflash_binding.hpp"
#include "pipeline/speculative/dflash_block.hpp"
#include "pipeline/speculative/dflash_transaction.hpp"
#include "speculative/dflash_shared_weights.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/ort/session.hpp"

namespace vantro::engine::speculative {

struct DFlashProposalRequest {
  bool sampling = false;
  std::uint64_t seed = 0;  // read only when sampling
  std::vector<std::int64_t> eos_token_ids;
  std::int64_t anchor_token = 0;
  std::uint64_t width = 0;
  std::int64_t absolute_position = 0;
};

struct DFlashConditioningSource {
  std::string label;  // "component::output"
  std::vector<std::int64_t> extents;
};

struct DFlashProposal {
  std::vector<std::int64_t> tokens;
  std::vector<DFlashConditioningSource> conditioning_sources;
  std::optional<DenseProposalProbabilities> probabilities;  // at most tokens.size() rows
  workflow::ValueEnv proposer_outputs;
  std::uint64_t verification_seed = 0;

  DFlashProposalView view() const {
    return {tokens, probabilities ? &*probabilities : nullptr, verification_seed};
  }
};

// What the proposal reads of the loaded pipeline.
struct DFlashProposerRuntime {
  DFlashPackage package;
  const DFlashExecutionBinding* binding = nullptr;
  const ort::Session* proposer = nullptr;
  DFlashWeightCache* weights = nullptr;
  DFlashComponentFiles files;
};

// The declared proposal probabilities of the proposer's outputs, checked row by row; absent when
// the contract declares none.
std::expected<std::optional<DenseProposalProbabilities>, EngineError> collect_dflash_proposal_probabilities(
    const metadata::DFlashOutputs& outputs, const workflow::ValueEnv& proposer_outputs, std::uint64_t vocabulary);

// `env` holds the values of the target pass that produced the hidden states and the anchor.
std::expected<DFlashProposal, EngineError> propose_dflash_block(const DFlashProposerRuntime& runtime,
                                                                const workflow::ValueEnv& env,
                                                                const DFlashProposalRequest& request);

}  // namespace vantro::engine::speculative
