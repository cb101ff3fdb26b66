/*
 * Builds and checks the blocks of DFlash speculative decoding. dflash_block_ids lays out a block
 * of mask tokens with the anchor token in place and flags the candidate slots, and
 * dflash_position_ids numbers its positions from an absolute start. dflash_proposal_length cuts
 * candidates at the first end-of-sequence id. verify_dflash_greedy compares each proposed token
 * with the target's greedy choice for its row, found by dflash_argmax. Every failed check returns
 * a workflow error before any output is built.
 */
#include "pipeline/speculative/dflash_block.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "pipeline/workflow/values.hpp"

namespace vantro::engine::speculative {

using workflow::workflow_error;

std::expected<DFlashBlockIds, EngineError> dflash_block_ids(const metadata::DFlashBlockLayout& layout,
                                                            std::uint64_t block_extent, std::uint64_t width,
                                                            std::int64_t anchor_token, std::uint64_t vocabulary) {
  // Written as a subtraction so first position plus width cannot overflow: with extent 8 and first
  // candidate 1, width up to 7 passes and width 8 fails.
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
  // Every slot starts as the mask token and the anchor slot is then overwritten; masked is 1 from
  // the first candidate position on, so extent 4 with first candidate 1 gives [0,1,1,1].
  DFlashBlockIds out;
  out.ids.assign(block_extent, static_cast<std::int64_t>(layout.mask_token_id));
  out.ids[layout.anchor_position] = anchor_token;
  out.masked.resize(block_extent);
  for (std::uint64_t i = 0; i < block_extent; ++i) out.masked[i] = i >= layout.first_candidate_position ? 1 : 0;
  return out;
}

std::expected<std::vector<std::int64_t>, EngineError> dflash_position_ids(std::int64_t absolute_position,
                                                                          std::uint64_t length) {
  // Fails only if the last position, start plus length minus one, would pass the int64 maximum;
  // length 0 skips the check and returns an empty list. Start 10 with length 3 gives [10,11,12].
  if (length > 0 && (length - 1 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
                     absolute_position > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(length - 1)))
    return std::unexpected(workflow_error("DFlash absolute position overflow"));
  std::vector<std::int64_t> ids(length);
  for (std::uint64_t i = 0; i < length; ++i) ids[i] = absolute_position + static_cast<std::int64_t>(i);
  return ids;
}

// The end-of-sequence token is counted in the length: candidates [5,7,2,9] with eos {2} give 3,
// and with no match the whole span counts.
std::uint64_t dflash_proposal_length(std::span<const std::int64_t> candidates, std::span<const std::int64_t> eos) {
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (std::find(eos.begin(), eos.end(), candidates[i]) != eos.end()) return i + 1;
  return candidates.size();
}

// NaN entries are skipped and ties go to the lowest index; an empty row, an all-NaN row or one
// whose best value is minus infinity gives 0.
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
  // Logits must hold exactly n+1 whole rows, one per proposed token plus a bonus row; a zero
  // vocabulary gives zero rows and so always fails.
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
  // The result is the accepted prefix plus the target's choice at row f: a correction on
  // rejection, or the bonus token when all n matched. Proposed [4,9] with row argmaxes 4 then 7
  // gives accepted 1, rejected, tokens [4,7].
  out.tokens.push_back(static_cast<std::int64_t>(dflash_argmax(row(f))));
  out.final_position = f;
  return out;
}

}  // namespace vantro::engine::speculative
