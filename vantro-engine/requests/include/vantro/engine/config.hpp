// Settings an engine is constructed from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "vantro/engine/decode/speculative_settings.hpp"
#include "vantro/kv/local_tiered_config.hpp"

namespace vantro::engine {

enum class EngineDecodeBackend { Auto, Ort, Native };

// A configured limit of one resource.
struct ResourceLimitBytes {
  std::uint64_t bytes;
};
struct ResourceLimitFraction {
  double fraction;  // of the measured capacity
};
struct ResourceLimitAuto {};
using ResourceLimit = std::variant<ResourceLimitBytes, ResourceLimitFraction, ResourceLimitAuto>;

struct SchedulerSettings {
  std::uint32_t max_batch_size = 32;
  std::uint64_t token_capacity = 65536;
};

// An external KV connector (a tiered local store) that keeps prefix chunks across requests.
struct KvConnectorConfig : kv::LocalTieredConfig {
  std::optional<std::string> model_name;     // none: the model directory's absolute path
  std::optional<std::string> shared_domain;  // none: chunks stay within one session
  std::uint64_t chunk_size = 0;  // 0: 256
  double recompute_cost_per_token = 0.0;
  std::uint8_t eviction_class = 0;
};

struct EngineConfig {
  std::uint64_t page_size = 16;  // tokens per KV page; never 0
  EngineDecodeBackend decode_backend = EngineDecodeBackend::Auto;
  ResourceLimit vram_limit = ResourceLimitFraction{0.9};
  ResourceLimit host_ram_limit = ResourceLimitFraction{0.25};
  std::optional<std::uint64_t> disk_spill_limit;
  SchedulerSettings scheduler;
  std::uint32_t speculative_draft_length = 4;
  // The speculation requests use when they set none (a loaded draft model makes `None` mean it).
  decode::SpeculativeSettings speculative = decode::SpeculativeNone{};
  // The most tokens a canonical MTP head proposes per cycle; 0 is taken as 1.
  std::uint64_t mtp_width_cap = 4;
  // A smaller decoder over the same tokenizer that proposes tokens for speculative decoding.
  std::optional<std::filesystem::path> draft_model_dir;
  bool kv_quantization = false;
  std::optional<KvConnectorConfig> kv_connector;
};

}  // namespace vantro::engine
