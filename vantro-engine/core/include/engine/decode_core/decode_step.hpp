// One forward pass of a decoder graph without a dedicated runner: inputs built from the
// participant and the fed tokens, the run, and the carried KV, loop state and positions kept for
// the next step. Also the position inputs of a step and the context-overflow recognition.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/decode_core/participant.hpp"

namespace vantro::engine::core {

struct PositionInputs {
  ort::OrtTensor tensor;
  std::vector<std::int64_t> continuation;
};

// The position tensor of a step (Int64, [1, n] or [axes, 1, n]) and the next step's bases.
std::expected<PositionInputs, EngineError> build_position_inputs(
    const ort::IoInfo& input, const std::optional<PositionMetadata>& metadata,
    const std::optional<std::vector<std::int64_t>>& continuation, std::uint64_t start, std::uint64_t n,
    std::span<const std::int64_t> positions);

// Requires [batch, sequence] for one axis and [axes, batch, sequence] for more, with batch at most 1.
std::expected<void, EngineError> check_position_input_shape(const ort::IoInfo& input, std::uint64_t axes);

// An Int64 or Int32 input of `shape`; Int32 values must fit in 32 bits.
std::expected<ort::OrtTensor, EngineError> build_int_input(std::span<const std::int64_t> values,
                                                           std::vector<std::int64_t> shape, const ort::IoInfo& input);

std::expected<void, EngineError> trim_cached_kv_window(DecoderParticipant& participant, const GraphSession& session,
                                                       std::uint64_t attention_length);

bool is_gather_index_overflow(std::string_view text);
EngineError map_context_overflow_error(EngineError error);

std::expected<std::vector<ort::OrtTensor>, EngineError> decode_step(const GraphSession& session,
                                                                    DecoderParticipant& participant,
                                                                    std::span<const TokenId> tokens,
                                                                    std::uint64_t start);

}  // namespace vantro::engine::core
