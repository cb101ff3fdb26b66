// Probability rows of DFlash and candidate-tree speculation: reading them out of output tensors,
// checking them before any rejection-sampling decision depends on them, turning logits into
// probabilities with a temperature, and drawing a token with a pre-drawn variate in [0, 1).
// Sums run in index order in 32-bit floats.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "speculative/tree/topology.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::engine::speculative {

// Float32 sum of the row, added in index order.
float ordered_sum(std::span<const float> row);

// Softmax of row / temperature over the finite entries (non-finite entries become 0); a row without
// a finite entry becomes one-hot at 0; left unnormalised when the sum is not finite and positive.
std::vector<float> softmax_with_temperature(std::span<const float> logits, float temperature);

// Draws from a DFlash row that need not be normalised; u is clamped to [0, 0.99999988].
std::expected<std::size_t, EngineError> sample_dflash_row(std::span<const float> row, float u);

// Checks a row-major rows x width DFlash probability output: finite, non-negative rows summing to
// 1 within 1e-4. A zero width is refused.
std::expected<void, EngineError> validate_dflash_probabilities(std::span<const float> values, std::size_t rows,
                                                               std::size_t width, std::string_view output_name);

// Row labels of candidate-tree outputs.
inline constexpr std::string_view kTargetLogitsLabel = "target logits";
inline constexpr std::string_view kProposalProbabilitiesLabel = "proposal probabilities";
inline constexpr std::string_view kTargetProbabilitiesLabel = "target probabilities";

// Rows of a [1, R, V] Float32/Float16/BFloat16 output, anchor row first; R must be `expected_rows`.
// With `probability_check`, every row must be a distribution (non-negative, sum 1 within 1e-4).
std::expected<std::vector<std::vector<float>>, EngineError> candidate_tree_rows(const ort::OrtTensor& tensor,
                                                                                std::size_t expected_rows,
                                                                                std::string_view label,
                                                                                bool probability_check);

// Draws from a candidate-tree row with u in [0, 1); falls back to the last positive entry.
std::expected<std::size_t, EngineError> sample_candidate_tree_row(std::span<const float> row, float u);

// Checks that the proposer's rows put mass (above 1e-6) only on each group of siblings they score:
// row 0 scores the roots, row i + 1 the children of node i. `rows` holds the anchor row and one
// row per node.
std::expected<void, EngineError> check_proposal_frontier(const CandidateTree& tree,
                                                         std::span<const std::vector<float>> rows);

}  // namespace vantro::engine::speculative
