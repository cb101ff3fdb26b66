/*
 * Wires the KV side of a loaded engine into EngineState. setup_engine_kv pairs the decoder's
 * past/present KV ports into a materialization config and flags state inputs whose second-to-last
 * dimension is fixed. When the target mirrors its steps, it rebuilds the paged KV cache with real
 * per-layer storage, and last it builds the connector from the resolved pairs. decoder_mirrors_kv
 * decides that rebuild from the decode path and ports alone.
 */
#include "kv_setup.hpp"

#include "../decode_core/scoped_span.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::load {

bool decoder_mirrors_kv(const core::DecodePath& path, const core::DecoderPorts& ports) {
  if (ports.kv_pairs.empty()) return false;
  const auto* pp = std::get_if<core::DecodePath::PastPresent>(&path.form);
  // With no KV pairs there is nothing to mirror. Otherwise only a past/present path with no
  // sliding window and no state pairs stays unmirrored; any other path form, a sliding window or
  // at least one state pair mirrors.
  return !pp || pp->sliding_window.has_value() || !ports.state_pairs.empty();
}

std::expected<void, EngineError> setup_engine_kv(EngineState& s, const EngineConfig& config) {
  const auto& inputs = s.session->inputs();
  if (!s.ports.kv_pairs.empty()) {
    kv_bridge::KvDeclaration declaration;
    declaration.kv_inputs.emplace();
    declaration.kv_outputs.emplace();
    // kv_inputs and kv_outputs are filled in pair order, so entry i of each names the same layer's
    // past and present port.
    for (const auto& [past, present] : s.ports.kv_pairs) {
      declaration.kv_inputs->push_back(past);
      declaration.kv_outputs->push_back(present);
    }
    VANTRO_TRY_ASSIGN(auto pairs, kv_bridge::resolve_kv_port_pairs(inputs, s.session->outputs(), declaration,
                                                                   config.page_size, kv::kKindF32));
    // An empty resolution result leaves kv_materialization unset, which skips the page-storage
    // rebuild below and gives the connector a null pairs pointer.
    if (pairs) s.kv_materialization = kv_bridge::MaterializationConfig{std::move(*pairs), inputs};
  }
  for (const auto& [state_input, state_output] : s.ports.state_pairs) {
    for (const auto& in : inputs) {
      // Any state input of rank two or more whose second-to-last dimension is fixed (non-negative,
      // not symbolic) sets the flag; further matches only set it again.
      if (in.name == state_input && in.dims.size() >= 2 && in.dims[in.dims.size() - 2] >= 0) {
        s.fixed_state_blocks_prefix = true;
      }
    }
  }
  if (s.kv_materialization && (s.generic_target_step || decoder_mirrors_kv(s.decode_path, s.ports))) {
    // Mirrored steps need page storage; the same number of pages as the bookkeeping pool.
    std::vector<kv::LayerTensorConfig> layers;
    for (const auto& g : s.kv_materialization->pairs.geometry) layers.push_back({g.num_kv_heads, g.head_dim});
    // Reads the page count from the existing cache, so s.kv_cache must already be set; the
    // replacement keeps that count and adds each layer's head count and head size from the
    // resolved geometry.
    const auto pages = s.kv_cache->table().page_count();
    auto table = kv::PageTable::with_layer_configs(config.page_size, kv::kKindF32, layers, pages,
                                                   kv::per_layer_kv_dtype_flags(kv::kKindF32, layers.size()));
    if (!table) {
      return std::unexpected(
          EngineError(std::move(table.error())).with_context("cannot give the KV page pool storage for mirrored KV"));
    }
    s.kv_cache = std::make_unique<kv::PagedKvCache>(std::move(*table));
  }
  core::ScopedSpan span("engine.connector_bridge");
  VANTRO_TRY_ASSIGN(s.connector,
                    connector_bridge::build_kv_connector(config.kv_connector, s.files.model_dir,
                                                         s.kv_materialization ? &s.kv_materialization->pairs : nullptr));
  return {};
}

}  // namespace vantro::engine::load
