// The KV side of a loaded single-model engine: the decoder's KV ports paired per layer, page
// storage for a decoder that mirrors its steps into pages, and the KV connector bridge.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "../engine_state.hpp"

namespace vantro::engine::load {

// Whether a participant on `path` with `ports` takes the generic step (no decode runner) and so
// keeps its KV in the paged cache by mirroring each step.
bool decoder_mirrors_kv(const core::DecodePath& path, const core::DecoderPorts& ports);

// Lease purposes recorded with a page pool's host-tier lease.
inline constexpr std::uint64_t kTargetPoolPurpose = 1;
inline constexpr std::uint64_t kDraftPoolPurpose = 3;

// A decoder's page pool: without KV geometry 1024 bookkeeping pages; with it as many pages as the
// context needs and the KV budget holds (at least one), with storage per layer.
struct KvPoolPlan {
  std::optional<std::vector<kv::LayerTensorConfig>> layers;  // none: no KV geometry
  std::uint64_t pages = 0;
  std::uint64_t kv_budget_bytes = 0;
};
KvPoolPlan plan_kv_page_pool(const EngineConfig& config, const std::optional<governor::KvGeometry>& geometry,
                             const governor::ResourceGovernor& governor);
// Creates the planned pool; its storage bytes are leased in the host tier of the governor's memory
// authority under `purpose`, while the model memory plan is locked.
std::expected<kv::PagedKvCache, kv::KvError> lease_kv_page_pool(const EngineConfig& config, const KvPoolPlan& plan,
                                                                const governor::ResourceGovernor& governor,
                                                                std::uint64_t purpose);
// The target's pool; a pool that does not fit is refused naming the pages, layers and KV budget.
std::expected<kv::PagedKvCache, EngineError> allocate_kv_page_pool(const EngineConfig& config,
                                                                   const std::optional<governor::KvGeometry>& geometry,
                                                                   const governor::ResourceGovernor& governor);

// Pairs the KV ports, gives the page pool storage when the decoder mirrors, notes loop states that
// block prefix reuse and builds the connector bridge. Runs after the page pool exists and the
// target's step (generic or runner) is decided.
std::expected<void, EngineError> setup_engine_kv(EngineState& s, const EngineConfig& config);

}  // namespace vantro::engine::load
