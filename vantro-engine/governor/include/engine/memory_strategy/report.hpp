// The memory strategy plan as compact JSON (fixed member order) and as diagnostic events.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "plan.hpp"

namespace vantro::engine::memory_strategy {

inline constexpr std::string_view kEventTarget = "vantro_engine::engine::memory_strategy";

std::expected<std::string, std::string> plan_json(const MemoryStrategyPlan& plan);
// "MemoryStrategyPlan { strategy: FullResident, ... }"
std::string plan_debug(const MemoryStrategyPlan& plan);
// `weight_offload_enabled` as the strategy makes it effective.
bool effective_weight_offload(const MemoryStrategyPlan& plan);

// Scope: "single_model_ort" or "workflow".
void log_memory_strategy_plan(const MemoryStrategyPlan& plan, std::string_view scope);

}  // namespace vantro::engine::memory_strategy
