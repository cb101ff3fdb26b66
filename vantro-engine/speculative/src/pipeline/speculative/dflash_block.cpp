/*
 * Builds the masked input block a DFlash proposer starts from, and checks a proposed block against
 * the target model's logits. dflash_block_ids puts the anchor token in a block of mask tokens.
 * verify_dflash_proposal finds the verifier logits the target wrote into the workflow environment,
 * checks that their shape is [1, n+1, vocabulary] and passes them to one of two paths. The greedy
 * path accepts the prefix that matches the target's argmax; the sampling path runs seeded
 * rejection sampling against the proposal's probabilities. Both paths return the accepted tokens
 * plus one token chosen by the target: a correction at the first rejection, or a bonus from the
 * extra last row.
 */
#include "pipeline/speculative/dflash_block.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/errors/component_errors.hpp"
#include "pipeline/speculative/probability_rows.hpp"
#include "pipeline/values/list_conversions.hpp"
#include "pipeline/workflow/values.hpp"
#include "vantro/base/try_context.hpp"
#include "vantro/engine/decode/sampling_rng.hpp"

namespace vantro::engine::speculative {

using workflow::workflow_error;

// Fails, and builds nothing, when the candidate span, anchor position, anchor token or mask token
// falls outside the block extent or vocabulary. Width is only checked here; it does not size the
// block, which always has block_extent ids.
std::expected<DFlashBlockIds, EngineError> dflash_block_ids(const metadata::DFlashBlockLayout& layout,
                                                            std::uint64_t block_extent, std::uint64_t width,
                                                            std::int64_t anchor_token, std::uint64_t vocabulary) {
  // The first test runs before the subtraction so the subtraction cannot wrap. With extent 16 and
  // first candidate position 1, width 15 fits and width 16 is refused.
  if (layout.first_candidate_position > block_extent || width > block_extent - layout.first_candidate_position)
    return std::unexpected(workflow_error(
        fmt::format("requested DFlash width {} does not fit declared block extent {} with first candidate position {}",
                    width, block_extent, layout.first_candidate_position)));
  if (layout.anchor_position >= block_extent)
    return std::unexpected(workflow_error(fmt::format("DFlash anchor position {} is outside declared block extent {}",
                                                      layout.anchor_position, block_extent)));
  if (anchor_token < 0 || static_cast<std::uint64_t>(anchor_token) >= vocabulary)
    return std::unexpected(workflow_error(
        fmt::format("DFlash anchor token {} is outside shared target vocabulary {}", anchor_token, vocabulary)));
  if (layout.mask_token_id >= vocabulary)
    return std::unexpected(workflow_error(
        fmt::format("DFlash mask token {} is outside shared target vocabulary {}", layout.mask_token_id, vocabulary)));
  DFlashBlockIds out;
  // Every slot starts as the mask token, then the anchor overwrites its own slot. With extent 4,
  // anchor position 0 and anchor 42, ids become [42, m, m, m].
  out.ids.assign(block_extent, static_cast<std::int64_t>(layout.mask_token_id));
  out.ids[layout.anchor_position] = anchor_token;
  out.masked = values::collect_position_mask(0, block_extent, layout.first_candidate_position);
  return out;
}

// Counts candidates up to and including the first one found in eos, so [5, 9, 2, 7] with eos {2}
// gives 3. With no match, or an empty eos list, every candidate counts.
std::uint64_t dflash_proposal_length(std::span<const std::int64_t> candidates, std::span<const std::int64_t> eos) {
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (std::find(eos.begin(), eos.end(), candidates[i]) != eos.end()) return i + 1;
  return candidates.size();
}

// Skips NaN entries. An empty row, or one with nothing above negative infinity, yields index 0.
// The second pass returns the lowest index holding the maximum, so [1, 3, NaN, 3] gives 1.
std::size_t dflash_argmax(std::span<const float> row) {
  float best = -std::numeric_limits<float>::infinity();
  for (const float v : row)
    if (!std::isnan(v) && v > best) best = v;
  if (best == -std::numeric_limits<float>::infinity()) return 0;
  for (std::size_t i = 0; i < row.size(); ++i)
    if (row[i] == best) return i;
  return 0;
}

std::expected<DFlashVerification, EngineError> verify_dflash_greedy(std::span<const std::int64_t> proposed,
                                                                    std::span<const float> logits,
                                                                    std::uint64_t vocabulary) {
  const std::uint64_t n = proposed.size();
  // A zero vocabulary gives zero rows, which never equals n + 1, so it fails. The size test also
  // refuses logits that end in a partial row.
  const std::uint64_t rows = vocabulary ? logits.size() / vocabulary : 0;
  if (rows != n + 1 || logits.size() != rows * vocabulary)
    return std::unexpected(workflow_error(fmt::format(
        "verifying a {}-token DFlash proposal requires {} target distributions (one bonus), found {}", n, n + 1, rows)));
  const auto row = [&](std::uint64_t i) { return logits.subspan(i * vocabulary, vocabulary); };
  std::uint64_t f = 0;
  while (f < n && static_cast<std::int64_t>(dflash_argmax(row(f))) == proposed[f]) ++f;
  DFlashVerification out;
  out.rejected = f < n;
  out.accepted = f;
  out.tokens.assign(proposed.begin(), proposed.begin() + static_cast<std::ptrdiff_t>(f));
  // Row f is the correction when f < n and the bonus row when every token matched, so tokens
  // always holds f + 1 entries. Example: proposed [4, 7, 9] with row argmaxes [4, 7, 2, 5] gives f
  // = 2, tokens [4, 7, 2], accepted 2 and rejected true.
  out.tokens.push_back(static_cast<std::int64_t>(dflash_argmax(row(f))));
  out.final_position = f;
  return out;
}

// The seed fixes every draw, so the same seed and logits reproduce the same tokens. Each visited
// position uses one variate, and the rejection resample or the bonus uses one more. Reordering
// these draws changes the output for a given seed.
std::expected<DFlashVerification, EngineError> verify_dflash_sampling(std::span<const std::int64_t> proposed,
                                                                      std::span<const float> logits,
                                                                      std::uint64_t vocabulary,
                                                                      const DenseProposalProbabilities* proposal,
                                                                      float temperature, std::uint64_t seed) {
  if (!proposal)
    return std::unexpected(workflow_error(
        "DFlash sampling verification requires proposal probabilities; this proposal carries none, so rejection "
        "sampling cannot preserve the target distribution"));
  const std::uint64_t n = proposed.size();
  const std::uint64_t rows = vocabulary ? logits.size() / vocabulary : 0;
  if (rows != n + 1 || logits.size() != rows * vocabulary)
    return std::unexpected(workflow_error(fmt::format(
        "verifying a {}-token DFlash proposal requires {} target distributions (one bonus), found {}", n, n + 1, rows)));
  if (!std::isfinite(temperature) || temperature <= 0)
    return std::unexpected(
        workflow_error(fmt::format("DFlash sampling temperature must be finite and positive, got {}", temperature)));
  if (proposal->vocabulary != vocabulary)
    return std::unexpected(workflow_error(fmt::format("DFlash proposal vocabulary {} does not match verifier vocabulary {}",
                                                      proposal->vocabulary, vocabulary)));
  // Computes the temperature softmax for all n + 1 rows up front, including the bonus row.
  std::vector<std::vector<float>> p;
  for (std::uint64_t i = 0; i <= n; ++i)
    p.push_back(softmax_with_temperature(logits.subspan(i * vocabulary, vocabulary), temperature));
  auto rng = decode::seed_rng_from_u64(seed);
  const ProposalProbabilities q_block = *proposal;
  DFlashVerification out;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto t = proposed[i];
    if (t < 0 || static_cast<std::uint64_t>(t) >= vocabulary)
      return std::unexpected(workflow_error(
          fmt::format("DFlash proposed token {} at position {} outside verifier vocabulary {}", t, i, vocabulary)));
    VANTRO_TRY_ASSIGN(const auto q, proposal_probability_row(q_block, i));
    const float p_t = p[i][static_cast<std::size_t>(t)], q_t = q[static_cast<std::size_t>(t)];
    // The emitted token must have had a positive, finite proposal probability. A zero or
    // non-finite q(t) is treated as an error, not as an acceptance.
    if (!std::isfinite(q_t) || q_t <= 0)
      return std::unexpected(workflow_error(fmt::format(
          "DFlash proposal probability q({}) at position {} is {}; the emitted token must have positive finite "
          "probability",
          t, i, q_t)));
    const float u = rng.next_variate();
    // For u uniform on [0, 1), this accepts with probability min(1, p(t)/q(t)). With p = 0.2 and q
    // = 0.5: u = 0.3 gives 0.15 < 0.2 and the token is accepted; u = 0.5 gives 0.25 and it is
    // rejected.
    if (u * q_t < p_t) {
      out.tokens.push_back(t);
      continue;
    }
    // The residual row is built from p and q and divided by its ordered sum. If that sum is not
    // finite or not positive, the resample falls back to the target row p[i] itself.
    auto residual = values::collect_dflash_row_pairs(p[i], q);
    const float sum = ordered_sum(residual);
    const bool usable = std::isfinite(sum) && sum > 0;
    if (usable)
      for (auto& r : residual) r /= sum;
    const auto& dist = usable ? residual : p[i];
    VANTRO_TRY_ASSIGN(const auto token, sample_dflash_row(dist, rng.next_variate()));
    // Rejection at position i: accepted is i, and tokens holds the i accepted tokens plus the
    // resampled one.
    out.rejected = true;
    out.accepted = i;
    out.tokens.push_back(static_cast<std::int64_t>(token));
    out.final_position = i;
    return out;
  }
  // Every proposed token was accepted, so one more draw from the bonus row p[n] makes tokens n + 1
  // long.
  VANTRO_TRY_ASSIGN(const auto bonus, sample_dflash_row(p[n], rng.next_variate()));
  out.accepted = n;
  out.tokens.push_back(static_cast<std::int64_t>(bonus));
  out.final_position = n;
  return out;
}


// Checks admission, the contract and its DFlash flat-block proposal before reading any logits. A
// sampling request without proposal probabilities is also refused here, before the logits are
// converted.
std::expected<DFlashVerification, EngineError> verify_dflash_proposal(const DFlashPackage& package,
                                                                      const DFlashExecutionBinding& binding,
                                                                      const workflow::ValueEnv& env,
                                                                      const DFlashProposalView& proposal, bool sampling,
                                                                      float temperature) {
  if (!package.admission)
    return std::unexpected(workflow_error("metadata preflight stores the typed execution admission before loading"));
  if (auto refused = package.admission->unavailability_error()) return std::unexpected(EngineError(std::move(*refused)));
  if (!package.contract) return std::unexpected(workflow_error("package declares no speculative contract"));
  const auto* flat = std::get_if<metadata::DflashFlatBlockProposal>(&package.contract->proposal_execution);
  if (!flat) return std::unexpected(workflow_error("package declares no DFlash flat-block proposal"));
  if (sampling && !proposal.probabilities)
    return std::unexpected(workflow_error(
        "DFlash sampling verification requires proposal probabilities; this proposal carries none, so rejection "
        "sampling cannot preserve the target distribution"));
  // The contract names the verifier logits by component output, and the binding maps that output
  // to the workflow value that the last target run inserted into env.
  const auto& logits_ref = (*flat->outputs).verifier_logits;
  const auto bound = binding.target.outputs.find(logits_ref.output);
  if (bound == binding.target.outputs.end())
    return std::unexpected(workflow_error(fmt::format("DFlash verifier logits output '{}::{}' has no workflow binding",
                                                      logits_ref.component, logits_ref.output)));
  const auto* value = env.get(bound->second);
  if (!value)
    return std::unexpected(workflow_error(
        fmt::format("DFlash verification pass did not produce target logits value '{}'", bound->second)));
  const auto& shape = value->shape();
  if (shape.size() != 3 || shape[0] != 1)
    return std::unexpected(workflow_error(fmt::format(
        "DFlash verifier logits have shape [{}]; isolated verification requires [1, proposal_plus_bonus, vocabulary]",
        fmt::join(shape, ", "))));
  // Negative extents are refused before they are cast to unsigned.
  if (shape[1] < 0) return std::unexpected(workflow_error("negative DFlash verifier row extent"));
  if (shape[2] < 0) return std::unexpected(workflow_error("negative DFlash verifier vocabulary extent"));
  const auto n = proposal.tokens.size();
  // The row count is checked here so the error reports the extent found. The greedy and sampling
  // paths recheck the flat size.
  if (static_cast<std::uint64_t>(shape[1]) != n + 1)
    return std::unexpected(workflow_error(fmt::format(
        "verifying a {}-token DFlash proposal requires {} target distributions (one bonus), found {}", n, n + 1,
        shape[1])));
  VANTRO_TRY_ASSIGN_CONTEXT(auto logits, value->to_vec_f32(), EngineError);
  const auto vocabulary = static_cast<std::uint64_t>(shape[2]);
  // Greedy verification ignores temperature and seed; sampling uses the proposal's own
  // verification_seed.
  if (!sampling) return verify_dflash_greedy(proposal.tokens, logits, vocabulary);
  return verify_dflash_sampling(proposal.tokens, logits, vocabulary, proposal.probabilities, temperature,
                                proposal.verification_seed);
}

}  // namespace vantro::engine::speculative
