// The memory strategy of a single-model load: the decoder's weight access, the device and host
// budgets and the KV page accounting decide the plan, which is reported and checked against the
// device limit.
#pragma once

#include <expected>
#include <optional>

#include "../memory_strategy/plan.hpp"
#include "decoder_file.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/scheduler/budgets.hpp"

namespace vantro::engine::load {

// The decoder's weight access from its already decoded model (unknown when it is unreadable).
memory_strategy::WeightAccess decoder_weight_access(const DecoderFile& decoder);

std::expected<memory_strategy::MemoryStrategyPlan, EngineError> plan_single_model_memory(
    const DecoderFile& decoder, const scheduler::KvPageAccounting& accounting,
    const scheduler::ResourceLimit& vram_limit, std::optional<std::uint64_t> device_budget,
    std::uint64_t host_budget, const ort::SessionConfig& session_config);

}  // namespace vantro::engine::load
