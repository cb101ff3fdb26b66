// The decode path of a single-model engine and the decode-session runner of its past/present path.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "../decode_core/participant.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/ort/session.hpp"

namespace vantro::engine::load {

// A decode session over `session` as the decode core's runner.
std::expected<std::unique_ptr<core::DecodeRunner>, EngineError> open_decode_runner(
    const ort::Session& session, const core::DecoderPorts& ports, std::optional<std::uint64_t> max_len,
    bool shared_buffer);

}  // namespace vantro::engine::load
