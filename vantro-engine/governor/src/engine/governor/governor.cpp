/*
 * Builds the engine's resource governor and reports on it. build_resource_governor resolves
 * scheduler budgets from configured limits and capacity providers, derives one device ceiling,
 * creates a device ledger pair and a host ledger pair, picks a memory manager, and then charges
 * production weights to a ModelMemoryPlan over those ledgers. The host-side helpers measure
 * physical memory (clamped by cgroup v2) and free disk space to build the providers. Once a
 * governor exists, share_model_memory_plan and governor_budget_snapshot read its ledgers and the
 * plan's KV pool counter, so both expect a fully built governor.
 */
#include "engine/governor/governor.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string_view>

#include "engine/errors/component_errors.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/base/display.hpp"
#include "vantro/base/saturating.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/base/try_context.hpp"
#include "vantro/base/utf8.hpp"

namespace vantro::engine::governor {
namespace {

using base::saturating_add;
using base::saturating_sub;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr const char* kTarget = "vantro_engine::engine::governor";
// Shared by kv_page_governor_accounting and resolve_decoder_fixed_state_budget, so a zero page
// size gives the same message on either path.
constexpr const char* kPageSizeZero =
    "KV page_size must be greater than zero; set EngineConfig::page_size to the number of tokens per KV page";

// The return after the switch covers values outside the enumerators and yields Device.
memory::MemoryTier to_tier(core::PlanTier t) {
  switch (t) {
    case core::PlanTier::Device: return memory::MemoryTier::Device;
    case core::PlanTier::Host: return memory::MemoryTier::Host;
    case core::PlanTier::Disk: return memory::MemoryTier::Disk;
  }
  return memory::MemoryTier::Device;
}

// Workspace is always charged with the false argument; an out-of-range value falls back to
// kv_cache.
memory::MemoryKind to_kind(core::PlanMemoryKind k) {
  switch (k) {
    case core::PlanMemoryKind::KvCache: return memory::MemoryKind::kv_cache();
    case core::PlanMemoryKind::Weights: return memory::MemoryKind::weights();
    case core::PlanMemoryKind::Activation: return memory::MemoryKind::activation();
    case core::PlanMemoryKind::Workspace: return memory::MemoryKind::workspace(false);
  }
  return memory::MemoryKind::kv_cache();
}

// Every failure while building the governor is reported through this one error variant, carrying
// the operation text and the reason.
scheduler::GovernorError stage_failure(const char* operation, std::string reason) {
  return scheduler::GovernorError{scheduler::GovernorError::BudgetArithmeticOverflow{operation, std::move(reason)}};
}

// Both members share one ledger, because the growth authority is created over that same ledger, so
// charges made through either one count against the same limits.
LedgerPair new_ledger_pair(memory::DeviceKey key, memory::LeaseLedger::Limits limits) {
  auto ledger = memory::LeaseLedger::for_device(key, limits);
  return {ledger, memory::MappedGrowthAuthority::create(ledger)};
}

// cgroup v2 limit of this process's group ("max" or unreadable: none).
std::optional<std::uint64_t> cgroup_memory_limit() {
  std::ifstream in("/sys/fs/cgroup/memory.max");
  std::string text;
  // Only the first whitespace-separated token is read, so a trailing newline is dropped; "max"
  // means the group has no limit.
  if (!(in >> text) || text == "max") return std::nullopt;
  std::uint64_t v = 0;
  // Any non-digit or any overflow rejects the whole value: "2G" gives nothing, while "8589934592"
  // gives 8589934592.
  for (char c : text) {
    if (c < '0' || c > '9' || __builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, std::uint64_t(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

}  // namespace

// The pair is (total, free) bytes; without a measurement the capacity is unknown.
std::shared_ptr<scheduler::CapacityProvider> capacity_provider(
    std::optional<std::pair<std::uint64_t, std::uint64_t>> measurement) {
  if (!measurement) return std::make_shared<UnknownCapacity>();
  return std::make_shared<FixedCapacity>(measurement->first, measurement->second);
}

// Host always maps to index 0 of the host tier; Cuda and Accelerator both map to the device tier,
// keyed by ordinal or index.
memory::DeviceKey MemoryDevice::key() const {
  if (std::holds_alternative<Host>(value)) return {memory::MemoryTier::Host, 0};
  if (const auto* c = std::get_if<Cuda>(&value)) return {memory::MemoryTier::Device, c->ordinal};
  return {memory::MemoryTier::Device, std::get<Accelerator>(value).index};
}

// Converts plan tiers and kinds into ledger values and passes the purpose through unchanged.
std::expected<memory::Lease, memory::BudgetError> PlanLedger::reserve(core::PlanTier tier, std::uint64_t bytes,
                                                                      core::PlanMemoryKind kind,
                                                                      std::uint32_t purpose) {
  return ledger_->reserve(to_tier(tier), bytes, to_kind(kind), purpose);
}

// Per layer, the values are heads*2*page_size*dim; unquantized pages cost 4 bytes per value.
// Quantized pages count values as bytes and add heads*2*page_size*4 bytes of scales. Example with
// heads 8, dim 128, page 16: 32768 values give 131072 bytes, or 32768+1024=33792 bytes quantized.
std::expected<scheduler::KvPageAccounting, EngineError> kv_page_governor_accounting(
    const std::optional<KvGeometry>& geometry, std::uint64_t page_size, bool kv_quantization) {
  if (page_size == 0) return std::unexpected(EngineError::message(kPageSizeZero));
  // Without geometry the page byte size is absent, but the last field is true here;
  // resolve_decoder_fixed_state_budget passes false for the same case.
  if (!geometry) return scheduler::KvPageAccounting{std::nullopt, page_size, true};
  std::uint64_t total = 0;
  for (const auto& [heads, dim] : *geometry) {
    std::uint64_t values;
    if (__builtin_mul_overflow(heads, 2, &values) || __builtin_mul_overflow(values, page_size, &values) ||
        __builtin_mul_overflow(values, dim, &values)) {
      return std::unexpected(EngineError::message("KV page value count overflowed Resource Governor accounting"));
    }
    std::uint64_t layer;
    if (!kv_quantization) {
      if (__builtin_mul_overflow(values, 4, &layer))
        return std::unexpected(EngineError::message("KV page byte size overflowed Resource Governor accounting"));
    } else {
      std::uint64_t scales;
      if (__builtin_mul_overflow(heads, 2, &scales) || __builtin_mul_overflow(scales, page_size, &scales) ||
          __builtin_mul_overflow(scales, 4, &scales)) {
        return std::unexpected(
            EngineError::message("KV quantization scale size overflowed Resource Governor accounting"));
      }
      if (__builtin_add_overflow(values, scales, &layer))
        return std::unexpected(EngineError::message("KV page byte size overflowed Resource Governor accounting"));
    }
    if (__builtin_add_overflow(total, layer, &total))
      return std::unexpected(EngineError::message("total KV page byte size overflowed Resource Governor accounting"));
  }
  return scheduler::KvPageAccounting{total, page_size, true};
}

// Total RAM is pages times page size, lowered to the cgroup limit if that is smaller. A product
// that overflows, or a result of zero, gives no value.
std::optional<std::uint64_t> physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return std::nullopt;
  std::uint64_t bytes;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page), &bytes))
    return std::nullopt;
  // For example, a 64 GiB machine in a group limited to 8 GiB reports 8 GiB.
  if (auto limit = cgroup_memory_limit(); limit && *limit < bytes) bytes = *limit;
  if (bytes == 0) return std::nullopt;
  return bytes;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> available_disk_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path target = path;
  // A path that is not a directory, including one that does not exist, is replaced by its parent.
  if (!std::filesystem::is_directory(target, ec) && target.has_parent_path()) target = target.parent_path();
  struct statvfs st {};
  if (::statvfs(target.c_str(), &st) != 0) return std::nullopt;
  // Uses the fragment size when it is set and the block size otherwise; available counts f_bavail
  // blocks, not f_bfree.
  const std::uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  std::uint64_t total, available;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_blocks), block, &total) ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail), block, &available) || total == 0) {
    return std::nullopt;
  }
  return std::pair{total, available};
}

// Host total and free are both the physical figure. Disk is probed only when a disk spill limit is
// configured, and device capacity is always unknown from here.
scheduler::CapacityProviders new_host_capacity_provider(const scheduler::ConfiguredLimits& limits) {
  scheduler::CapacityProviders p;
  const auto physical = physical_memory_bytes();
  p.host = physical ? capacity_provider(std::pair{*physical, *physical}) : capacity_provider(std::nullopt);
  if (limits.disk_spill_limit) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // If the temp directory also fails, the path is empty, statvfs fails and disk capacity becomes
    // unknown.
    if (ec) cwd = std::filesystem::temp_directory_path(ec);
    p.disk = capacity_provider(available_disk_bytes(cwd));
  }
  p.device = capacity_provider(std::nullopt);
  return p;
}

// Unset, invalid UTF-8 or blank values quietly give 0.9. A value that is not a full number, or is
// outside (0, 1], logs a warning and also gives 0.9: "0.75" is used, while "1.5" and "0" fall
// back.
double vmm_mapped_fraction() {
  constexpr double kDefault = 0.9;
  const char* raw = std::getenv("VANTRO_VMM_MAPPED_FRACTION");
  if (!raw || !utf8::is_valid(raw)) return kDefault;
  const std::string_view trimmed = strings::trim_unicode(raw);
  if (trimmed.empty()) return kDefault;
  const std::string text(trimmed);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // strtod also takes hex floats and "inf"/"nan" words; those land outside (0, 1] or are refused below.
  const bool parsed = end == text.c_str() + text.size() && !text.empty();
  if (parsed && std::isfinite(v) && v > 0.0 && v <= 1.0) return v;
  diag::warn(kTarget,
             fmt::format("ignoring {}: expected a finite fraction in (0, 1]; using default {}",
                         "VANTRO_VMM_MAPPED_FRACTION", display::float_display(kDefault)),
             {{"value", raw}});
  return kDefault;
}

std::expected<ResourceGovernor, scheduler::GovernorError> build_resource_governor(
    const ConfiguredMemory& configured, scheduler::CapacityProviders providers,
    const scheduler::KvPageAccounting& accounting, std::uint64_t model_weights_bytes,
    std::uint64_t production_weight_bytes, std::shared_ptr<SharedMemoryAuthority> shared,
    std::optional<MemoryDevice> device) {
  // Read before the providers are moved into the budgets.
  const auto measured_free = providers.device ? providers.device->free_bytes() : std::nullopt;
  VANTRO_TRY_ASSIGN(auto budgets, scheduler::SchedulerBudgets::create(configured.limits, std::move(providers),
                                                     scheduler::FixedReservations{std::nullopt, std::nullopt,
                                                                                  model_weights_bytes},
                                                     accounting));
  diag::warn(kTarget,
             "device memory breakdown: activations and runtime overhead are not measured and are reported as "
             "unknown, not as zero; admission is correspondingly optimistic (#514)",
             {{"model_weights_bytes", std::to_string(model_weights_bytes)}});
  const auto snapshot = budgets->snapshot();
  const bool vram_bytes = snapshot.vram.has_value();
  // The single device ceiling starts as the resolved VRAM budget, or as the host RAM budget when
  // VRAM has no byte value.
  std::uint64_t ceiling = vram_bytes ? *snapshot.vram : snapshot.host_ram;
  if (measured_free) {
    const double fraction = vmm_mapped_fraction();
    // The mapped fraction can only lower the ceiling: with 10,000,000,000 bytes free at 0.9, the
    // cap is 9,000,000,000.
    const double mapped = std::floor(fraction * static_cast<double>(*measured_free));
    // The literal is 2^64; products at or above it saturate to kMax, since converting them to
    // uint64_t would be undefined.
    const std::uint64_t mapped_ceiling = mapped >= 18446744073709551616.0 ? kMax : static_cast<std::uint64_t>(mapped);
    if (mapped_ceiling < ceiling) {
      ceiling = mapped_ceiling;
      diag::info(kTarget,
                 "bounded the device mapped-physical ceiling to usable VRAM x safe fraction; weights, KV, and "
                 "activations share this single cap (#1295)",
                 {{"measured_free_bytes", std::to_string(*measured_free)},
                  {"safe_fraction", display::float_display(fraction)},
                  {"combined_mapped_ceiling_bytes", std::to_string(mapped_ceiling)},
                  {"model_weights_bytes", std::to_string(model_weights_bytes)}});
    }
  }

  ResourceGovernor g;
  g.flag = configured.flag;
  // No device gives a standalone ledger on device index 0. A device without a shared authority
  // gets its own ledger keyed by that device. Otherwise the ledger comes from the shared authority
  // under the same ceiling.
  if (!device) {
    g.memory.identity = MemoryDevice::standalone();
    // Limits are device, host and disk: only the device tier is bounded here.
    g.memory.device = new_ledger_pair({memory::MemoryTier::Device, 0}, {ceiling, 0, 0});
  } else if (!shared) {
    g.memory.identity = *device;
    g.memory.device = new_ledger_pair(device->key(), {ceiling, 0, 0});
  } else {
    g.memory.identity = *device;
    auto acquired = shared->acquire_device_authority(*device, ceiling);
    if (!acquired) return std::unexpected(stage_failure("acquiring the shared device memory authority", acquired.error()));
    g.memory.device = std::move(*acquired);
  }
  // The host pair carries no device limit, the host RAM budget, and the disk spill budget or 0
  // when there is no spill.
  g.memory.host = new_ledger_pair({memory::MemoryTier::Device, 0},
                                  {0, snapshot.host_ram, snapshot.disk_spill.value_or(0)});
  // Whether the budgets applied the fixed weight reservation; it decides both the failure below
  // and the charge after the plan is built.
  const bool applied = snapshot.kv.fixed_reservation_applied;
  if (!shared) {
    auto registry = memory::BindingRegistry::create();
    if (!registry)
      return std::unexpected(stage_failure("constructing the local process memory manager", registry.error().display()));
    g.memory_manager = std::make_shared<memory::BindingRegistry>(*registry);
  } else {
    g.memory_manager = shared->memory_manager();
    // With a shared authority and a byte VRAM limit, production weights that were not applied as a
    // fixed reservation fail the build before any session loads.
    if (vram_bytes && production_weight_bytes != 0 && !applied) {
      return std::unexpected(stage_failure(
          "reserving production model weights before session load",
          fmt::format("{} bytes of model weights do not fit under the resolved {} byte device-authority limit",
                      production_weight_bytes, *snapshot.vram)));
    }
  }
  // The plan's authority wraps g.memory, so plan reservations land in the ledgers set up above;
  // callers must hold plan_mutex while using the plan.
  g.plan = std::make_shared<ModelMemoryPlan>(PlanAuthority(g.memory));
  g.plan_mutex = std::make_shared<std::mutex>();
  // Production weights are charged to category 6 (device, Weights) only when the fixed reservation
  // was applied; otherwise nothing is charged here.
  if (production_weight_bytes != 0 && applied) {
    auto reserved = g.plan->reserve(core::kWeightsCategory, production_weight_bytes);
    if (!reserved)
      return std::unexpected(stage_failure("charging the fixed device reservation to the memory ledger",
                                           reserved.error().display()));
  }
  g.budgets = std::move(budgets);
  return g;
}

// With geometry, page bytes come from kv_page_governor_accounting; without it, only the page size
// is checked. The governor is then built from host capacity providers, and any error gets decoder
// context.
std::expected<ResourceGovernor, EngineError> resolve_decoder_fixed_state_budget(
    const ConfiguredMemory& configured, std::uint64_t page_size, bool kv_quantization,
    const std::optional<KvGeometry>& geometry, std::uint64_t model_weights_bytes,
    std::uint64_t production_weight_bytes, std::shared_ptr<SharedMemoryAuthority> shared,
    std::optional<MemoryDevice> device) {
  scheduler::KvPageAccounting accounting;
  if (geometry) {
    VANTRO_TRY_ASSIGN(accounting, kv_page_governor_accounting(geometry, page_size, kv_quantization));
  } else {
    if (page_size == 0) return std::unexpected(EngineError::message(kPageSizeZero));
    accounting = scheduler::KvPageAccounting{std::nullopt, page_size, false};
  }
  auto governor = build_resource_governor(configured, new_host_capacity_provider(configured.limits), accounting,
                                          model_weights_bytes, production_weight_bytes, std::move(shared),
                                          std::move(device));
  if (!governor) {
    return std::unexpected(EngineError(std::move(governor.error()))
                               .with_context("failed to resolve the engine memory budget for decoder fixed state"));
  }
  return std::move(*governor);
}

// Resolves the VRAM limit against an unknown-capacity provider, so no measured device size enters
// the result.
std::expected<std::optional<std::uint64_t>, EngineError> resolve_vram_budget(const scheduler::ResourceLimit& vram) {
  UnknownCapacity unknown;
  VANTRO_TRY_ASSIGN_CONTEXT(auto r, scheduler::resolve_limit(vram, &unknown, scheduler::kVram), EngineError);
  return r;
}

// A VRAM budget that resolves to a value is returned as is; only otherwise is the host RAM limit
// resolved against physical memory.
std::expected<std::optional<std::uint64_t>, EngineError> resolve_host_ram_budget(
    const scheduler::ConfiguredLimits& limits) {
  VANTRO_TRY_ASSIGN(auto vram, resolve_vram_budget(limits.vram_limit));
  if (vram) return vram;
  const auto providers = new_host_capacity_provider(limits);
  VANTRO_TRY_ASSIGN_CONTEXT(auto r,
                            scheduler::resolve_limit(limits.host_ram_limit, providers.host.get(), scheduler::kHostRam),
                            EngineError);
  return r;
}

std::string LedgerAdmissionCeiling::debug() const {
  return "LedgerAdmissionCeiling { memory, kv_pool_bytes }";
}

// Admission may use the device bytes still free in the ledger plus the bytes the KV pool already
// holds. The sum saturates, and the pool counter is read atomically without the plan lock.
std::uint64_t LedgerAdmissionCeiling::ceiling() const {
  return saturating_add(memory_.device.ledger->available(memory::MemoryTier::Device), kv_pool_bytes_->load());
}

// The ceiling shares the governor's ledgers and the plan's pool counter, so later reservations and
// pool changes show up in admission without rebuilding the view.
scheduler::KvBudgetView share_model_memory_plan(const ResourceGovernor& governor) {
  auto view = governor.budgets->budget_view();
  std::lock_guard lock(*governor.plan_mutex);
  auto ceiling = std::make_shared<LedgerAdmissionCeiling>(governor.memory, governor.plan->kv_pool_bytes());
  return view.with_ceiling(std::move(ceiling));
}

// Overlays live ledger figures on the budget snapshot: KV figures from the device tier, host use
// from the host ledger, and disk use only when disk spill exists. The subtractions clamp at zero
// if use exceeds the budget.
scheduler::BudgetSnapshot governor_budget_snapshot(const ResourceGovernor& governor) {
  auto s = governor.budgets->snapshot();
  const auto& device = *governor.memory.device.ledger;
  const auto& host = *governor.memory.host.ledger;
  s.kv_used = device.used(memory::MemoryTier::Device);
  s.kv_limit = device.limit(memory::MemoryTier::Device);
  s.kv_available = saturating_sub(s.kv_limit, s.kv_used);
  s.host_used = host.used(memory::MemoryTier::Host);
  s.host_headroom = saturating_sub(s.host_budget, s.host_used);
  if (s.disk_present) {
    s.disk_used = host.used(memory::MemoryTier::Disk);
    s.disk_headroom = saturating_sub(s.disk_budget, s.disk_used);
  }
  return s;
}

}  // namespace vantro::engine::governor
