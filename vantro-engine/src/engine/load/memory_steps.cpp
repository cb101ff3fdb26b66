/*
 * Chooses the memory strategy for a single-model load. decoder_weight_access turns the decoder's
 * decoded ONNX model into a weight access summary, or into one carrying only a reason when the
 * file or the graph build fails. plan_single_model_memory feeds that summary, the budgets, the KV
 * page accounting and an optional streaming override from the environment into the strategy
 * resolver. It logs the plan, then checks its weight placement against whether the session
 * providers name a CUDA device.
 */
#include "memory_steps.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "../memory_strategy/report.hpp"
#include "../placement.hpp"
#include "orvik/loader/model.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::load {
namespace {

// Maps the memory-strategy enum onto placement's; Unknown and any value outside the listed cases
// become placement Unknown.
placement::MemoryStrategy placement_strategy(memory_strategy::MemoryStrategy s) {
  using M = memory_strategy::MemoryStrategy;
  using P = placement::MemoryStrategy;
  switch (s) {
    case M::Compatibility: return P::Compatibility;
    case M::FullResident: return P::FullResident;
    case M::DynamicWeightResidency: return P::DynamicWeightResidency;
    case M::MoeRoutingAware: return P::MoeRoutingAware;
    case M::Unknown: break;
  }
  return P::Unknown;
}

// A default-constructed WeightAccess with only its reason set, used for every case where analysis
// could not run.
memory_strategy::WeightAccess unavailable(std::string reason) {
  memory_strategy::WeightAccess access;
  access.reason = std::move(reason);
  return access;
}

}  // namespace

memory_strategy::WeightAccess decoder_weight_access(const DecoderFile& decoder) {
  if (!decoder.model) return unavailable("ONNX graph analysis was unavailable: the decoder file could not be read");
  // Any Failure raised while building or analyzing the graph becomes an unavailable access rather
  // than an error, so a failed analysis does not stop the plan; out-of-memory gets a fixed message
  // instead of the failure text.
  return base::guard(
      [](const base::Failure& f) {
        return unavailable(fmt::format("ONNX graph analysis was unavailable: {}",
                                       f.kind == base::Failure::Kind::OutOfMemory ? std::string_view("out of memory")
                                                                                   : f.what));
      },
      [&] {
        auto built = orvik::loader::build_model_graph(*decoder.model, nullptr);
        if (!built) return unavailable(fmt::format("ONNX graph analysis was unavailable: {}", built.error().message()));
        return memory_strategy::analyze_loaded_graph(built->first);
      });
}

std::expected<memory_strategy::MemoryStrategyPlan, EngineError> plan_single_model_memory(
    const DecoderFile& decoder, const scheduler::KvPageAccounting& accounting,
    const scheduler::ResourceLimit& vram_limit, std::optional<std::uint64_t> device_budget,
    std::uint64_t host_budget, const ort::SessionConfig& session_config) {
  // When the variable is unset the override is nullopt; when set, its text is passed on as it is.
  const char* streaming = std::getenv("VANTRO_MANAGED_WEIGHT_STREAMING");
  auto inputs = memory_strategy::standard_memory_strategy_inputs(
      device_budget, host_budget, accounting, decoder_weight_access(decoder), vram_limit, memory_strategy::DevicePolicy{},
      decoder.weight_bytes, streaming ? std::optional<std::string_view>(streaming) : std::nullopt);
  auto plan = memory_strategy::resolve_memory_strategy(std::move(inputs));
  // Logged before the placement check, so the chosen plan is reported even when the check below
  // fails the load.
  memory_strategy::log_memory_strategy_plan(plan, "single_model_ort");
  VANTRO_TRY_ASSIGN(const auto gpu, placement::cuda_device_from_providers(session_config.providers));
  VANTRO_TRY(placement::check_weight_placement(
      placement::WeightPlacementPlan{placement_strategy(plan.strategy), plan.application.weight_offload_enabled,
                                     plan.total_weight_bytes, plan.resolved_device_budget_bytes},
      !std::holds_alternative<std::monostate>(gpu)));
  return plan;
}

}  // namespace vantro::engine::load
