// How model weights should live in device memory, decided once per engine from the weights' size,
// their access pattern, the device budgets, the KV page accounting and explicit overrides; every
// deciding value is recorded with its source, reason and evidence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantro/scheduler/budgets.hpp"
#include "weight_access.hpp"

namespace vantro::engine::memory_strategy {

enum class MemoryStrategy : std::uint8_t { Compatibility, FullResident, DynamicWeightResidency, MoeRoutingAware, Unknown };
enum class DecisionSource : std::uint8_t { Inference, ExplicitOverride, CompatibilityDefault, Unknown, Unavailable };
std::string_view strategy_name(MemoryStrategy strategy);
std::string_view source_name(DecisionSource source);

struct MemoryStrategyDecision {
  std::string_view field;  // static name of the decided setting
  std::string value;
  DecisionSource source = DecisionSource::Unknown;
  std::optional<std::string> inferred_value;
  std::string reason;
  std::string evidence;

  static MemoryStrategyDecision from_owned_value(std::string_view field, std::string value, DecisionSource source,
                                                 std::string_view reason, std::string_view evidence);
  static MemoryStrategyDecision from_str_value(std::string_view field, std::string_view value, DecisionSource source,
                                               std::string_view reason, std::string_view evidence);
  static MemoryStrategyDecision from_owned_evidence(std::string_view field, std::string_view value,
                                                    DecisionSource source, std::string_view reason,
                                                    std::string evidence);
  friend bool operator==(const MemoryStrategyDecision&, const MemoryStrategyDecision&) = default;
};

struct MemoryPolicyApplication {
  std::optional<std::uint64_t> device_budget_bytes;
  std::optional<std::uint64_t> managed_limit_bytes;
  bool weight_offload_enabled = false;
  bool scan_resistant_dense = false;
  bool managed_no_spill = false;
  bool device_budget_is_override = false;
  bool auto_enabled_from_vram_limit = false;
  friend bool operator==(const MemoryPolicyApplication&, const MemoryPolicyApplication&) = default;
};

struct MemoryStrategyPlan {
  MemoryStrategy strategy = MemoryStrategy::Unknown;
  MemoryStrategy inferred_strategy = MemoryStrategy::Unknown;
  WeightAccessPattern weight_access_pattern = WeightAccessPattern::Unknown;
  std::uint64_t total_weight_bytes = 0;
  std::uint64_t resident_f32_cache_bytes = 0;
  bool f32_weight_cache_admitted = true;
  std::optional<std::uint64_t> kv_bytes_per_token;
  std::vector<LayerWeightBytes> per_layer_weight_bytes;
  std::optional<std::uint64_t> resolved_device_budget_bytes;
  std::optional<bool> fits_resolved_device_budget;
  MemoryPolicyApplication application;
  bool advisory_only = true;
  std::vector<MemoryStrategyDecision> decisions;
};

// Weight placement of the engine configuration.
struct DevicePolicy {
  struct Auto {};
  struct Cpu {};
  struct GpuLayers { std::uint64_t count; };
  struct DeviceBytes { std::uint64_t bytes; };
  std::variant<Auto, Cpu, GpuLayers, DeviceBytes> value = Auto{};
};

struct MemoryStrategyInputs {
  std::optional<std::uint64_t> resolved_device_budget_bytes;
  std::optional<std::uint64_t> residency_ceiling_bytes;
  scheduler::KvPageAccounting kv_accounting;  // measured when page_bytes is present
  std::optional<std::uint64_t> configured_weight_budget_bytes;
  std::optional<std::uint64_t> weight_device_budget_bytes;
  std::optional<bool> weight_offload;
  std::optional<bool> scan_resistant_dense;
  std::optional<bool> async_pagein;
  WeightAccess weight_access;
  scheduler::ResourceLimit configured_vram_limit = scheduler::ResourceLimit::automatic();
  DevicePolicy device_policy;
  std::uint64_t on_disk_weight_bytes = 0;
  std::uint64_t resident_f32_cache_bytes = 0;
  std::uint64_t required_device_non_weight_bytes = 0;
  std::uint64_t minimum_useful_weight_budget_bytes = 0;
  bool policy_enabled = false;
  bool managed_no_spill = false;
  bool advisory_only = true;
  bool shared_memory_weight_fallback = false;
  bool force_managed_weight_streaming = false;
};

MemoryStrategyPlan resolve_memory_strategy(MemoryStrategyInputs inputs);

// The inputs both construction roads build: advisory, no overrides, policy on exactly for an
// explicit VRAM byte limit; `managed_streaming_env` is the raw VANTRO_MANAGED_WEIGHT_STREAMING.
MemoryStrategyInputs standard_memory_strategy_inputs(std::optional<std::uint64_t> resolved_device_budget_bytes,
                                                     std::optional<std::uint64_t> residency_ceiling_bytes,
                                                     const scheduler::KvPageAccounting& accounting,
                                                     WeightAccess access, scheduler::ResourceLimit vram_limit,
                                                     DevicePolicy device_policy, std::uint64_t weight_bytes,
                                                     std::optional<std::string_view> managed_streaming_env);

// True for "1", "on", "yes", "true" after trimming white space and ASCII lower-casing.
bool read_env_lowercase(std::optional<std::string_view> value);

// Renderings used in values and evidence.
std::string optional_bytes_text(std::optional<std::uint64_t> bytes);        // digits or "Unknown"
std::string optional_bytes_debug(std::optional<std::uint64_t> bytes);       // "Some(n)" or "None"
std::string vram_limit_text(const scheduler::ResourceLimit& limit);         // bytes, fraction or "auto"
std::string device_policy_text(const DevicePolicy& policy);                 // "GpuLayers(3)"

}  // namespace vantro::engine::memory_strategy
