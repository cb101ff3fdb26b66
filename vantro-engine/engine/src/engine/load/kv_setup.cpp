/*
 * Plans, leases and adapts the KV page pool. plan_kv_page_pool sizes the pool from the layer
 * geometry and the governor's budget. lease_kv_page_pool builds it, charging a layered pool
 * through the governor's ledger under its plan mutex, and allocate_kv_page_pool chains plan and
 * lease into an EngineError. setup_engine_kv runs once the session and ports exist: it resolves KV
 * materialization, marks fixed state blocks, gives mirrored KV matching page storage when needed
 * and builds the KV connector.
 */
#include "kv_setup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "engine/decode_core/scoped_span.hpp"
#include "engine/errors/component_errors.hpp"
#include "engine/governor/ledger_authority.hpp"
#include "load_steps.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::load {

KvPoolPlan plan_kv_page_pool(const EngineConfig& config, const std::optional<governor::KvGeometry>& geometry,
                             const governor::ResourceGovernor& governor) {
  KvPoolPlan plan;
  plan.kv_budget_bytes = governor::governor_budget_snapshot(governor).kv.kv_budget_bytes;
  // Without geometry, the plan has a fixed 1024 pages and no layer layout, and the lease then
  // creates a plain cache.
  if (!geometry) {
    plan.pages = 1024;
    return plan;
  }
  plan.layers.emplace();
  plan.layers->reserve(geometry->size());
  for (const auto& [heads, head_dim] : *geometry) plan.layers->push_back({heads, head_dim});
  // Bytes of a one-page pool across all layers, planned as F32 on every layer.
  const auto page_bytes = kv::PageTable::planned_pool_bytes(
      config.page_size, 1, *plan.layers, kv::per_layer_kv_dtype_flags(kv::kKindF32, plan.layers->size()));
  const auto snapshot = governor::governor_budget_snapshot(governor);
  // Takes the smaller of the KV budget and device memory, falling back to host RAM when no VRAM
  // figure exists. For example, a 4 GiB KV budget with 2 GiB of VRAM is planned against 2 GiB.
  const auto budget = std::min(plan.kv_budget_bytes, snapshot.vram.value_or(snapshot.host_ram));
  plan.pages = kv_page_count(page_bytes, budget, config.scheduler.token_capacity, config.page_size);
  return plan;
}

std::expected<kv::PagedKvCache, kv::KvError> lease_kv_page_pool(const EngineConfig& config, const KvPoolPlan& plan,
                                                                const governor::ResourceGovernor& governor,
                                                                std::uint64_t purpose) {
  core::ScopedSpan span("engine.kv_cache_alloc");
  span.add_attribute("page_size", std::to_string(config.page_size));
  span.add_attribute("num_gpu_pages", std::to_string(plan.pages));
  // A pool without layers returns before the lock, so only a layered pool is charged to the
  // governor's memory.
  if (!plan.layers) return kv::PagedKvCache::create(config.page_size, plan.pages);
  span.add_attribute("kv_budget_bytes", std::to_string(plan.kv_budget_bytes));
  span.add_attribute("layers", std::to_string(plan.layers->size()));
  // The governor's plan mutex is held for the whole lease, including the ledger charge.
  std::lock_guard plan_lock(*governor.plan_mutex);
  governor::GovernorLedgerAuthority authority(governor.memory);
  return kv::PagedKvCache::with_layer_configs(config.page_size, kv::kKindF32, *plan.layers, plan.pages, authority,
                                              memory::MemoryTier::Host, purpose);
}

std::expected<kv::PagedKvCache, EngineError> allocate_kv_page_pool(const EngineConfig& config,
                                                                   const std::optional<governor::KvGeometry>& geometry,
                                                                   const governor::ResourceGovernor& governor) {
  const auto plan = plan_kv_page_pool(config, geometry, governor);
  auto cache = lease_kv_page_pool(config, plan, governor, kTargetPoolPurpose);
  if (cache) return std::move(*cache);
  return std::unexpected(EngineError(std::move(cache.error()))
                             .with_context(fmt::format(
                                 "cannot allocate the KV page pool: {} page(s) of {} token(s) across {} layer(s) do not "
                                 "fit the {} byte KV budget; lower the context length, raise the device limit, or use a "
                                 "smaller KV precision",
                                 plan.pages, config.page_size, plan.layers ? plan.layers->size() : 0,
                                 plan.kv_budget_bytes)));
}

// Mirroring applies whenever there are KV pairs and either the path is not PastPresent, or it is
// PastPresent with a sliding window or with state pairs.
bool decoder_mirrors_kv(const core::DecodePath& path, const core::DecoderPorts& ports) {
  if (ports.kv_pairs.empty()) return false;
  const auto* pp = std::get_if<core::DecodePath::PastPresent>(&path.form);
  return !pp || pp->sliding_window.has_value() || !ports.state_pairs.empty();
}

std::expected<void, EngineError> setup_engine_kv(EngineState& s, const EngineConfig& config) {
  const auto& inputs = s.session->inputs();
  // The resolved pairs are repacked into a declaration, with past names as inputs and present
  // names as outputs, in pair order.
  if (!s.ports.kv_pairs.empty()) {
    kv_bridge::KvDeclaration declaration;
    declaration.kv_inputs.emplace();
    declaration.kv_outputs.emplace();
    for (const auto& [past, present] : s.ports.kv_pairs) {
      declaration.kv_inputs->push_back(past);
      declaration.kv_outputs->push_back(present);
    }
    VANTRO_TRY_ASSIGN(auto pairs, kv_bridge::resolve_kv_port_pairs(inputs, s.session->outputs(), declaration,
                                                                   config.page_size, kv::kKindF32));
    // An empty result leaves kv_materialization unset, which also skips the storage step below.
    if (pairs) s.kv_materialization = kv_bridge::MaterializationConfig{std::move(*pairs), inputs};
  }
  for (const auto& [state_input, state_output] : s.ports.state_pairs) {
    for (const auto& in : inputs) {
      // One state input with a fixed second-to-last axis is enough to set the flag. For example,
      // [1,4,64] sets it and [1,-1,64] does not.
      if (in.name == state_input && in.dims.size() >= 2 && in.dims[in.dims.size() - 2] >= 0) {
        s.fixed_state_blocks_prefix = true;
      }
    }
  }
  if (s.kv_materialization && (s.generic_target_step || decoder_mirrors_kv(s.decode_path, s.ports))) {
    // Mirrored steps need page storage; the same number of pages as the bookkeeping pool.
    std::vector<kv::LayerTensorConfig> layers;
    for (const auto& g : s.kv_materialization->pairs.geometry) layers.push_back({g.num_kv_heads, g.head_dim});
    // A pool leased with this storage already serves; another layout is given its own storage.
    if (s.kv_cache->table().layer_configs() != layers) {
      const auto pages = s.kv_cache->table().page_count();
      auto table = kv::PageTable::with_layer_configs(config.page_size, kv::kKindF32, layers, pages,
                                                     kv::per_layer_kv_dtype_flags(kv::kKindF32, layers.size()));
      if (!table) {
        return std::unexpected(
            EngineError(std::move(table.error())).with_context("cannot give the KV page pool storage for mirrored KV"));
      }
      // Assigning the new cache destroys the previous PagedKvCache object.
      s.kv_cache = std::make_unique<kv::PagedKvCache>(std::move(*table));
    }
  }
  core::ScopedSpan span("engine.connector_bridge");
  // The connector receives the materialized pairs when they exist, otherwise null.
  VANTRO_TRY_ASSIGN(s.connector,
                    connector_bridge::build_kv_connector(config.kv_connector, s.files.model_dir,
                                                         s.kv_materialization ? &s.kv_materialization->pairs : nullptr));
  return {};
}

}  // namespace vantro::engine::load
