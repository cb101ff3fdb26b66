// KV bridge rigs: two-layer port pairs, a paged cache over them, and the real tiny-kv decoder fed
// through the generic decode step on one paged sequence.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core_fakes.hpp"
#include "engine/decode_core/forward.hpp"
#include "engine/kv_bridge/kv_bridge.hpp"
#include "engine/kv_bridge/paged_loading.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

namespace vantro::engine::kv_bridge::test {

using core::test::ok;

// Builds a port description from a name, an element type that defaults to Float32, and dims as
// given; the callers here pass -1 for the batch and sequence axes.
inline ort::IoInfo port(std::string name, std::vector<std::int64_t> dims,
                        ort::TensorElementType type = ort::TensorElementType::Float32) {
  return {std::move(name), type, std::move(dims)};
}

// Past and present ports of two layers, [batch, heads, sequence, dim], paired over pages of 4.
inline KvPortPairs two_layer_pairs(std::uint64_t heads, std::uint64_t dim) {
  // Ports are pushed in the order layer 0 key, layer 0 value, layer 1 key, layer 1 value, so `in`
  // and `out` list past.L.kind and present.L.kind at matching positions.
  std::vector<ort::IoInfo> inputs, outputs;
  std::vector<std::string> in, out;
  for (int l = 0; l < 2; ++l) {
    for (const char* kind : {"key", "value"}) {
      inputs.push_back(port(fmt::format("past.{}.{}", l, kind), {-1, static_cast<std::int64_t>(heads), -1,
                                                                  static_cast<std::int64_t>(dim)}));
      outputs.push_back(port(fmt::format("present.{}.{}", l, kind), {-1, static_cast<std::int64_t>(heads), -1,
                                                                      static_cast<std::int64_t>(dim)}));
      in.push_back(inputs.back().name);
      out.push_back(outputs.back().name);
    }
  }
  // Resolves the declared pairs against the ports built above, with pages of 4 positions and the
  // F32 KV kind; the third KvDeclaration field is left empty.
  return *ok(resolve_kv_port_pairs(inputs, outputs, KvDeclaration{in, out, std::nullopt}, 4, kv::kKindF32));
}

// One LayerTensorConfig is built per resolved geometry entry, so the page table gets one layer per
// pair, uses the pairs' page size with F32 throughout, and holds `pages` pages in total.
inline kv::PagedKvCache paged_cache(const KvPortPairs& pairs, std::uint64_t pages) {
  std::vector<kv::LayerTensorConfig> layers;
  for (const auto& g : pairs.geometry) layers.push_back({g.num_kv_heads, g.head_dim});
  return kv::PagedKvCache(ok(kv::PageTable::with_layer_configs(pairs.page_size, kv::kKindF32, layers, pages,
                                                               kv::per_layer_kv_dtype_flags(kv::kKindF32, layers.size()))));
}

// ---- the real tiny-kv decoder --------------------------------------------------------------------

inline constexpr int kLayers = 2;

// Loads the fixture tiny-kv/model.onnx with the default session config of a default-constructed
// RuntimeConfig.
inline core::OrtGraphSession open_tiny_kv() {
  const auto model = std::filesystem::path(VANTRO_FIXTURES_DIR) / "tiny-kv" / "model.onnx";
  auto env = ok(ort::OrtEnvironment::acquire("kv-bridge-tests"));
  return core::OrtGraphSession(
      ok(ort::Session::create(env, model.string(), ort::default_session_config(runtime_config::RuntimeConfig{}))));
}

// The tiny decoder names its past inputs past_key_values.L.kind and its outputs present.L.kind,
// unlike the past./present. names of two_layer_pairs.
inline core::DecoderPorts tiny_ports() {
  core::DecoderPorts p;
  p.token_input = "input_ids";
  p.attention_mask_input = "attention_mask";
  p.position_ids_input = "position_ids";
  p.logits_output = "logits";
  for (int layer = 0; layer < kLayers; ++layer) {
    for (const char* kind : {"key", "value"}) {
      p.kv_pairs.emplace_back(fmt::format("past_key_values.{}.{}", layer, kind), fmt::format("present.{}.{}", layer, kind));
    }
  }
  return p;
}

// Collects the past and present names from tiny_ports in pair order, resolves them against the
// session's real inputs and outputs at the given page size, and returns the pairs together with
// the session's inputs.
inline MaterializationConfig tiny_config(const core::GraphSession& session, std::uint64_t page_size) {
  std::vector<std::string> in, out;
  for (const auto& [past, present] : tiny_ports().kv_pairs) {
    in.push_back(past);
    out.push_back(present);
  }
  auto pairs = ok(resolve_kv_port_pairs(session.inputs(), session.outputs(), KvDeclaration{in, out, std::nullopt},
                                        page_size, kv::kKindF32));
  return {std::move(*pairs), session.inputs()};
}

// One decoder on one paged sequence, fed with the generic decode step.
struct Decoder {
  const core::GraphSession& session;
  kv::PagedKvCache& cache;
  // Initialized from `cache`, which is declared before it; members are built in declaration order,
  // so moving this above `cache` would read an unbound reference.
  PagedKvSequences sequences{cache};
  PagedKvMaterialization materialization;
  std::uint64_t seq;
  core::DecoderState state;

  // `materialization` and `seq` come from the cache in the init list; the decode state is built in
  // the body, after every member exists.
  Decoder(const core::GraphSession& s, kv::PagedKvCache& c, const KvPortPairs& pairs)
      : session(s), cache(c), materialization(c, pairs), seq(c.create_sequence()) {
    state.target = ok(core::build_decode_state(session, tiny_ports(), std::nullopt, 1 << 20));
  }
  // Feeds the tokens not yet in the KV; the last position's logits.
  std::vector<float> feed(std::vector<TokenId> tokens) {
    // `state.tokens` keeps every token fed so far, and a fresh ForwardTarget over the same members
    // is made on each call.
    state.tokens.insert(state.tokens.end(), tokens.begin(), tokens.end());
    core::ForwardTarget target{session, &materialization, sequences, seq, state};
    return ok(core::forward_to_host_logits(target));
  }
};

// Each call builds its own 16-page cache and a new sequence, so the logits come from the whole
// context with an empty KV; this gives a reference for incremental feeds.
inline std::vector<float> cold_logits(const core::GraphSession& session, const KvPortPairs& pairs,
                                      std::vector<TokenId> context) {
  auto cache = paged_cache(pairs, 16);
  Decoder d(session, cache, pairs);
  return d.feed(std::move(context));
}

}  // namespace vantro::engine::kv_bridge::test
