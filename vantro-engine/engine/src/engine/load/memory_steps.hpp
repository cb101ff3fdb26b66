// The memory strategy of an engine load: the weights' access pattern, the device and host budgets
// and the KV page accounting decide the plan, which is reported. The single-model road also checks
// it against the device limit; the package road resolves it over all component graphs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/governor/governor.hpp"
#include "engine/memory_strategy/plan.hpp"
#include "decoder_file.hpp"
#include "vantro/engine/config.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/scheduler/budgets.hpp"

namespace vantro::engine::load {

// The configuration's memory limits as the governor reads them.
governor::ConfiguredMemory configured_memory(const EngineConfig& config);

// The decoder's weight access from its already decoded model (unknown when it is unreadable).
memory_strategy::WeightAccess decoder_weight_access(const DecoderFile& decoder);

// Resolves the plan from the standard inputs and logs it under `scope`.
memory_strategy::MemoryStrategyPlan resolve_logged_memory_strategy(
    memory_strategy::WeightAccess access, std::uint64_t weight_bytes, const scheduler::KvPageAccounting& accounting,
    const scheduler::ResourceLimit& vram_limit, std::optional<std::uint64_t> device_budget,
    std::optional<std::uint64_t> host_budget, std::string_view scope);

std::expected<memory_strategy::MemoryStrategyPlan, EngineError> plan_single_model_memory(
    const DecoderFile& decoder, const scheduler::KvPageAccounting& accounting,
    const scheduler::ResourceLimit& vram_limit, std::optional<std::uint64_t> device_budget,
    std::uint64_t host_budget, const ort::SessionConfig& session_config);

// What the package road resolves before its component sessions load: the memory strategy and the
// governor whose model memory plan holds the weights' lease.
struct PackageMemory {
  memory_strategy::MemoryStrategyPlan strategy;
  governor::ResourceGovernor governor;
};

// The components' access pattern over `artifacts` (component name to model path), the budgets of
// the configuration, then (after the page-size check) the strategy, logged as "workflow", and the
// governor with `weight_bytes` as both resident and production weights.
std::expected<PackageMemory, EngineError> plan_package_memory(
    const std::map<std::string, std::filesystem::path>& artifacts, std::uint64_t weight_bytes,
    const EngineConfig& config, std::optional<governor::MemoryDevice> device);

}  // namespace vantro::engine::load
