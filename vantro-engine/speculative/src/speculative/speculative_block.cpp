/*
 * Runs one speculative decoding cycle per hosted invocation of the speculative-block contract,
 * unless the source has already finished. It then publishes the committed tokens, the finished
 * flag and the tokens that cycle added.
 */
#include "speculative/speculative_block.hpp"

#include "speculative/decoder_state.hpp"

namespace vantro::engine::speculative {

std::expected<bool, EngineError> SpeculativeBlockHandler::invoke_hosted(workflow::HostedInvocation& invocation) {
  if (invocation.contract != kSpeculativeBlock) return false;
  if (!invocation.outputs || !invocation.env) {
    return std::unexpected(EngineError::static_message("speculative-block invocation has no bound values"));
  }
  std::span<const TokenId> fresh;
  if (!finished()) {
    // The generated count is taken before the cycle, so only the tokens that cycle appended are
    // published as fresh. Once the source has finished, fresh stays empty.
    const std::size_t before = source_.generated().size();
    VANTRO_TRY_ASSIGN(auto cycle, source_.run_cycle());
    outcome_ = std::move(cycle);
    const auto generated = source_.generated();
    if (before < generated.size()) fresh = generated.subspan(before);
  }
  SpeculativeBlockState state{source_.committed(), finished()};
  VANTRO_TRY(publish_speculative_block_outputs(state, *invocation.outputs, *invocation.env, fresh));
  return true;
}

}  // namespace vantro::engine::speculative
