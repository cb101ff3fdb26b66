/*
 * Checks a proposed candidate tree against the target model. verify_tree_greedy starts at the
 * roots and takes the target's argmax from the current logits row at each step. It descends into
 * the child that proposed that token, optionally only when the token's softmax probability reaches
 * a threshold, and stops at the first miss, appending the target's token. verify_tree_sampling
 * runs rejection sampling along one proposed root-to-node path using caller-given probability rows
 * and uniform variates. It ends with a residual correction on rejection, or with a bonus draw from
 * the target when every node is accepted.
 */
#include "speculative/tree/verification.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "pipeline/values/list_conversions.hpp"
#include "vantro/base/display.hpp"

namespace vantro::engine::speculative {
namespace {

using display::float_display;

EngineError fail(std::string text) { return EngineError::message(std::move(text)); }

// Token ids are 32-bit, so an index of 2^32 or more cannot become a TokenId.
constexpr std::uint64_t kTokenLimit = std::uint64_t{1} << 32;

// First index of the maximum; NaN never replaces the current best.
std::size_t first_argmax(std::span<const float> row) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < row.size(); ++i) {
    // A NaN best is replaced by the first later non-NaN entry. A NaN candidate never wins, because
    // every comparison with NaN is false. Ties keep the first index, so [1, 3, 3] gives 1.
    if (row[i] > row[best] || (std::isnan(row[best]) && !std::isnan(row[i]))) best = i;
  }
  return best;
}

// exp(row[c] - m) / sum(exp(row[i] - m)) with m the NaN-ignoring maximum; 0 when the sum is 0.
float softmax_probability(std::span<const float> row, std::size_t c) {
  float m = -INFINITY;
  for (float x : row) {
    if (!std::isnan(x) && x > m) m = x;
  }
  float sum = 0.0f;
  for (float x : row) {
    if (!std::isnan(x)) sum += std::exp(x - m);
  }
  // The sum is 0 only when every entry is NaN, because any non-NaN maximum adds exp(0) = 1.
  if (sum == 0.0f) return 0.0f;
  return std::exp(row[c] - m) / sum;
}

std::expected<void, EngineError> check_variate(float value, std::string_view name, std::size_t position) {
  if (std::isfinite(value) && value >= 0.0f && value < 1.0f) return {};
  return std::unexpected(fail(fmt::format(
      "sampling random {} at candidate position {} is {}; deterministic variates must be finite and in [0, 1)", name,
      position, float_display(value))));
}

std::expected<void, EngineError> check_pair(const SamplingVariates& pair, std::size_t position) {
  VANTRO_TRY(check_variate(pair.acceptance, "acceptance", position));
  return check_variate(pair.correction, "correction", position);
}

std::expected<TokenId, EngineError> residual_token(std::span<const float> target, std::span<const float> proposal,
                                                   float u) {
  auto residual = values::collect_residual_distribution(target, proposal, 0, target.size());
  float sum = 0.0f;
  for (float x : residual) sum += x;
  // The negated comparison also refuses a NaN sum. A zero or negative mass leaves the residual
  // with nothing to draw.
  if (!std::isfinite(sum) || !(sum > 0.0f)) {
    return std::unexpected(fail(fmt::format("the target-minus-proposal residual mass is {}", float_display(sum))));
  }
  for (float& x : residual) x /= sum;
  return sample_inverse_cdf(residual, u);
}

}  // namespace

std::expected<void, EngineError> validate_probability_row(std::span<const float> row, std::size_t position,
                                                          std::string_view name) {
  if (row.empty()) {
    return std::unexpected(fail(fmt::format("candidate-tree {} probability row at position {} is empty", name, position)));
  }
  float sum = 0.0f;
  for (float x : row) {
    if (!std::isfinite(x) || x < 0.0f) {
      return std::unexpected(fail(
          fmt::format("candidate-tree {} probability row at position {} contains invalid probability {}; "
                      "probabilities must be finite and non-negative",
                      name, position, float_display(x))));
    }
    sum += x;
  }
  // A row whose sum is off by more than 1e-4 is refused. For example, [0.5, 0.49] sums to 0.99 and
  // fails.
  if (!(std::fabs(sum - 1.0f) <= 1e-4f)) {
    return std::unexpected(
        fail(fmt::format("candidate-tree {} probability row at position {} sums to {}, not 1; normalize it before "
                         "speculative sampling",
                         name, position, float_display(sum))));
  }
  return {};
}

std::expected<TokenId, EngineError> sample_inverse_cdf(std::span<const float> row, float u) {
  if (row.empty()) return std::unexpected(EngineError::static_message("cannot sample an empty distribution"));
  // Falls back to the last index when rounding leaves the running total at or below u. With row
  // [0.3, 0.7] and u = 0.5, the total 0.3 is not above u but 1.0 is, so index 1 is drawn.
  std::size_t drawn = row.size() - 1;
  float running = 0.0f;
  for (std::size_t i = 0; i < row.size(); ++i) {
    running += row[i];
    if (u < running) {
      drawn = i;
      break;
    }
  }
  if (drawn >= kTokenLimit) return std::unexpected(fail(fmt::format("sampled token index {} exceeds u32", drawn)));
  return static_cast<TokenId>(drawn);
}

std::expected<TreeGreedyOutcome, EngineError> verify_tree_greedy(const CandidateTree& tree,
                                                                 const TreeVerificationMode& mode,
                                                                 std::span<const float> anchor_logits,
                                                                 std::span<const std::vector<float>> node_logits) {
  if (node_logits.size() != tree.size()) {
    return std::unexpected(EngineError::static_message("node_logits must have one row per tree node"));
  }
  TreeGreedyOutcome outcome;
  // The first step chooses among the roots using the anchor's logits. After that, each accepted
  // node's own logits row scores its children.
  std::vector<std::size_t> candidates = candidate_tree_roots(tree);
  std::span<const float> row = anchor_logits;
  for (;;) {
    if (row.empty()) return std::unexpected(EngineError::static_message("target logits were empty"));
    const std::size_t c = first_argmax(row);
    if (c >= kTokenLimit) return std::unexpected(EngineError::static_message("token id exceeds u32"));
    bool accepts = true;
    // Sampling mode is refused on the first pass, once the row is known to be non-empty.
    if (std::holds_alternative<TreeVerificationMode::Sampling>(mode.mode)) {
      return std::unexpected(EngineError::static_message(
          "sampling verification requires declared proposal and target probability distributions; call "
          "verify_tree_sampling instead of accepting argmax logits"));
    }
    if (const auto* min = std::get_if<TreeVerificationMode::MinTargetProbability>(&mode.mode)) {
      // The argmax is accepted only if its softmax probability reaches the threshold. For example,
      // logits [0, ln 3] give index 1 a probability of 0.75, so a threshold of 0.8 stops there.
      accepts = min->threshold <= softmax_probability(row, c);
    }
    auto it = candidates.begin();
    const auto match = find_child_with_token(it, candidates.end(), tree, static_cast<TokenId>(c));
    // The walk ends on a missing child, on a failed threshold, or at an accepted leaf with no
    // children. The result is the accepted path's tokens plus the target's token c, so at least
    // one token is always returned.
    if (!match || !accepts) {
      outcome.tokens = collect_path_tokens(tree, outcome.accepted_nodes, static_cast<TokenId>(c));
      return outcome;
    }
    outcome.accepted_nodes.push_back(*match);
    row = node_logits[*match];
    candidates = candidate_tree_children(tree, *match);
  }
}

std::expected<TreeSamplingOutcome, EngineError> verify_tree_sampling(const CandidateTree& tree,
                                                                     std::uint64_t base_position,
                                                                     const TreeSamplingInput& input) {
  const std::size_t n = tree.size();
  const std::size_t g = input.path.size();
  // Row 0 belongs to the anchor and row u + 1 to node u, so n nodes need n + 1 rows in each list.
  if (input.proposal_rows.size() != n + 1) {
    return std::unexpected(fail(
        fmt::format("candidate-tree sampling requires one proposal probability row for the anchor and every candidate "
                    "node; got {} rows for {} nodes",
                    input.proposal_rows.size(), n)));
  }
  if (input.target_rows.size() != n + 1) {
    return std::unexpected(fail(
        fmt::format("candidate-tree sampling requires one target probability row for the anchor and every candidate "
                    "node; got {} rows for {} nodes",
                    input.target_rows.size(), n)));
  }
  // Pair k serves path position k and pair g serves the bonus draw. Extra pairs are allowed and go
  // unused.
  if (input.variates.size() < g + 1) {
    return std::unexpected(
        fail(fmt::format("candidate-tree sampling needs one random pair per proposed node plus one bonus draw; got {} "
                         "pairs for a {}-node path",
                         input.variates.size(), g)));
  }
  TreeSamplingOutcome outcome;
  // The accepted path's position is base_position plus the number of accepted nodes.
  auto finish = [&](TokenId last) {
    outcome.tokens = collect_path_tokens(tree, outcome.accepted_nodes, last);
    outcome.accepted_path = {outcome.accepted_nodes, base_position + outcome.accepted_nodes.size()};
    return std::move(outcome);
  };
  for (std::size_t k = 0; k < g; ++k) {
    const std::size_t u = input.path[k];
    if (u >= n) {
      return std::unexpected(
          fail(fmt::format("candidate-tree proposed path position {} references absent node {}", k, u)));
    }
    if (k == 0 && tree[u].parent) {
      return std::unexpected(
          fail(fmt::format("candidate-tree proposed path starts at node {}, which is not a root", u)));
    }
    if (k > 0 && tree[u].parent != input.path[k - 1]) {
      return std::unexpected(fail(fmt::format("candidate-tree proposed path node {} is not a child of preceding node {}",
                                              u, input.path[k - 1])));
    }
    // The distributions that proposed path node k are in its predecessor's row: row 0 (the anchor)
    // for k = 0, otherwise row path[k-1] + 1.
    const std::size_t r = k == 0 ? 0 : input.path[k - 1] + 1;
    const auto& proposal = input.proposal_rows[r];
    const auto& target = input.target_rows[r];
    VANTRO_TRY(validate_probability_row(proposal, k, "proposal"));
    VANTRO_TRY(validate_probability_row(target, k, "target"));
    if (proposal.size() != target.size()) {
      return std::unexpected(fail(
          fmt::format("candidate-tree sampling position {} has a proposal vocabulary of {} and target vocabulary of {}; "
                      "declare a vocabulary mapping or use identical vocabularies",
                      k, proposal.size(), target.size())));
    }
    const TokenId t = tree[u].token;
    if (t >= target.size()) {
      return std::unexpected(fail(fmt::format(
          "candidate-tree node {} proposes token {} outside the declared probability vocabulary of {} entries", u, t,
          target.size())));
    }
    const auto& pair = input.variates[k];
    VANTRO_TRY(check_pair(pair, k));
    const float q = proposal[t];
    if (!(q > 0.0f)) {
      return std::unexpected(
          fail(fmt::format("candidate-tree node {} proposes token {} with zero declared proposal probability; the "
                           "proposal path cannot be sampled from its own distribution",
                           u, t)));
    }
    // Node u is kept with probability min(target/proposal, 1). With target 0.2 and proposal 0.4,
    // it is kept when the variate is below 0.5. When target is at least proposal, it is always
    // kept, because variates are below 1.
    if (pair.acceptance < std::min(target[t] / q, 1.0f)) {
      outcome.accepted_nodes.push_back(u);
      continue;
    }
    // On rejection, the correction is drawn with the correction variate from the normalised
    // residual that collect_residual_distribution builds from the two rows, and the result ends
    // there.
    auto correction = residual_token(target, proposal, pair.correction);
    if (!correction) {
      return std::unexpected(add_context(
          std::move(correction.error()),
          fmt::format("candidate-tree rejection at node {} has no valid target-minus-proposal correction distribution",
                      u)));
    }
    return finish(*correction);
  }
  // When every path node is accepted, the bonus is drawn from the row after the last path node, or
  // from the anchor row if the path is empty. It uses pair g's acceptance variate; the correction
  // variate is checked but not used.
  const std::size_t r = g == 0 ? 0 : input.path[g - 1] + 1;
  const auto& target = input.target_rows[r];
  VANTRO_TRY(validate_probability_row(target, g, "target"));
  VANTRO_TRY(check_pair(input.variates[g], g));
  VANTRO_TRY_ASSIGN(const TokenId bonus, sample_inverse_cdf(target, input.variates[g].acceptance));
  return finish(bonus);
}

}  // namespace vantro::engine::speculative
