// The connector bridge over the tiered local connector: which chunks are offered, the cost test,
// token-checked imports (a colliding hash never imports another prompt's KV), scopes, the inactive
// bridge, and a second tiny-kv generation that imports a shared prefix and matches a cold run.
#include <gtest/gtest.h>

#include <filesystem>

#include "core_fakes.hpp"
#include "engine/connector_bridge/connector_bridge.hpp"
#include "engine/decode_core/forward.hpp"
#include "engine/kv_bridge/paged_loading.hpp"
#include "vantro/base/diagnostics.hpp"

namespace vantro::engine::connector_bridge {
namespace {

using core::test::ok;
using ort::OrtTensor;

// Builds n consecutive ids starting at `from`, so iota_tokens(3, 100) gives {100, 101, 102}; the
// default start of 1 keeps id 0 out of the prompts.
std::vector<std::uint32_t> iota_tokens(std::uint32_t n, std::uint32_t from = 1) {
  std::vector<std::uint32_t> out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = from + i;
  return out;
}

// One layer, one head, head_dim 2: element (t, e) = 10 t + e + 1 (key), negated (value).
struct Exported {
  // Both tensors have shape {1, 1, tokens, 2}. layers() hands out pointers to these members, so an
  // Exported must outlive every layer list taken from it.
  OrtTensor key, value;
  std::vector<kv_bridge::ExportedLayer> layers() const { return {{&key, &value}}; }
};
// Each token contributes two floats per tensor. For token 4 the key gets 41 and 42 and the value
// gets -41 and -42, which is where the chunk starting at 4 gets its expected {41, 42, 51, 52, 61,
// 62, 71, 72}.
Exported exported(std::int64_t tokens) {
  std::vector<float> k, v;
  for (std::int64_t t = 0; t < tokens; ++t) {
    for (int e = 0; e < 2; ++e) {
      k.push_back(static_cast<float>(10 * t + e + 1));
      v.push_back(-static_cast<float>(10 * t + e + 1));
    }
  }
  return {ok(OrtTensor::from_vec_f32(k, {1, 1, tokens, 2})), ok(OrtTensor::from_vec_f32(v, {1, 1, tokens, 2}))};
}

// With the defaults, chunks and pages are both 4 tokens and there are 64 hot pages, so the small
// prompts in these tests stay in the hot tier. A null domain makes the bridge session-scoped
// instead of shared.
ConnectorBridge bridge(std::optional<std::string> domain = "tenant", double cost = 1.0, std::uint64_t chunk = 4) {
  KvConnectorConfig config;
  config.shared_domain = std::move(domain);
  config.chunk_size = chunk;
  config.hot_pages = 64;
  config.max_bytes = 1 << 20;
  config.page_size = 4;
  config.recompute_cost_per_token = cost;
  return ok(build_kv_connector(config, "/models/a", nullptr));
}

TEST(ConnectorBridge, FullChunksAreStoredAndImportedInPromptOrder) {
  auto b = bridge();
  const auto tokens = iota_tokens(10);
  const auto kv = exported(10);
  // Session 7 stores 10 tokens. With chunk size 4, only [0,4) and [4,8) are full chunks.
  b.store_chunks(7, tokens, 10, 10, kv.layers(), {1, 2});
  EXPECT_EQ(b.counters().chunks_stored, 2u);  // tokens 8 and 9 form no full chunk

  // Walking from position 0 with a maximum of 9 takes both chunks, 8 tokens, because the next
  // chunk would end at 12.
  const auto ext = b.extend_prefix(7, tokens, 0, 9);
  ASSERT_EQ(ext.chunks.size(), 2u);
  EXPECT_EQ(ext.tokens, 8u);
  EXPECT_EQ(ext.chunks[1].start, 4u);
  EXPECT_EQ(ext.chunks[1].payload.layers[0].key, (std::vector<float>{41, 42, 51, 52, 61, 62, 71, 72}));
  EXPECT_EQ(b.counters().keys_looked_up, 2u);
  EXPECT_EQ(b.counters().imported_tokens, 8u);

  // The maximum stops the walk; a reuse that is not chunk-aligned asks nothing.
  EXPECT_EQ(b.extend_prefix(7, tokens, 0, 7).tokens, 4u);
  // A walk that starts at 4 falls on a chunk boundary, so it begins with the second chunk.
  EXPECT_EQ(b.extend_prefix(7, tokens, 4, 9).chunks.at(0).start, 4u);
  const auto looked = b.counters().keys_looked_up;
  // Position 3 is not a multiple of 4, so the bridge returns early and looks up no keys, which the
  // unchanged counter confirms.
  EXPECT_TRUE(b.extend_prefix(7, tokens, 3, 9).chunks.empty());
  EXPECT_EQ(b.counters().keys_looked_up, looked);
  EXPECT_EQ(b.probe_prefix(7, tokens, 0).tokens, 8u);
}

TEST(ConnectorBridge, ACollidingHashWithOtherTokensImportsNothing) {
  auto b = bridge();
  const auto first = iota_tokens(8, 1);
  const auto second = iota_tokens(8, 100);
  // Another tenant's chunk stored under the second prompt's key (as a 64-bit hash collision
  // would place it), carrying its own tokens.
  auto chunks = ok(kv::chunk_tokens(second, 4));
  // The key carries the second prompt's hash for chunk 0, but the stored tokens come from the
  // first prompt. The bridge has to compare tokens, not only hashes, to reject it.
  const auto kv = exported(8);
  kv::KvStoreRequest request;
  request.key.model = b.model_name();
  request.key.scope = kv::KvChunkKey::Shared{"tenant"};
  request.key.layout = b.layout();
  request.key.prefix_hash = chunks[0].prefix_hash;
  request.key.chunk_index = 0;
  request.key.num_tokens = 4;
  request.tokens = {first.begin(), first.begin() + 4};
  request.payload = ok(kv_bridge::collect_chunk_payload(kv.layers(), {1, 2}, 0, 4));
  // The store goes straight to the connector, so the bridge's chunks_stored counter does not count
  // it.
  ASSERT_TRUE(b.connector().store(request).get());

  // Both the import walk and the probe see the token mismatch and report nothing for session 1.
  EXPECT_TRUE(b.extend_prefix(1, second, 0, 7).chunks.empty());
  EXPECT_EQ(b.probe_prefix(1, second, 0).chunk_hits, 0u);
  EXPECT_EQ(b.counters().imported_tokens, 0u);
}

TEST(ConnectorBridge, CostTestAndPayloadChecksEndTheExtension) {
  // One hot page: the first chunk is demoted to the cold tier, which costs its estimate; with a free
  // recompute the walk ends there although the second chunk is hot.
  KvConnectorConfig config;
  config.chunk_size = 4;
  // A single hot page holds one 4-token chunk, so storing the second chunk pushes the first into
  // the cold tier.
  config.hot_pages = 1;
  config.max_bytes = 1 << 20;
  config.page_size = 4;
  // At zero recompute cost, fetching the cold first chunk never pays off. The walk stops at chunk
  // 0, and the hot chunk behind it is never reached.
  config.recompute_cost_per_token = 0.0;
  auto b = ok(build_kv_connector(config, "/models/a", nullptr));
  const auto tokens = iota_tokens(8);
  const auto kv = exported(8);
  b.store_chunks(1, tokens, 8, 8, kv.layers(), {1, 2});
  ASSERT_EQ(b.counters().chunks_stored, 2u);
  EXPECT_TRUE(b.extend_prefix(1, tokens, 0, 7).chunks.empty());
  EXPECT_EQ(b.probe_prefix(1, tokens, 0).chunk_hits, 0u);
  // A huge per-token cost makes fetching always cheaper than recomputing. A new bridge with the
  // same config imports both chunks up to the maximum of 8.
  config.recompute_cost_per_token = 1e9;
  auto costly = ok(build_kv_connector(config, "/models/a", nullptr));
  costly.store_chunks(1, tokens, 8, 8, kv.layers(), {1, 2});
  EXPECT_EQ(costly.extend_prefix(1, tokens, 0, 8).tokens, 8u);

  // A stored payload whose token count disagrees with the chunk ends the walk with an event.
  auto shared = bridge();
  auto chunks = ok(kv::chunk_tokens(tokens, 4));
  kv::KvStoreRequest request;
  request.key.model = shared.model_name();
  request.key.scope = kv::KvChunkKey::Shared{"tenant"};
  request.key.layout = shared.layout();
  request.key.prefix_hash = chunks[0].prefix_hash;
  request.key.num_tokens = 4;
  request.tokens = chunks[0].tokens;
  // The payload is collected for tokens [0,3), 3 tokens, while the key claims 4. This is the
  // mismatch the fetch check must catch.
  request.payload = ok(kv_bridge::collect_chunk_payload(kv.layers(), {1, 2}, 0, 3));
  ASSERT_TRUE(shared.connector().store(request).get());
  auto events = std::make_shared<diag::CapturingSubscriber>();
  // Events are captured only while this scope object lives, so the extension below has to run
  // inside it.
  diag::ScopedSubscriber scope(events);
  EXPECT_TRUE(shared.extend_prefix(1, tokens, 0, 7).chunks.empty());
  EXPECT_EQ(events->matching("KV connector fetch returned mismatched payload; ending prefix extension").size(), 1u);
}

TEST(ConnectorBridge, ConstructionAndScopes) {
  KvConnectorConfig config;
  config.shared_domain = "";
  // An empty shared domain is refused when the bridge is built, not treated as a valid domain.
  auto refused = build_kv_connector(config, "/m", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "KV connector shared isolation domain must be non-empty; use session isolation or configure an explicit "
            "tenancy/reuse domain");

  // Session scope: one session's chunks are invisible to another.
  auto b = bridge(std::nullopt);
  const auto tokens = iota_tokens(8);
  const auto kv = exported(8);
  b.store_chunks(1, tokens, 8, 8, kv.layers(), {1, 2});
  // In session scope, session 1 finds its own first chunk. A maximum of 7 stops the walk before
  // the chunk ending at 8.
  EXPECT_EQ(b.extend_prefix(1, tokens, 0, 7).tokens, 4u);
  EXPECT_TRUE(b.extend_prefix(2, tokens, 0, 7).chunks.empty());

  // Passing no config gives an inactive bridge. It keeps a chunk size of 256, stores nothing and
  // imports nothing.
  ConnectorBridge inactive = ok(build_kv_connector(std::nullopt, "/m", nullptr));
  EXPECT_FALSE(inactive.active());
  EXPECT_EQ(inactive.chunk_size(), 256u);
  inactive.store_chunks(1, tokens, 8, 8, kv.layers(), {1, 2});
  EXPECT_TRUE(inactive.extend_prefix(1, tokens, 0, 7).chunks.empty());
  EXPECT_EQ(inactive.counters().chunks_stored, 0u);

  // Models in different directories with the same base name never share keys.
  const auto tmp = std::filesystem::path(::testing::TempDir());
  // The key name depends on the full directory, and "." segments and a trailing slash do not
  // change it.
  EXPECT_NE(model_key_name(tmp / "one" / "model"), model_key_name(tmp / "two" / "model"));
  EXPECT_EQ(model_key_name(tmp / "one" / "model"), model_key_name(tmp / "one" / "." / "model/"));
}

// ---- the engine road on the real tiny-kv decoder ------------------------------------------------

core::DecoderPorts tiny_ports() {
  // The tiny model has two layers, and each layer has a past/present pair for key and value. Names
  // follow the pattern "past_key_values.<layer>.<kind>" and "present.<layer>.<kind>".
  core::DecoderPorts p;
  p.token_input = "input_ids";
  p.attention_mask_input = "attention_mask";
  p.position_ids_input = "position_ids";
  p.logits_output = "logits";
  for (int layer = 0; layer < 2; ++layer) {
    for (const char* kind : {"key", "value"})
      p.kv_pairs.emplace_back(fmt::format("past_key_values.{}.{}", layer, kind), fmt::format("present.{}.{}", layer, kind));
  }
  return p;
}

// The session and the resolved port pairs are shared by every generate call. Each call builds a
// fresh decode state and a fresh fake cache.
struct TinyDecoder {
  core::OrtGraphSession session;
  kv_bridge::KvPortPairs pairs;

  // Greedy ids after `prompt` with an optional imported prefix.
  std::vector<TokenId> generate(const std::vector<TokenId>& prompt, int steps, ConnectorBridge* bridge,
                                std::uint64_t* imported) {
    core::test::FakeKv cache;
    core::DecoderState state;
    state.target = ok(core::build_decode_state(session, tiny_ports(), std::nullopt, 1 << 20));
    state.tokens = prompt;
    std::vector<std::uint32_t> ids(prompt.begin(), prompt.end());
    if (bridge) {
      // The maximum is one less than the prompt length, so the last prompt token is never imported
      // and still goes through the forward pass that yields the first logits.
      auto ext = bridge->extend_prefix(0, ids, 0, ids.size() - 1);
      *imported = ext.tokens;
      if (ext.tokens > 0) {
        std::vector<kv_bridge::FetchedChunk> chunks;
        for (const auto& c : ext.chunks) chunks.push_back({&c.payload, c.start});
        auto past = ok(kv_bridge::import_fetched_kv_payload(session.inputs(), pairs, chunks, ext.tokens));
        // The imported tensors replace the whole past. kv_len and the cursor move to the imported
        // length, so the forward pass only feeds the tokens after that point.
        state.target.cached_kv.clear();
        for (auto& [name, tensor] : past) state.target.cached_kv.insert_or_assign(name, std::move(tensor));
        state.target.kv_len = ext.tokens;
        state.cursor = ext.tokens;
      }
    }
    std::vector<TokenId> out;
    for (int i = 0; i < steps; ++i) {
      core::ForwardTarget target{session, nullptr, cache, 0, state};
      const auto logits = ok(core::forward_to_host_logits(target));
      // Greedy decoding takes the index of the largest logit as the next id.
      const auto next = static_cast<TokenId>(std::max_element(logits.begin(), logits.end()) - logits.begin());
      out.push_back(next);
      state.tokens.push_back(next);
    }
    if (bridge) {
      std::vector<kv_bridge::NamedTensor> named;
      std::vector<OrtTensor> presents;
      // All host copies are made before any pointer into presents is taken, so the vector never
      // reallocates under the NamedTensor pointers.
      for (const auto& l : pairs.layers) {
        presents.push_back(ok(state.target.cached_kv.at(l.past_key.name).clone_to_host()));
        presents.push_back(ok(state.target.cached_kv.at(l.past_value.name).clone_to_host()));
      }
      for (std::size_t i = 0; i < presents.size(); ++i) {
        // Even entries are keys and odd entries are values of layer i / 2. They are renamed to the
        // present ports that collect_exported_kv_layers matches against.
        const auto& l = pairs.layers[i / 2];
        named.emplace_back(i % 2 ? l.present_value.name : l.present_key.name, &presents[i]);
      }
      const auto layers = ok(kv_bridge::collect_exported_kv_layers(pairs.layers, named));
      std::vector<std::uint32_t> all(state.tokens.begin(), state.tokens.end());
      // Everything is stored under session 0, the prompt plus the generated ids, so the later
      // generation in the same session can find it.
      bridge->store_chunks(0, all, all.size(), state.cursor, layers, {pairs.num_kv_heads, pairs.head_dim});
    }
    return out;
  }
};

TEST(ConnectorBridgeTinyKv, ASecondGenerationImportsTheSharedPrefixAndMatchesAColdRun) {
  const auto model = std::filesystem::path(VANTRO_FIXTURES_DIR) / "tiny-kv" / "model.onnx";
  auto env = ok(ort::OrtEnvironment::acquire("connector-bridge-tests"));
  TinyDecoder d{core::OrtGraphSession(ok(
                    ort::Session::create(env, model.string(), ort::default_session_config(runtime_config::RuntimeConfig{})))),
                {}};
  std::vector<std::string> in, out;
  for (const auto& [past, present] : tiny_ports().kv_pairs) {
    in.push_back(past);
    out.push_back(present);
  }
  d.pairs = *ok(kv_bridge::resolve_kv_port_pairs(d.session.inputs(), d.session.outputs(),
                                                 kv_bridge::KvDeclaration{in, out, std::nullopt}, 4, kv::kKindF32));
  KvConnectorConfig config;
  config.chunk_size = 4;
  config.hot_pages = 64;
  config.max_bytes = 1 << 20;
  config.recompute_cost_per_token = 1.0;
  auto b = ok(build_kv_connector(config, model.parent_path(), &d.pairs));
  EXPECT_EQ(b.layout(), (std::pair<std::uint64_t, std::uint64_t>{0, 2}));

  std::uint64_t imported = 0;
  const std::vector<TokenId> first{2, 5, 7, 1, 9, 4, 3, 8, 6};
  // The bridge starts empty, so nothing is imported. The 12 tokens (9 prompt plus 3 generated)
  // fill at least two 4-token chunks.
  d.generate(first, 3, &b, &imported);
  EXPECT_EQ(imported, 0u);
  ASSERT_GE(b.counters().chunks_stored, 2u);

  // This prompt shares its first 8 tokens with the first one, which is exactly two chunks. Its cap
  // of 9 lets both chunks in.
  const std::vector<TokenId> second{2, 5, 7, 1, 9, 4, 3, 8, 12, 13};
  const auto warm = d.generate(second, 6, &b, &imported);
  EXPECT_EQ(imported, 8u);
  std::uint64_t none = 0;
  // A cold run without the bridge must give the same ids, so the imported KV behaves like KV the
  // model computes itself.
  EXPECT_EQ(warm, d.generate(second, 6, nullptr, &none));
}

}  // namespace
}  // namespace vantro::engine::connector_bridge
