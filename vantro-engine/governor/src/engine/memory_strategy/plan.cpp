/*
 * Turns measured model, KV-cache and device-budget inputs into a MemoryStrategyPlan. The plan
 * holds the weight residency strategy, the paging settings to apply, and decision rows that
 * explain each choice. standard_memory_strategy_inputs gathers a resolved budget, a residency
 * ceiling, KV accounting, graph weight-access analysis, configured limits and an environment
 * switch into MemoryStrategyInputs. resolve_memory_strategy then derives sizes and infers a
 * strategy from graph evidence and the ceiling. It applies explicit overrides and platform
 * fallbacks on top, fills the application fields unless the plan is advisory, and appends decision
 * rows in a fixed order. The small text helpers render optional numbers, limits and device
 * policies for those rows.
 */
#include "engine/memory_strategy/plan.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "vantro/base/saturating.hpp"

namespace vantro::engine::memory_strategy {
namespace {

using base::saturating_add;
using base::saturating_sub;

using D = MemoryStrategyDecision;

const char* bool_text(bool b) { return b ? "true" : "false"; }
// Renders an optional flag as true, false, or Unknown when unset, for decision evidence strings.
std::string optional_bool_text(std::optional<bool> b) { return b ? bool_text(*b) : "Unknown"; }
// True only for the two strategies that page weights on demand; the fallback and application logic
// branch on this instead of on individual strategies.
bool pages(MemoryStrategy s) {
  return s == MemoryStrategy::DynamicWeightResidency || s == MemoryStrategy::MoeRoutingAware;
}

// The default reason covers Unknown and Compatibility; resolve_memory_strategy uses this text
// whenever no override or fallback replaced the inferred strategy.
std::string_view reason_by_strategy(MemoryStrategy s) {
  switch (s) {
    case MemoryStrategy::FullResident: return "package weights fit the resolved device budget";
    case MemoryStrategy::DynamicWeightResidency: return "sequential dense weights exceed the resolved device budget";
    case MemoryStrategy::MoeRoutingAware: return "routed MoE weights exceed the resolved device budget";
    default: return "graph access or required KV geometry is ambiguous or unsupported";
  }
}

// Reason reported when the platform's shared-memory fallback is preferred over managed weight
// streaming; it names the environment variable that clears fallback_preferred.
constexpr std::string_view kWddmStrategyReason =
    "weights exceed the device budget, but on WDDM the OS shared-memory fallback pages them from host RAM over PCIe "
    "faster than managed streaming for the single-touch decode pattern (#864 measured ~30x on medians), so managed "
    "weight streaming stays off by default; set VANTRO_MANAGED_WEIGHT_STREAMING=1 to force it";
// Reason used when the inferred strategy would page but policy_enabled is false, so the final
// strategy drops to Compatibility.
constexpr std::string_view kLegacyReason =
    "inference runs, but the managed VMM default is disabled (legacy allocator opt-out) and no explicit --vram-limit "
    "is set, so paging stays off";

}  // namespace

// Unknown breaks out of the switch, so it and any value outside the enum share the trailing
// Unknown text.
std::string_view strategy_name(MemoryStrategy s) {
  switch (s) {
    case MemoryStrategy::Compatibility: return "Compatibility";
    case MemoryStrategy::FullResident: return "FullResident";
    case MemoryStrategy::DynamicWeightResidency: return "DynamicWeightResidency";
    case MemoryStrategy::MoeRoutingAware: return "MoeRoutingAware";
    case MemoryStrategy::Unknown: break;
  }
  return "Unknown";
}

std::string_view source_name(DecisionSource s) {
  switch (s) {
    case DecisionSource::Inference: return "Inference";
    case DecisionSource::ExplicitOverride: return "ExplicitOverride";
    case DecisionSource::CompatibilityDefault: return "CompatibilityDefault";
    case DecisionSource::Unknown: return "Unknown";
    case DecisionSource::Unavailable: break;
  }
  return "Unavailable";
}

// The three factories differ only in which arguments arrive as owned strings that can be moved.
// Each leaves inferred_value empty; callers set it afterwards when the reported value differs from
// the requested one.
D D::from_owned_value(std::string_view field, std::string value, DecisionSource source, std::string_view reason,
                      std::string_view evidence) {
  return {field, std::move(value), source, std::nullopt, std::string(reason), std::string(evidence)};
}
D D::from_str_value(std::string_view field, std::string_view value, DecisionSource source, std::string_view reason,
                    std::string_view evidence) {
  return {field, std::string(value), source, std::nullopt, std::string(reason), std::string(evidence)};
}
D D::from_owned_evidence(std::string_view field, std::string_view value, DecisionSource source,
                         std::string_view reason, std::string evidence) {
  return {field, std::string(value), source, std::nullopt, std::string(reason), std::move(evidence)};
}

// Plain form for decision values; optional_bytes_debug below gives the Some(n)/None form used in
// evidence text.
std::string optional_bytes_text(std::optional<std::uint64_t> bytes) {
  return bytes ? std::to_string(*bytes) : std::string("Unknown");
}
std::string optional_bytes_debug(std::optional<std::uint64_t> bytes) {
  return bytes ? fmt::format("Some({})", *bytes) : std::string("None");
}

// Byte limits print as the integer count, and fractional limits use the to_chars shortest form, so
// 0.9 gives "0.9". Any other alternative prints as auto.
std::string vram_limit_text(const scheduler::ResourceLimit& limit) {
  if (const auto* b = std::get_if<scheduler::ResourceLimit::Bytes>(&limit.value)) return std::to_string(b->bytes);
  if (const auto* f = std::get_if<scheduler::ResourceLimit::Fraction>(&limit.value)) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, f->fraction);
    return std::string(buf, r.ptr);
  }
  return "auto";
}

// Auto and Cpu print bare names, while GpuLayers and DeviceBytes carry their number, e.g.
// GpuLayers(20). The final else branch covers every remaining alternative.
std::string device_policy_text(const DevicePolicy& policy) {
  return std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, DevicePolicy::Auto>) return "Auto";
        else if constexpr (std::is_same_v<T, DevicePolicy::Cpu>) return "Cpu";
        else if constexpr (std::is_same_v<T, DevicePolicy::GpuLayers>) return fmt::format("GpuLayers({})", p.count);
        else return fmt::format("DeviceBytes({})", p.bytes);
      },
      policy.value);
}

// Reads an optional environment value as a switch, and a missing value means false. Otherwise
// ASCII whitespace is trimmed from both ends and ASCII letters are lowered. So " Yes\n" and "TRUE"
// count as true, while "2" or "enabled" do not.
bool read_env_lowercase(std::optional<std::string_view> value) {
  if (!value) return false;
  auto text = *value;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

// Only a byte-valued VRAM limit turns on policy_enabled and managed_no_spill; fractional and auto
// limits leave both false. advisory_only is always set here, so resolve_memory_strategy skips its
// application adjustments for these inputs.
MemoryStrategyInputs standard_memory_strategy_inputs(std::optional<std::uint64_t> resolved_device_budget_bytes,
                                                     std::optional<std::uint64_t> residency_ceiling_bytes,
                                                     const scheduler::KvPageAccounting& accounting,
                                                     WeightAccess access, scheduler::ResourceLimit vram_limit,
                                                     DevicePolicy device_policy, std::uint64_t weight_bytes,
                                                     std::optional<std::string_view> managed_streaming_env) {
  MemoryStrategyInputs in;
  in.resolved_device_budget_bytes = resolved_device_budget_bytes;
  in.residency_ceiling_bytes = residency_ceiling_bytes;
  in.kv_accounting = accounting;
  // The largest single layer sets minimum_useful_weight_budget_bytes, and this must run before
  // access is moved below. Layers of 100, 300 and 200 bytes give 300; with no layers the default
  // stays.
  for (const auto& e : access.per_layer_weight_bytes)
    in.minimum_useful_weight_budget_bytes = std::max(in.minimum_useful_weight_budget_bytes, e.bytes);
  in.weight_access = std::move(access);
  in.policy_enabled = in.managed_no_spill = vram_limit.is_bytes();
  in.configured_vram_limit = std::move(vram_limit);
  in.device_policy = std::move(device_policy);
  in.on_disk_weight_bytes = weight_bytes;
  in.advisory_only = true;
  in.force_managed_weight_streaming = read_env_lowercase(managed_streaming_env);
  return in;
}

// Works in fixed stages: derived sizes, then a strategy inferred from graph evidence and the
// residency ceiling. Next come the final strategy after overrides and fallbacks, the application
// fields, and the decision rows in a stable order. Inputs are taken by value so per-layer entries
// can be moved into the plan at the end.
MemoryStrategyPlan resolve_memory_strategy(MemoryStrategyInputs in) {
  MemoryStrategyPlan plan;
  const auto pattern = in.weight_access.pattern;
  const auto ceiling = in.residency_ceiling_bytes;
  const auto vram = in.resolved_device_budget_bytes;
  const bool vram_explicit = in.configured_vram_limit.is_bytes();
  // Only an explicit true counts; an unset or false weight_offload leaves inference in charge.
  const bool offload_true = in.weight_offload == true;

  // Derived quantities.
  const auto& acc = in.kv_accounting;
  // Bytes per token round up so a partial share is not lost: 1000-byte pages of 3 tokens give 333
  // + 1 = 334. A missing page size or zero tokens per page leaves it unset.
  if (acc.page_bytes && acc.tokens_per_page != 0)
    plan.kv_bytes_per_token = *acc.page_bytes / acc.tokens_per_page + (*acc.page_bytes % acc.tokens_per_page != 0);
  // Saturates instead of wrapping, so huge inputs still compare as larger than any ceiling.
  const auto expanded = saturating_add(in.on_disk_weight_bytes, in.resident_f32_cache_bytes);
  // The resident f32 cache is admitted when there is none, when no ceiling is known, or when disk
  // plus cache fits the ceiling. Take 4 GiB on disk, a 28 GiB cache and a 24 GiB ceiling: 32 GiB
  // is over, so the cache is declined and the total stays 4 GiB.
  plan.f32_weight_cache_admitted = in.resident_f32_cache_bytes == 0 || !ceiling || expanded <= *ceiling;
  plan.total_weight_bytes = plan.f32_weight_cache_admitted ? expanded : in.on_disk_weight_bytes;
  const std::optional<bool> fits_ceiling =
      ceiling ? std::optional(plan.total_weight_bytes <= *ceiling) : std::nullopt;
  // Both fit tests use the post-admission total, and they stay unset rather than false when their
  // bound is unknown.
  plan.fits_resolved_device_budget = vram ? std::optional(plan.total_weight_bytes <= *vram) : std::nullopt;
  const std::optional<std::uint64_t> available =
      vram ? std::optional(saturating_sub(*vram, in.required_device_non_weight_bytes)) : std::nullopt;
  // True only when a ceiling exists and the total is over it; an unknown ceiling never counts as
  // exceeding.
  const bool exceeds = fits_ceiling == false;

  // Inferred strategy.
  auto inferred = MemoryStrategy::Unknown;
  // Missing required KV geometry, an unknown access pattern or a missing ceiling leave the
  // inference Unknown. An Iterative pattern that overflows the ceiling also falls through every
  // branch and stays Unknown. fits_ceiling is only dereferenced once the ceiling is known to be
  // present.
  if ((acc.geometry_required && !plan.kv_bytes_per_token) || pattern == WeightAccessPattern::Unknown || !ceiling) {
    inferred = MemoryStrategy::Unknown;
  } else if (*fits_ceiling) {
    inferred = MemoryStrategy::FullResident;
  } else if (pattern == WeightAccessPattern::SequentialDense) {
    inferred = MemoryStrategy::DynamicWeightResidency;
  } else if (pattern == WeightAccessPattern::MoeRouted) {
    inferred = MemoryStrategy::MoeRoutingAware;
  }

  // Final strategy.
  const bool fallback_eligible =
      exceeds && !vram_explicit && in.policy_enabled && !offload_true && !in.weight_device_budget_bytes;
  const bool fallback_preferred =
      fallback_eligible && in.shared_memory_weight_fallback && !in.force_managed_weight_streaming;
  MemoryStrategy strategy;
  DecisionSource strategy_source;
  std::string_view strategy_reason;
  // Precedence, top first: an explicit offload override, the preferred platform fallback,
  // inference with policy enabled, the legacy Compatibility default, then the inferred non-paging
  // strategy. An offload override on an unsupported pattern yields Unknown rather than guessing a
  // paging mode.
  if (offload_true && pattern == WeightAccessPattern::SequentialDense) {
    strategy = MemoryStrategy::DynamicWeightResidency;
    strategy_source = DecisionSource::ExplicitOverride;
    strategy_reason = "VANTRO_WEIGHT_OFFLOAD explicitly enabled dense weight paging";
  } else if (offload_true && pattern == WeightAccessPattern::MoeRouted) {
    strategy = MemoryStrategy::MoeRoutingAware;
    strategy_source = DecisionSource::ExplicitOverride;
    strategy_reason = "VANTRO_WEIGHT_OFFLOAD explicitly enabled routed expert paging";
  } else if (offload_true) {
    strategy = MemoryStrategy::Unknown;
    strategy_source = DecisionSource::Unknown;
    strategy_reason = "the offload override is preserved, but the graph access pattern is unsupported";
  } else if (pages(inferred) && fallback_preferred) {
    strategy = MemoryStrategy::Compatibility;
    strategy_source = DecisionSource::CompatibilityDefault;
    strategy_reason = kWddmStrategyReason;
  } else if (pages(inferred) && in.policy_enabled) {
    strategy = inferred;
    strategy_source = DecisionSource::Inference;
    strategy_reason = reason_by_strategy(inferred);
  } else if (pages(inferred)) {
    strategy = MemoryStrategy::Compatibility;
    strategy_source = DecisionSource::CompatibilityDefault;
    strategy_reason = kLegacyReason;
  } else {
    strategy = inferred;
    // Only FullResident counts as an inferred outcome here; Unknown is reported with an Unknown
    // source.
    strategy_source = inferred == MemoryStrategy::FullResident ? DecisionSource::Inference : DecisionSource::Unknown;
    strategy_reason = reason_by_strategy(inferred);
  }

  // Policy application.
  auto& app = plan.application;
  const bool explicit_offload = offload_true;
  // A byte VRAM limit turns offload on automatically when weights overflow the ceiling, unless the
  // offload override already did.
  const bool auto_offload = exceeds && !explicit_offload && vram_explicit;
  app.weight_offload_enabled = explicit_offload || auto_offload;
  app.auto_enabled_from_vram_limit = auto_offload;
  // Budget precedence: the explicit weight device budget comes first. Next is the available
  // budget, when the VRAM limit enabled offload and a budget was resolved. Last is the configured
  // weight budget, which may itself be unset.
  if (app.weight_offload_enabled) {
    if (in.weight_device_budget_bytes) app.device_budget_bytes = in.weight_device_budget_bytes;
    else if (auto_offload && vram) app.device_budget_bytes = available;
    else app.device_budget_bytes = in.configured_weight_budget_bytes;
  }
  // Scan-resistant dense paging defaults to on unless configured.
  app.scan_resistant_dense = in.scan_resistant_dense.value_or(true);
  app.managed_no_spill = in.managed_no_spill;
  // The managed limit mirrors the resolved budget only under no-spill, so it stays unset when the
  // budget is unknown even with no-spill on.
  app.managed_limit_bytes = in.managed_no_spill ? vram : std::nullopt;
  app.device_budget_is_override = in.weight_device_budget_bytes.has_value();
  // Non-advisory plans make the application match the final strategy. A preferred fallback clears
  // every paging and no-spill field, and FullResident clears offload but keeps no-spill. Paging
  // strategies force offload on, while Compatibility and Unknown keep the values computed above.
  if (!in.advisory_only) {
    if (fallback_preferred) {
      app.weight_offload_enabled = false;
      app.device_budget_bytes.reset();
      app.managed_no_spill = false;
      app.managed_limit_bytes.reset();
      app.device_budget_is_override = false;
      app.auto_enabled_from_vram_limit = false;
    } else if (strategy == MemoryStrategy::FullResident) {
      app.weight_offload_enabled = false;
      app.device_budget_bytes.reset();
      app.device_budget_is_override = false;
      app.auto_enabled_from_vram_limit = false;
    } else if (pages(strategy)) {
      app.weight_offload_enabled = true;
      // Paging budget: the explicit weight budget comes first. The configured weight budget is
      // used only for an explicit offload with no byte limit and no no-spill. Otherwise the budget
      // is the space left after non-weight bytes.
      if (in.weight_device_budget_bytes) app.device_budget_bytes = in.weight_device_budget_bytes;
      else if (explicit_offload && !vram_explicit && !in.managed_no_spill)
        app.device_budget_bytes = in.configured_weight_budget_bytes;
      else app.device_budget_bytes = available;
      // An explicit offload is never reported as auto-enabled; otherwise offload counts as auto
      // when a byte limit or no-spill drove the paging.
      app.auto_enabled_from_vram_limit = explicit_offload ? false : (vram_explicit || in.managed_no_spill);
    }
  }

  // Decisions.
  auto& out = plan.decisions;
  // Fixed rows go out first, then conditional ones, with application last; readers find rows by
  // field name. This row's source is Unavailable with no budget, ExplicitOverride for a byte
  // limit, and Inference otherwise.
  out.push_back(D::from_owned_evidence(
      "resolved_device_budget_bytes", optional_bytes_text(vram),
      !vram ? DecisionSource::Unavailable : vram_explicit ? DecisionSource::ExplicitOverride : DecisionSource::Inference,
      vram ? "resolved once through the same capacity helper used by the governor"
           : "device capacity could not be measured; a fraction of unknown capacity is unknown, so no device budget is "
             "resolved",
      fmt::format("configured_vram_limit={}", vram_limit_text(in.configured_vram_limit))));
  out.push_back(D::from_owned_evidence(
      "weight_access_pattern", pattern_name(pattern),
      pattern == WeightAccessPattern::Unknown ? DecisionSource::Unknown : DecisionSource::Inference,
      in.weight_access.reason,
      fmt::format("pageable_boundary_count={}", in.weight_access.per_layer_weight_bytes.size())));
  out.push_back(D::from_owned_value(
      "total_weight_bytes", std::to_string(plan.total_weight_bytes), DecisionSource::Inference,
      "on-disk package weight plus the resident f32 decode-cache expansion the runtime will actually hold (#971); "
      "reverts to on-disk when the cache is declined",
      fmt::format("on_disk_weight_bytes={} resident_f32_cache_bytes={} f32_weight_cache_admitted={} "
                  "fits_resolved_device_budget={}",
                  in.on_disk_weight_bytes, in.resident_f32_cache_bytes, bool_text(plan.f32_weight_cache_admitted),
                  optional_bool_text(plan.fits_resolved_device_budget))));
  out.push_back(D::from_owned_value(
      "available_weight_budget_bytes", optional_bytes_text(available),
      vram ? DecisionSource::Inference : DecisionSource::Unavailable,
      "derived before provider construction from runtime-owned non-weight geometry",
      fmt::format("resolved_device_budget_bytes={} required_device_non_weight_bytes={} "
                  "minimum_useful_weight_budget_bytes={}",
                  optional_bytes_text(vram), in.required_device_non_weight_bytes,
                  in.minimum_useful_weight_budget_bytes)));
  out.push_back(D::from_owned_value(
      "kv_bytes_per_token", optional_bytes_text(plan.kv_bytes_per_token),
      plan.kv_bytes_per_token ? DecisionSource::Inference : DecisionSource::Unknown,
      "derived from the exact ModelKvConfig passed to runtime admission",
      fmt::format("page_size_bytes={} tokens_per_page={}", optional_bytes_debug(acc.page_bytes), acc.tokens_per_page)));
  out.push_back(D::from_owned_evidence(
      "inferred_strategy", strategy_name(inferred),
      inferred == MemoryStrategy::Unknown ? DecisionSource::Unknown : DecisionSource::Inference,
      "inferred unconditionally from graph evidence and the residency tier",
      fmt::format("total_weight_bytes={} residency_ceiling_bytes={} fits={}", plan.total_weight_bytes,
                  optional_bytes_text(ceiling), optional_bool_text(fits_ceiling))));
  auto strategy_row = D::from_owned_evidence(
      "strategy", strategy_name(strategy), strategy_source, strategy_reason,
      fmt::format("policy_enabled={} advisory_only={}", bool_text(in.policy_enabled), bool_text(in.advisory_only)));
  // inferred_value is filled only when an override or fallback changed the strategy, so unchanged
  // rows carry none.
  if (strategy != inferred) strategy_row.inferred_value = std::string(strategy_name(inferred));
  out.push_back(std::move(strategy_row));
  // The cache row appears only when a cache was proposed. Its reason gives either the added bytes
  // or the expanded size against the ceiling.
  if (in.resident_f32_cache_bytes > 0) {
    const auto reason =
        plan.f32_weight_cache_admitted
            ? fmt::format("the resident f32 decode cache fits the budget, so it is taken for ~2.4x faster decode; it "
                          "adds {} resident bytes on top of the {} on-disk weights",
                          in.resident_f32_cache_bytes, in.on_disk_weight_bytes)
            : fmt::format("the expanded footprint ({} bytes) exceeds the residency budget ({}), so the runtime skips "
                          "the resident f32 decode cache and dequantizes on the fly -- slower per token, but avoids "
                          "the ~8x resident blow-up that would page the box (#971)",
                          expanded, optional_bytes_text(ceiling));
    out.push_back(D::from_owned_evidence(
        "resident_f32_weight_cache", plan.f32_weight_cache_admitted ? "admitted" : "declined",
        DecisionSource::Inference, reason,
        fmt::format("on_disk_weight_bytes={} resident_f32_cache_bytes={} expanded_weight_bytes={} "
                    "residency_ceiling_bytes={}",
                    in.on_disk_weight_bytes, in.resident_f32_cache_bytes, expanded, optional_bytes_text(ceiling))));
  }
  // This row appears only when the platform fallback was eligible. Its value tells whether the
  // fallback won or the environment switch forced managed streaming, and log_memory_strategy_plan
  // warns with its reason.
  if (in.shared_memory_weight_fallback && fallback_eligible) {
    out.push_back(D::from_owned_evidence(
        "weight_streaming_platform_policy",
        fallback_preferred ? "shared_memory_fallback_preferred" : "managed_streaming_forced",
        fallback_preferred ? DecisionSource::CompatibilityDefault : DecisionSource::ExplicitOverride,
        fallback_preferred
            ? "#864: WDDM demand-pages over-budget weights from host RAM over PCIe ~30x faster than managed streaming "
              "for the single-touch decode pattern, so managed weight streaming was auto-disabled. Residency is now "
              "managed by the OS; on a host with little free RAM an over-budget model may thrash. Set "
              "VANTRO_MANAGED_WEIGHT_STREAMING=1 to force managed streaming."
            : "VANTRO_MANAGED_WEIGHT_STREAMING forced managed weight streaming despite the WDDM shared-memory fallback "
              "that #864 measured ~30x faster.",
        fmt::format("shared_memory_weight_fallback={} force_managed_weight_streaming={} total_weight_bytes={} "
                    "resolved_device_budget_bytes={}",
                    bool_text(in.shared_memory_weight_fallback), bool_text(in.force_managed_weight_streaming),
                    plan.total_weight_bytes, optional_bytes_text(vram))));
  }
  // Override rows are added only for settings that were given explicitly; each evidence string
  // shows the effective value after the application step.
  if (!std::holds_alternative<DevicePolicy::Auto>(in.device_policy.value)) {
    out.push_back(D::from_owned_value("device_policy", device_policy_text(in.device_policy),
                                      DecisionSource::ExplicitOverride, "static placement override is configured",
                                      "serving.memory.weights.device_policy is not auto"));
  }
  if (in.weight_offload) {
    out.push_back(D::from_owned_evidence("weight_offload", bool_text(*in.weight_offload),
                                         DecisionSource::ExplicitOverride,
                                         "VANTRO_WEIGHT_OFFLOAD is explicitly configured",
                                         fmt::format("effective_weight_offload={}", bool_text(app.weight_offload_enabled))));
  }
  if (in.weight_device_budget_bytes) {
    out.push_back(D::from_owned_value(
        "weight_device_budget_bytes", std::to_string(*in.weight_device_budget_bytes), DecisionSource::ExplicitOverride,
        "VANTRO_WEIGHT_OFFLOAD_DEVICE_BYTES is explicitly configured",
        fmt::format("effective_device_budget_bytes={}", optional_bytes_debug(app.device_budget_bytes))));
  }
  if (in.scan_resistant_dense) {
    out.push_back(D::from_owned_evidence(
        "scan_resistant_dense", bool_text(*in.scan_resistant_dense), DecisionSource::ExplicitOverride,
        "VANTRO_WEIGHT_OFFLOAD_SCAN_RESISTANT is explicitly configured",
        fmt::format("effective_scan_resistant_dense={}", bool_text(app.scan_resistant_dense))));
  }
  // The reported value is always false, and the requested setting is kept in inferred_value so the
  // row shows the difference.
  if (in.async_pagein) {
    auto row = D::from_str_value("async_pagein", "false", DecisionSource::CompatibilityDefault,
                                 "sequential prefetch remains disabled because #715 measured it ineffective",
                                 "the runtime keeps measured host-blocking demand page-in");
    row.inferred_value = bool_text(*in.async_pagein);
    out.push_back(std::move(row));
  }
  DecisionSource app_source;
  // Any explicit offload, budget or scan setting marks the application as overridden. Otherwise a
  // resident or paging strategy marks it inferred, and the rest fall to the compatibility default.
  if (offload_true || in.weight_device_budget_bytes || in.scan_resistant_dense) app_source = DecisionSource::ExplicitOverride;
  else if (strategy == MemoryStrategy::FullResident || pages(strategy)) app_source = DecisionSource::Inference;
  else app_source = DecisionSource::CompatibilityDefault;
  out.push_back(D::from_owned_value(
      "application",
      fmt::format("offload={} scan_resistant_dense={} managed_no_spill={} device_budget_bytes={}",
                  bool_text(app.weight_offload_enabled), bool_text(app.scan_resistant_dense),
                  bool_text(app.managed_no_spill), optional_bytes_debug(app.device_budget_bytes)),
      app_source, "native provider construction consumes these exact fields from the plan",
      fmt::format("strategy={}", strategy_name(strategy))));

  plan.strategy = strategy;
  plan.inferred_strategy = inferred;
  plan.weight_access_pattern = pattern;
  plan.resident_f32_cache_bytes = in.resident_f32_cache_bytes;
  // The move works because the inputs were passed by value; the per-layer entries are not read
  // again after this point.
  plan.per_layer_weight_bytes = std::move(in.weight_access.per_layer_weight_bytes);
  plan.resolved_device_budget_bytes = vram;
  plan.advisory_only = in.advisory_only;
  return plan;
}

}  // namespace vantro::engine::memory_strategy
