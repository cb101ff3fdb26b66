// The decode path of a single-model engine and the decode-session runner of its past/present path.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "engine/decode_core/participant.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/ort/decoder_abi.hpp"
#include "vantro/ort/session.hpp"

namespace vantro::engine::load {

// A decode session over `session` as the decode core's runner.
std::expected<std::unique_ptr<core::DecodeRunner>, EngineError> open_decode_runner(
    const ort::Session& session, const core::DecoderPorts& ports, std::optional<std::uint64_t> max_len,
    bool shared_buffer);

// A static-cache session of batch 1 over `session`, with the cache ports `abi` declares, as the
// decode core's runner.
std::expected<std::unique_ptr<core::DecodeRunner>, EngineError> open_static_cache_runner(const ort::Session& session,
                                                                                        const ort::DecoderAbi& abi);

// The positions of the cache `abi` declares over `session`'s ports; none when they do not resolve
// (opening the runner then reports why).
std::optional<std::uint64_t> static_cache_capacity(const ort::Session& session, const ort::DecoderAbi& abi);

// Whether the decode-session runner can serve the decoder: it keeps only the logits and the present
// KV, so a decoder with further outputs of rank 3 or more (hidden states that draft heads read)
// takes the generic step, which keeps every output.
bool runner_serves_outputs(std::span<const ort::IoInfo> outputs, const core::DecoderPorts& ports);

}  // namespace vantro::engine::load
