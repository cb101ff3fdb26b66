// The engine's synchronous front to a KV connector: importing cached prefix chunks before prefill,
// probing how much a connector could supply, and exporting a finished sequence's KV chunk by chunk.
// Connector futures complete on their first poll, so each call runs on the calling thread. A
// bridge without connector configuration is inactive and every operation returns empty at once.
// Connector failures never fail a generation: each becomes a warning event and the operation stops
// or skips the chunk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/kv_bridge/kv_bridge.hpp"
#include "vantro/engine/config.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/kv/connector.hpp"

namespace vantro::engine::connector_bridge {

inline constexpr std::string_view kEventTarget = "vantro_engine::connector_bridge";

using KvConnectorConfig = engine::KvConnectorConfig;

struct FetchedKvChunk {
  kv::KvSpillPayload payload;
  std::uint64_t start = 0;
  std::uint64_t num_tokens = 0;
};

struct PrefixExtension {
  std::vector<FetchedKvChunk> chunks;
  std::uint64_t chunk_hits = 0;
  std::uint64_t tokens = 0;
};

struct PrefixProbe {
  std::uint64_t chunk_hits = 0;
  std::uint64_t tokens = 0;
};

struct BridgeCounters {
  std::uint64_t keys_looked_up = 0;
  std::uint64_t chunk_hits = 0;
  std::uint64_t hit_tokens = 0;
  std::uint64_t imported_tokens = 0;
  std::uint64_t chunks_stored = 0;
};

class ConnectorBridge {
 public:
  // An inactive bridge.
  ConnectorBridge();
  static std::expected<ConnectorBridge, EngineError> create(std::shared_ptr<kv::KvConnector> connector,
                                                            std::string model_name,
                                                            std::optional<std::string> shared_domain,
                                                            std::uint64_t chunk_size,
                                                            std::pair<std::uint64_t, std::uint64_t> layout,
                                                            std::uint8_t eviction_class, double recompute_cost_per_token);

  PrefixExtension extend_prefix(std::uint64_t session, std::span<const std::uint32_t> prompt, std::uint64_t reused,
                                std::uint64_t max_tokens, std::uint32_t fetch_flag = 1,
                                std::optional<std::uint64_t> fetch_reference = std::nullopt);
  PrefixProbe probe_prefix(std::uint64_t session, std::span<const std::uint32_t> prompt, std::uint64_t reused);
  void store_chunks(std::uint64_t session, std::span<const std::uint32_t> tokens, std::uint64_t token_count,
                    std::uint64_t kv_length, std::span<const kv_bridge::ExportedLayer> layers,
                    kv_bridge::KvGeometry geometry);

  bool active() const { return active_; }
  const BridgeCounters& counters() const { return counters_; }
  const std::string& model_name() const { return model_name_; }
  std::uint64_t chunk_size() const { return chunk_size_; }
  std::pair<std::uint64_t, std::uint64_t> layout() const { return layout_; }
  kv::KvConnector& connector() { return *connector_; }

 private:
  struct Candidates {
    std::vector<kv::KvChunk> chunks;
    std::vector<kv::KvChunkKey> keys;
    std::vector<std::vector<std::optional<kv::KvLocation>>> answers;  // one element: the batch
  };
  kv::KvChunkKey key_of(std::uint64_t session, const kv::KvChunk& chunk) const;
  std::optional<Candidates> lookup_candidates(std::uint64_t session, std::span<const std::uint32_t> prompt,
                                              std::uint64_t reused, std::string_view failure_event);
  bool worth_importing(const kv::KvLocation& location, std::uint64_t tokens) const;

  std::shared_ptr<kv::KvConnector> connector_;
  std::string model_name_;
  std::optional<std::string> shared_domain_;
  std::uint64_t chunk_size_ = 256;
  std::pair<std::uint64_t, std::uint64_t> layout_{0, 1};
  double recompute_cost_per_token_ = 0.0;
  std::uint8_t eviction_class_ = 0;
  bool active_ = false;
  BridgeCounters counters_;
};

// The bridge of a single-model engine: inactive without configuration, else a tiered local
// connector. Without a configured model name, chunk keys name the model by its directory's
// absolute path, so models in different directories never share chunks.
std::expected<ConnectorBridge, EngineError> build_kv_connector(const std::optional<KvConnectorConfig>& config,
                                                               const std::filesystem::path& model_dir,
                                                               const kv_bridge::KvPortPairs* pairs);

// The key model name for a model directory without a configured name.
std::string model_key_name(const std::filesystem::path& model_dir);

}  // namespace vantro::engine::connector_bridge
