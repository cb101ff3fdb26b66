// The host-built parts of one DFlash proposal block and the verification of a proposal against
// the target's rows: block token ids and masked positions, position ids and attention mask, the
// end-of-sequence cut of a proposal, and greedy or rejection-sampling acceptance.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "pipeline/speculative/dflash_binding.hpp"
#include "pipeline/speculative/dflash_transaction.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::speculative {

struct DFlashBlockIds {
  std::vector<std::int64_t> ids;          // B entries: the mask token, the anchor at its position
  std::vector<std::uint8_t> masked;       // B entries: 1 from the first candidate position on
};

// `block_extent` is B; `vocabulary` the shared target vocabulary. The anchor position must lie
// inside the block.
std::expected<DFlashBlockIds, EngineError> dflash_block_ids(const metadata::DFlashBlockLayout& layout,
                                                            std::uint64_t block_extent, std::uint64_t width,
                                                            std::int64_t anchor_token, std::uint64_t vocabulary);

// The proposal length: just past the first end-of-sequence candidate, else all of them.
std::uint64_t dflash_proposal_length(std::span<const std::int64_t> candidates, std::span<const std::int64_t> eos);

struct DFlashVerification {
  bool rejected = false;
  std::uint64_t accepted = 0;
  std::vector<std::int64_t> tokens;  // accepted proposals, then the target's token
  std::uint64_t final_position = 0;
};

// First index of the NaN-ignoring maximum; 0 for an empty row or one without a value above -inf.
std::size_t dflash_argmax(std::span<const float> row);

// `logits` holds n + 1 rows of `vocabulary` target logits for the n proposed tokens.
std::expected<DFlashVerification, EngineError> verify_dflash_greedy(std::span<const std::int64_t> proposed,
                                                                    std::span<const float> logits,
                                                                    std::uint64_t vocabulary);

// Rejection sampling that keeps the target's temperature distribution: proposal i is accepted when
// u * q(t) < p(t); the first rejection draws a correction from the normalised residual
// max(p - q, 0); full acceptance draws a bonus from the last row. One variate per examined
// position, then one for the correction or bonus, from a generator seeded with `seed`.
std::expected<DFlashVerification, EngineError> verify_dflash_sampling(std::span<const std::int64_t> proposed,
                                                                      std::span<const float> logits,
                                                                      std::uint64_t vocabulary,
                                                                      const DenseProposalProbabilities* proposal,
                                                                      float temperature, std::uint64_t seed);

// What verification reads of a cycle's proposal.
struct DFlashProposalView {
  std::span<const std::int64_t> tokens;
  const DenseProposalProbabilities* probabilities = nullptr;
  std::uint64_t verification_seed = 0;
};

// Reads the target's [1, n + 1, V] verifier logits from the verification pass and verifies the
// proposal greedily or by rejection sampling. Changes nothing.
std::expected<DFlashVerification, EngineError> verify_dflash_proposal(const DFlashPackage& package,
                                                                      const DFlashExecutionBinding& binding,
                                                                      const workflow::ValueEnv& env,
                                                                      const DFlashProposalView& proposal, bool sampling,
                                                                      float temperature);

}  // namespace vantro::engine::speculative
