/*
 * Builds speculative proposals from two kinds of small heads run beside the target model: an MTP
 * head driven by the target's last hidden state, and an EAGLE-3 head driven by three target hidden
 * states joined end to end. Both validate their inputs and then start the proposal with the
 * target's greedy next token. They then repeat one step until the budget is filled: embed the last
 * token, step the head at a position offset from the history length, and append the lowest-index
 * argmax of its logits. reset_draft_session clears or rewinds the MTP head's KV after
 * verification.
 */
#include "speculative/head_proposers.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace vantro::engine::speculative {
namespace {

EngineError msg(std::string text) { return EngineError::message(std::move(text)); }

// Returns base + step as a signed 64-bit position, failing with the given message if the sum wraps
// or exceeds INT64_MAX; for example, a history of 10 tokens and step 2 give position 12.
std::expected<std::int64_t, EngineError> position_of(std::uint64_t base, std::uint64_t step, const char* overflow) {
  std::uint64_t p = 0;
  if (__builtin_add_overflow(base, step, &p) || p > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(msg(overflow));
  }
  return static_cast<std::int64_t>(p);
}

}  // namespace

std::expected<Proposal, EngineError> mtp_propose(MtpHeadAccess& head, const ProposalRequest& request) {
  if (!request.last_hidden) return std::unexpected(msg("MTP proposer requires the target model's last hidden state"));
  if (!request.greedy_token) return std::unexpected(msg("MTP proposer requires the target model's greedy next token"));
  std::uint64_t width = 0;
  // The MTP state holds hc_mult copies of the hidden width, so last_hidden must be hidden *
  // hc_mult long; hidden 4096 with hc_mult 4 needs 16384 floats.
  if (__builtin_mul_overflow(head.hidden(), head.hc_mult(), &width)) return std::unexpected(msg("MTP HC state width overflow"));
  if (request.last_hidden->size() != width) {
    return std::unexpected(msg(fmt::format("target_hidden length {} != hc_mult {} * hidden {}",
                                           request.last_hidden->size(), head.hc_mult(), head.hidden())));
  }
  // Without accepted-prefix reuse, every proposal starts from an empty head KV; with it, only a
  // request with committed_steps 0 is accepted.
  if (!head.accepted_prefix()) {
    head.clear_kv();
  } else if (request.committed_steps != 0) {
    return std::unexpected(msg("MTP accepted_prefix KV reuse is not enabled: the frozen Halden contract does not define "
                               "correction-token/cache alignment"));
  }
  // A zero budget is raised to one, so a proposal always holds at least the greedy token; budget 4
  // gives the greedy token plus three head tokens.
  const auto count = std::max<std::uint64_t>(request.budget, 1);
  Proposal out;
  out.tokens.push_back(*request.greedy_token);
  std::vector<float> state = *request.last_hidden;
  std::vector<float> embedding(head.hidden());
  std::vector<float> logits(head.vocab());
  // The loop ends on token count rather than on i; each pass adds one token, so it runs count - 1
  // times, and i counts head steps from 0.
  for (std::uint64_t i = 0; out.tokens.size() < count; ++i) {
    VANTRO_TRY(head.embed(out.tokens.back(), embedding));
    VANTRO_TRY_ASSIGN(const auto position, position_of(request.history.size(), i, "MTP position exceeds i64"));
    VANTRO_TRY_ASSIGN(auto step, head.step(embedding, state, position));
    VANTRO_TRY(head.lm_head(step.hidden, logits));
    if (logits.empty()) return std::unexpected(msg("lm-head produced empty logits"));
    out.tokens.push_back(static_cast<TokenId>(argmax_lowest(logits)));
    // The step's output state feeds the next step, chaining the recurrence across proposed tokens.
    state = std::move(step.state);
  }
  return out;
}

std::expected<Proposal, EngineError> eagle3_propose(Eagle3HeadAccess& head, const ProposalRequest& request) {
  if (!request.hidden_states) {
    return std::unexpected(msg("EAGLE-3 proposer requires low/middle/high target hidden states"));
  }
  if (!request.greedy_token) {
    return std::unexpected(msg("EAGLE-3 proposer requires the target model's greedy next token"));
  }
  const auto& states = *request.hidden_states;
  // Each of the three states must be hidden wide, and their concatenation must then equal
  // fused_hidden; three states of 4096 give 12288.
  const bool shaped = states.size() == 3 && std::all_of(states.begin(), states.end(), [&](const auto& s) {
                        return s.size() == head.hidden();
                      });
  if (!shaped) {
    return std::unexpected(
        msg(fmt::format("EAGLE-3 requires exactly three target hidden states of width {}", head.hidden())));
  }
  std::vector<float> fused;
  for (const auto& s : states) fused.insert(fused.end(), s.begin(), s.end());
  if (fused.size() != head.fused_hidden()) {
    return std::unexpected(
        msg(fmt::format("fused target hidden length {} != EAGLE-3 head fused hidden {}", fused.size(), head.fused_hidden())));
  }
  // The recycled hidden starts as last_hidden when present, else the third state, and is replaced
  // by each step's hidden output.
  std::vector<float> recycled = request.last_hidden ? *request.last_hidden : states[2];
  if (recycled.size() != head.hidden()) {
    return std::unexpected(
        msg(fmt::format("EAGLE-3 recycled target hidden length {} != hidden {}", recycled.size(), head.hidden())));
  }
  // EAGLE-3 KV is cleared for every proposal, with no prefix reuse.
  head.clear_kv();
  const auto count = std::max<std::uint64_t>(request.budget, 1);
  Proposal out;
  out.tokens.push_back(*request.greedy_token);
  std::vector<float> embedding(head.embedding().hidden);
  for (std::uint64_t j = 0; out.tokens.size() < count; ++j) {
    VANTRO_TRY(embed_token_from_table(head.embedding(), out.tokens.back(), embedding));
    VANTRO_TRY_ASSIGN(const auto position, position_of(request.history.size(), j, "EAGLE-3 position exceeds i64"));
    VANTRO_TRY_ASSIGN(auto step, head.step(embedding, fused, recycled, position));
    if (step.logits.empty()) return std::unexpected(msg("EAGLE-3 head produced empty draft logits"));
    const auto t = argmax_lowest(step.logits);
    // With a token map, head logit index t is translated to a target id through the map; without
    // one, t is used directly once it fits in 32 bits.
    if (const auto* map = head.token_map()) {
      if (t >= map->size()) return std::unexpected(msg("proposer token id is absent from the declared vocabulary map"));
      out.tokens.push_back((*map)[t]);
    } else {
      if (t > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(msg("EAGLE-3 token id exceeds u32 range"));
      out.tokens.push_back(static_cast<TokenId>(t));
    }
    recycled = std::move(step.hidden);
  }
  return out;
}

// Clears the KV when prefix reuse is off or the head keeps its KV in place; otherwise rewinds to
// accepted - 1 entries, keeping 0 at 0 so the subtraction cannot wrap.
std::expected<void, EngineError> reset_draft_session(MtpHeadAccess& head, std::uint64_t accepted) {
  if (!head.accepted_prefix() || head.in_place_kv()) {
    head.clear_kv();
    return {};
  }
  return head.rewind_kv(accepted == 0 ? 0 : accepted - 1);
}

}  // namespace vantro::engine::speculative
