// Verification of a scored candidate tree: the greedy walk along the target's argmax, and
// speculative rejection sampling of a proposed path, whose emitted tokens follow the target
// distribution exactly. Both are pure: randomness arrives as pre-drawn variates.
//
// Rows: row 0 belongs to the anchor (the position before the first candidate), row n + 1 to node
// n; a node is judged by its parent's row (row 0 for a root).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "speculative/tree/topology.hpp"

namespace vantro::engine::speculative {

struct TreeVerificationMode {
  struct Greedy {};
  struct Sampling {};
  struct MinTargetProbability {
    float threshold = 0.0f;
  };
  std::variant<Greedy, Sampling, MinTargetProbability> mode = Greedy{};

  static TreeVerificationMode greedy() { return {Greedy{}}; }
  static TreeVerificationMode sampling() { return {Sampling{}}; }
  static TreeVerificationMode min_target_probability(float threshold) { return {MinTargetProbability{threshold}}; }
};

struct TreeGreedyOutcome {
  std::vector<std::size_t> accepted_nodes;  // root first
  std::vector<TokenId> tokens;              // accepted tokens, then the target's next token
};

// Walks the tree along the argmax of the anchor row, then of each accepted node's row.
// `node_logits` holds one row per tree node.
std::expected<TreeGreedyOutcome, EngineError> verify_tree_greedy(const CandidateTree& tree,
                                                                 const TreeVerificationMode& mode,
                                                                 std::span<const float> anchor_logits,
                                                                 std::span<const std::vector<float>> node_logits);

struct SamplingVariates {
  float acceptance = 0.0f;
  float correction = 0.0f;
};

struct TreeSamplingInput {
  std::vector<std::vector<float>> proposal_rows;  // anchor row, then one per node
  std::vector<std::vector<float>> target_rows;    // same positions
  std::vector<std::size_t> path;                  // root first
  std::vector<SamplingVariates> variates;         // one per path node plus the bonus draw
};

struct AcceptedTreePath {
  std::vector<std::size_t> nodes;
  std::uint64_t end_position = 0;  // base position + accepted node count
};

struct TreeSamplingOutcome {
  std::vector<std::size_t> accepted_nodes;
  std::vector<TokenId> tokens;  // accepted tokens, then the correction or bonus token
  AcceptedTreePath accepted_path;
};

std::expected<TreeSamplingOutcome, EngineError> verify_tree_sampling(const CandidateTree& tree,
                                                                     std::uint64_t base_position,
                                                                     const TreeSamplingInput& input);

// `name` is "proposal" or "target".
std::expected<void, EngineError> validate_probability_row(std::span<const float> row, std::size_t position,
                                                          std::string_view name);
std::expected<TokenId, EngineError> sample_inverse_cdf(std::span<const float> row, float u);

}  // namespace vantro::engine::speculative
