/*
 * Validates prompt-lookup settings, rewinds a draft-model decoder's token ids and KV cache to a
 * committed prefix, and publishes a speculative block's results as small tensors under the
 * workflow names bound to its output ports.
 */
#include "speculative/decoder_state.hpp"

#include <optional>
#include <string_view>

#include "engine/errors/component_errors.hpp"

namespace vantro::engine::speculative {

std::expected<PromptLookupConfig, EngineError> PromptLookupConfig::validate(std::uint64_t ngram,
                                                                          std::uint64_t max_tokens) {
  if (ngram == 0) return std::unexpected(EngineError::static_message("ngram must be greater than zero"));
  if (max_tokens == 0) return std::unexpected(EngineError::static_message("max_tokens must be greater than zero"));
  return PromptLookupConfig{ngram, max_tokens};
}

std::expected<void, EngineError> SpeculativeDecoder::rewind_to_tokens(std::span<const TokenId> committed,
                                                                      std::size_t keep) {
  // Does nothing for other decoder kinds or for a draft decoder without a participant.
  auto* draft = std::get_if<DraftModelDecoder>(&kind_);
  if (!draft || !draft->participant) return {};
  // keep is clamped to the committed length: with 5 committed tokens and keep 8, it becomes 5.
  keep = std::min(keep, committed.size());
  auto& ids = draft->participant->token_ids();
  ids.assign(committed.begin(), committed.begin() + static_cast<std::ptrdiff_t>(keep));
  // The KV cache is rewound only when it is longer than keep; a shorter cache is left as it is.
  if (draft->participant->kv_len() > keep) return draft->participant->rewind_kv(keep);
  return {};
}

namespace {

// A one-element int64 tensor of shape [1].
std::expected<ort::OrtTensor, EngineError> i64_scalar_row(std::int64_t value) {
  return ort::OrtTensor::from_vec_i64({value}, {1});
}

// A one-byte bool tensor of shape [1] holding 1 or 0.
std::expected<ort::OrtTensor, EngineError> bool_row(bool value) {
  return ort::OrtTensor::from_raw_bytes({static_cast<std::uint8_t>(value ? 1 : 0)}, {1}, ort::TensorElementType::Bool);
}

}  // namespace

std::expected<void, EngineError> publish_speculative_block_outputs(const SpeculativeBlockState& state,
                                                                   const workflow::PortBindings& outputs,
                                                                   workflow::ValueEnv& values,
                                                                   std::span<const TokenId> new_tokens) {
  const auto k = static_cast<std::int64_t>(new_tokens.size());
  const auto length = static_cast<std::int64_t>(state.committed.size());
  for (const auto& [port, value_name] : outputs) {
    std::optional<std::expected<ort::OrtTensor, EngineError>> built;
    if (port == "token") {
      std::vector<std::int64_t> ids(new_tokens.begin(), new_tokens.end());
      // Empty new tokens still publish a [1, 1] token tensor holding 0; accepted_len then reads 0.
      if (ids.empty()) ids.push_back(0);
      const auto n = static_cast<std::int64_t>(ids.size());
      built.emplace(ort::OrtTensor::from_vec_i64(std::move(ids), {1, n}));
    } else if (port == "accepted_len") {
      built.emplace(i64_scalar_row(k));
    } else if (port == "lengths" || port == "cache_lengths") {
      // Both port names receive the committed length.
      built.emplace(i64_scalar_row(length));
    } else if (port == "done") {
      built.emplace(bool_row(state.done));
    } else if (port == "active") {
      built.emplace(bool_row(!state.done));
    } else {
      // Ports other than these are skipped and get no value.
      continue;
    }
    // The first failed build stops the loop, and ports handled before it stay inserted.
    if (!*built) return std::unexpected(std::move(built->error()));
    values.insert(value_name, std::move(**built));
  }
  return {};
}

}  // namespace vantro::engine::speculative
