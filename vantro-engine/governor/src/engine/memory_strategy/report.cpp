/*
 * Renders a MemoryStrategyPlan in three forms and logs it. plan_json writes every plan field, the
 * application block and each decision row through a JsonWriter in a fixed key order, and returns
 * the writer's error text instead of output when writing fails. plan_debug builds a one-line
 * struct-style dump of the same fields. log_memory_strategy_plan chooses among them by which
 * diagnostic levels are enabled. Its offload flag comes from effective_weight_offload, which
 * follows the final strategy before the application block.
 */
#include "engine/memory_strategy/report.hpp"

#include <limits>

#include <fmt/format.h>

#include "vantro/base/diagnostics.hpp"
#include "vantro/base/display.hpp"
#include "vantro/document/writer.hpp"

namespace vantro::engine::memory_strategy {
namespace {

// Unset values become JSON null rather than a zero that would read as a real size.
void optional_u64(document::JsonWriter& w, std::optional<std::uint64_t> v) {
  if (v) w.u64(*v);
  else w.null();
}

// opt_text prints bare numbers for warnings; the opt_debug overloads print Some(x) or None for the
// debug dump and info fields.
std::string opt_text(std::optional<std::uint64_t> v) { return v ? std::to_string(*v) : std::string("None"); }
std::string opt_debug(std::optional<std::uint64_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }
std::string opt_debug(std::optional<bool> v) { return v ? fmt::format("Some({})", *v) : "None"; }
const char* b(bool v) { return v ? "true" : "false"; }

// Text fields go through display::quoted so separators inside reasons stay readable; an unset
// inferred_value prints as None.
std::string decision_debug(const MemoryStrategyDecision& d) {
  return fmt::format(
      "MemoryStrategyDecision {{ field: {}, value: {}, source: {}, inferred_value: {}, reason: {}, evidence: {} }}",
      display::quoted(d.field), display::quoted(d.value), source_name(d.source),
      d.inferred_value ? fmt::format("Some({})", display::quoted(*d.inferred_value)) : "None", display::quoted(d.reason),
      display::quoted(d.evidence));
}

}  // namespace

// Keys follow the plan's field order, and each nested object or array must be closed in the
// reverse order it was opened. Any writer error is checked once at the end.
std::expected<std::string, std::string> plan_json(const MemoryStrategyPlan& plan) {
  document::JsonWriter w;
  w.begin_object();
  w.key("strategy");
  w.string(strategy_name(plan.strategy));
  w.key("inferred_strategy");
  w.string(strategy_name(plan.inferred_strategy));
  w.key("weight_access_pattern");
  w.string(pattern_name(plan.weight_access_pattern));
  w.key("total_weight_bytes");
  w.u64(plan.total_weight_bytes);
  w.key("resident_f32_cache_bytes");
  w.u64(plan.resident_f32_cache_bytes);
  w.key("f32_weight_cache_admitted");
  w.boolean(plan.f32_weight_cache_admitted);
  w.key("kv_bytes_per_token");
  optional_u64(w, plan.kv_bytes_per_token);
  w.key("per_layer_weight_bytes");
  w.begin_array();
  for (const auto& e : plan.per_layer_weight_bytes) {
    w.begin_object();
    w.key("layer_index");
    w.u64(e.layer_index);
    w.key("bytes");
    w.u64(e.bytes);
    w.end_object();
  }
  w.end_array();
  w.key("resolved_device_budget_bytes");
  optional_u64(w, plan.resolved_device_budget_bytes);
  w.key("fits_resolved_device_budget");
  // An unknown budget fit is written as null, which stays distinct from false.
  if (plan.fits_resolved_device_budget) w.boolean(*plan.fits_resolved_device_budget);
  else w.null();
  const auto& a = plan.application;
  w.key("application");
  w.begin_object();
  w.key("weight_offload_enabled");
  w.boolean(a.weight_offload_enabled);
  w.key("device_budget_bytes");
  optional_u64(w, a.device_budget_bytes);
  w.key("scan_resistant_dense");
  w.boolean(a.scan_resistant_dense);
  w.key("managed_no_spill");
  w.boolean(a.managed_no_spill);
  w.key("managed_limit_bytes");
  optional_u64(w, a.managed_limit_bytes);
  w.key("device_budget_is_override");
  w.boolean(a.device_budget_is_override);
  w.key("auto_enabled_from_vram_limit");
  w.boolean(a.auto_enabled_from_vram_limit);
  w.end_object();
  w.key("advisory_only");
  w.boolean(plan.advisory_only);
  w.key("decisions");
  w.begin_array();
  for (const auto& d : plan.decisions) {
    w.begin_object();
    w.key("field");
    w.string(d.field);
    w.key("value");
    w.string(d.value);
    w.key("source");
    w.string(source_name(d.source));
    w.key("inferred_value");
    if (d.inferred_value) w.string(*d.inferred_value);
    else w.null();
    w.key("reason");
    w.string(d.reason);
    w.key("evidence");
    w.string(d.evidence);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // A nonempty error means the document may be malformed, so the caller gets the error text and no
  // JSON.
  if (!w.error().empty()) return std::unexpected(w.error());
  return w.take();
}

// Layers and decisions are joined with comma-space separators, with no separator before the first
// item.
std::string plan_debug(const MemoryStrategyPlan& plan) {
  std::string layers, decisions;
  for (const auto& e : plan.per_layer_weight_bytes) {
    layers += fmt::format("{}LayerWeightBytes {{ layer_index: {}, bytes: {} }}", layers.empty() ? "" : ", ",
                          e.layer_index, e.bytes);
  }
  for (const auto& d : plan.decisions) decisions += (decisions.empty() ? "" : ", ") + decision_debug(d);
  const auto& a = plan.application;
  return fmt::format(
      "MemoryStrategyPlan {{ strategy: {}, inferred_strategy: {}, weight_access_pattern: {}, total_weight_bytes: {}, "
      "resident_f32_cache_bytes: {}, f32_weight_cache_admitted: {}, kv_bytes_per_token: {}, per_layer_weight_bytes: "
      "[{}], resolved_device_budget_bytes: {}, fits_resolved_device_budget: {}, application: MemoryPolicyApplication "
      "{{ weight_offload_enabled: {}, device_budget_bytes: {}, scan_resistant_dense: {}, managed_no_spill: {}, "
      "managed_limit_bytes: {}, device_budget_is_override: {}, auto_enabled_from_vram_limit: {} }}, advisory_only: {}, "
      "decisions: [{}] }}",
      strategy_name(plan.strategy), strategy_name(plan.inferred_strategy), pattern_name(plan.weight_access_pattern),
      plan.total_weight_bytes, plan.resident_f32_cache_bytes, b(plan.f32_weight_cache_admitted),
      opt_debug(plan.kv_bytes_per_token), layers, opt_debug(plan.resolved_device_budget_bytes),
      opt_debug(plan.fits_resolved_device_budget), b(a.weight_offload_enabled), opt_debug(a.device_budget_bytes),
      b(a.scan_resistant_dense), b(a.managed_no_spill), opt_debug(a.managed_limit_bytes),
      b(a.device_budget_is_override), b(a.auto_enabled_from_vram_limit), b(plan.advisory_only), decisions);
}

// The final strategy outranks the application flag. FullResident always reports false and both
// paging strategies true, even when an advisory plan left weight_offload_enabled different.
// Compatibility and Unknown fall back to the flag.
bool effective_weight_offload(const MemoryStrategyPlan& plan) {
  switch (plan.strategy) {
    case MemoryStrategy::FullResident: return false;
    case MemoryStrategy::DynamicWeightResidency:
    case MemoryStrategy::MoeRoutingAware: return true;
    default: return plan.application.weight_offload_enabled;
  }
}

void log_memory_strategy_plan(const MemoryStrategyPlan& plan, std::string_view scope) {
  const auto& a = plan.application;
  const auto offload = effective_weight_offload(plan);
  // Each level is checked first, so the field strings are only built when that level is enabled.
  if (diag::enabled(diag::Level::Info, kEventTarget)) {
    diag::info(kEventTarget, "memory strategy plan before applying memory policy",
               {{"scope", std::string(scope)},
                {"strategy", std::string(strategy_name(plan.strategy))},
                {"inferred_strategy", std::string(strategy_name(plan.inferred_strategy))},
                {"weight_access_pattern", std::string(pattern_name(plan.weight_access_pattern))},
                {"total_weight_bytes", std::to_string(plan.total_weight_bytes)},
                {"resident_f32_cache_bytes", std::to_string(plan.resident_f32_cache_bytes)},
                {"f32_weight_cache_admitted", b(plan.f32_weight_cache_admitted)},
                {"kv_bytes_per_token", opt_debug(plan.kv_bytes_per_token)},
                {"resolved_device_budget_bytes", opt_debug(plan.resolved_device_budget_bytes)},
                {"fits_resolved_device_budget", opt_debug(plan.fits_resolved_device_budget)},
                {"weight_offload_enabled", b(offload)},
                {"scan_resistant_dense", b(a.scan_resistant_dense)},
                {"managed_no_spill", b(a.managed_no_spill)},
                {"device_budget_bytes", opt_debug(a.device_budget_bytes)},
                {"advisory_only", b(plan.advisory_only)}});
  }
  if (diag::enabled(diag::Level::Debug, kEventTarget)) {
    // Debug output prefers JSON and falls back to the struct-style dump when the writer reported
    // an error.
    auto json = plan_json(plan);
    diag::debug(kEventTarget, "memory strategy plan details",
                {{"scope", std::string(scope)}, {"plan", json ? std::move(*json) : plan_debug(plan)}});
  }
  if (diag::enabled(diag::Level::Warn, kEventTarget)) {
    // Only the first platform-policy row is logged; resolve_memory_strategy adds at most one.
    for (const auto& d : plan.decisions) {
      if (d.field != "weight_streaming_platform_policy") continue;
      diag::warn(kEventTarget, d.reason,
                 {{"scope", std::string(scope)},
                  {"policy", d.value},
                  {"weight_offload_enabled", b(offload)},
                  {"managed_no_spill", b(a.managed_no_spill)},
                  {"total_weight_bytes", std::to_string(plan.total_weight_bytes)},
                  {"resolved_device_budget_bytes", opt_text(plan.resolved_device_budget_bytes)},
                  {"evidence", d.evidence}});
      break;
    }
    // Advisory plans whose weights exceed a known budget get a warning with their share of it. For
    // example, 12 GB of weights over an 8 GB budget gives 150.0%. A zero budget gives infinity
    // rather than a division by zero.
    if (plan.advisory_only && plan.resolved_device_budget_bytes && plan.fits_resolved_device_budget == false) {
      const auto budget = *plan.resolved_device_budget_bytes;
      const double percent = budget == 0 ? std::numeric_limits<double>::infinity()
                                         : static_cast<double>(plan.total_weight_bytes) / static_cast<double>(budget) *
                                               100.0;
      const auto text = fmt::format("{:.1f}", percent);
      diag::warn(kEventTarget,
                 fmt::format("this backend does not enforce the memory budget: model weights are {}% of the resolved "
                             "budget and nothing will constrain them. The plan below is advisory. Weight streaming is "
                             "implemented on the native CUDA path; on this backend the limit is reported but not "
                             "applied, so the KV cache is sized against a weight reservation that is never honoured "
                             "(#955).",
                             text),
                 {{"scope", std::string(scope)},
                  {"total_weight_bytes", std::to_string(plan.total_weight_bytes)},
                  {"resolved_device_budget_bytes", std::to_string(budget)},
                  {"weight_percent_of_budget", text + "%"}});
    }
  }
}

}  // namespace vantro::engine::memory_strategy
