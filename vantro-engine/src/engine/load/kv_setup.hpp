// The KV side of a loaded single-model engine: the decoder's KV ports paired per layer, page
// storage for a decoder that mirrors its steps into pages, and the KV connector bridge.
#pragma once

#include <expected>

#include "../engine_state.hpp"

namespace vantro::engine::load {

// Whether a participant on `path` with `ports` takes the generic step (no decode runner) and so
// keeps its KV in the paged cache by mirroring each step.
bool decoder_mirrors_kv(const core::DecodePath& path, const core::DecoderPorts& ports);

// Pairs the KV ports, gives the page pool storage when the decoder mirrors, notes loop states that
// block prefix reuse and builds the connector bridge. Runs after the page pool exists and the
// target's step (generic or runner) is decided.
std::expected<void, EngineError> setup_engine_kv(EngineState& s, const EngineConfig& config);

}  // namespace vantro::engine::load
