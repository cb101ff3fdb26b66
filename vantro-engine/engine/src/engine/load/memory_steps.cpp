/*
 * Turns the engine configuration's memory limits into governor and scheduler terms and measures
 * the decoder's weight access from its decoded ONNX graph. From the budgets, weight bytes and KV
 * accounting it resolves and logs a memory strategy plan. The single-model road then checks the
 * plan's weight placement against whether the session providers name a CUDA device. The package
 * road resolves both budgets, requires a non-zero page size and builds the governor.
 * VANTRO_MANAGED_WEIGHT_STREAMING is read afresh each time a plan is resolved.
 */
#include "memory_steps.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "engine/memory_strategy/report.hpp"
#include "../placement.hpp"
#include "orvik/loader/model.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::load {
namespace {

// Maps the strategy one to one; Unknown, or any value outside the listed cases, becomes the
// placement Unknown.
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

// A byte limit is kept exactly, a fraction is narrowed to float, and any other alternative means
// automatic.
scheduler::ResourceLimit scheduler_limit(const ResourceLimit& limit) {
  if (const auto* b = std::get_if<ResourceLimitBytes>(&limit)) return scheduler::ResourceLimit::bytes(b->bytes);
  if (const auto* f = std::get_if<ResourceLimitFraction>(&limit)) {
    return scheduler::ResourceLimit::fraction(static_cast<float>(f->fraction));
  }
  return scheduler::ResourceLimit::automatic();
}

// A weight access with only a reason set, so the strategy knows why analysis is missing.
memory_strategy::WeightAccess unavailable(std::string reason) {
  memory_strategy::WeightAccess access;
  access.reason = std::move(reason);
  return access;
}

}  // namespace

governor::ConfiguredMemory configured_memory(const EngineConfig& config) {
  governor::ConfiguredMemory memory;
  memory.limits.vram_limit = scheduler_limit(config.vram_limit);
  memory.limits.host_ram_limit = scheduler_limit(config.host_ram_limit);
  // The disk spill limit is set only when configured; otherwise it keeps its default.
  if (config.disk_spill_limit) memory.limits.disk_spill_limit = scheduler::ResourceLimit::bytes(*config.disk_spill_limit);
  memory.flag = config.kv_quantization;
  return memory;
}

memory_strategy::WeightAccess decoder_weight_access(const DecoderFile& decoder) {
  // No decoded model means no graph analysis, only the reason.
  if (!decoder.model) return unavailable("ONNX graph analysis was unavailable: the decoder file could not be read");
  // The first callable turns a base::Failure into an unavailable access, naming out-of-memory by
  // its kind rather than its text.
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

memory_strategy::MemoryStrategyPlan resolve_logged_memory_strategy(
    memory_strategy::WeightAccess access, std::uint64_t weight_bytes, const scheduler::KvPageAccounting& accounting,
    const scheduler::ResourceLimit& vram_limit, std::optional<std::uint64_t> device_budget,
    std::optional<std::uint64_t> host_budget, std::string_view scope) {
  // Read on every call; when unset, the strategy inputs get no streaming override.
  const char* streaming = std::getenv("VANTRO_MANAGED_WEIGHT_STREAMING");
  auto inputs = memory_strategy::standard_memory_strategy_inputs(
      device_budget, host_budget, accounting, std::move(access), vram_limit, memory_strategy::DevicePolicy{},
      weight_bytes, streaming ? std::optional<std::string_view>(streaming) : std::nullopt);
  auto plan = memory_strategy::resolve_memory_strategy(std::move(inputs));
  memory_strategy::log_memory_strategy_plan(plan, scope);
  return plan;
}

std::expected<memory_strategy::MemoryStrategyPlan, EngineError> plan_single_model_memory(
    const DecoderFile& decoder, const scheduler::KvPageAccounting& accounting,
    const scheduler::ResourceLimit& vram_limit, std::optional<std::uint64_t> device_budget,
    std::uint64_t host_budget, const ort::SessionConfig& session_config) {
  auto plan = resolve_logged_memory_strategy(decoder_weight_access(decoder), decoder.weight_bytes, accounting,
                                             vram_limit, device_budget, host_budget, "single_model_ort");
  // Monostate means no CUDA provider; the placement check is told only whether a device exists.
  VANTRO_TRY_ASSIGN(const auto gpu, placement::cuda_device_from_providers(session_config.providers));
  VANTRO_TRY(placement::check_weight_placement(
      placement::WeightPlacementPlan{placement_strategy(plan.strategy), plan.application.weight_offload_enabled,
                                     plan.total_weight_bytes, plan.resolved_device_budget_bytes},
      !std::holds_alternative<std::monostate>(gpu)));
  return plan;
}

std::expected<PackageMemory, EngineError> plan_package_memory(
    const std::map<std::string, std::filesystem::path>& artifacts, std::uint64_t weight_bytes,
    const EngineConfig& config, std::optional<governor::MemoryDevice> device) {
  const auto configured = configured_memory(config);
  auto access = memory_strategy::infer_pipeline_weight_access(artifacts, false);
  VANTRO_TRY_ASSIGN(const auto device_budget, governor::resolve_vram_budget(configured.limits.vram_limit));
  VANTRO_TRY_ASSIGN(const auto host_budget, governor::resolve_host_ram_budget(configured.limits));
  // Checked after both budgets resolve, so budget errors are reported first.
  if (config.page_size == 0) {
    return std::unexpected(EngineError::static_message(
        "KV page_size must be greater than zero; set EngineConfig::page_size to the number of tokens per KV page"));
  }
  // The workflow keeps its own state, so no KV geometry is measured or required.
  const scheduler::KvPageAccounting accounting{std::nullopt, config.page_size, false};
  auto strategy = resolve_logged_memory_strategy(std::move(access), weight_bytes, accounting,
                                                 configured.limits.vram_limit, device_budget, host_budget, "workflow");
  // The same weight bytes serve as both resident and production weights, with no KV geometry and
  // no decoder graph.
  VANTRO_TRY_ASSIGN(auto governor,
                    governor::resolve_decoder_fixed_state_budget(configured, config.page_size, config.kv_quantization,
                                                                 std::nullopt, weight_bytes, weight_bytes, nullptr,
                                                                 std::move(device)));
  return PackageMemory{std::move(strategy), std::move(governor)};
}

}  // namespace vantro::engine::load
