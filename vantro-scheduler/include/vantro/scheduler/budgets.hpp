// Configured memory limits resolved against measured capacities, and the KV page budget derived
// from what the fixed device reservations leave.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vantro/scheduler/scheduler.hpp"

namespace vantro::scheduler {

// A limit given as an absolute byte count, as a fraction of measured capacity, or as Auto (the
// default). resolve_limit returns Bytes unchanged, scales a Fraction by the provider's total, and
// gives Auto a per-resource fraction.
struct ResourceLimit {
  struct Bytes { std::uint64_t bytes; };
  struct Fraction { float fraction; };
  struct Auto {};
  std::variant<Bytes, Fraction, Auto> value = Auto{};

  static ResourceLimit bytes(std::uint64_t n) { return {Bytes{n}}; }
  static ResourceLimit fraction(float f) { return {Fraction{f}}; }
  static ResourceLimit automatic() { return {Auto{}}; }
  // True only for the absolute form; fractions and Auto both depend on a measured total.
  bool is_bytes() const { return std::holds_alternative<Bytes>(value); }
};

// Resource names passed to resolve_limit. auto_fraction picks the Auto share by comparing against
// these names, and they appear as the tier in error texts.
inline constexpr std::string_view kVram = "vram";
inline constexpr std::string_view kHostRam = "host RAM";
inline constexpr std::string_view kDiskSpill = "disk spill";

// An empty optional from either method means the capacity could not be measured on this platform.
class CapacityProvider {
 public:
  virtual ~CapacityProvider() = default;
  // resolve_limit reads only the total. The budget snapshot reads both, and its used figure is
  // total minus free, clamped at zero.
  virtual std::optional<std::uint64_t> total_bytes() const = 0;
  virtual std::optional<std::uint64_t> free_bytes() const = 0;
};

// A null device provider leaves the VRAM limit unresolved without an error. The host provider must
// measure a total, or resolution fails. The disk provider is required only when a disk spill limit
// is configured.
struct CapacityProviders {
  std::shared_ptr<CapacityProvider> device;
  std::shared_ptr<CapacityProvider> host;
  std::shared_ptr<CapacityProvider> disk;  // optional
};

struct ConfiguredLimits {
  ResourceLimit vram_limit = ResourceLimit::automatic();
  ResourceLimit host_ram_limit = ResourceLimit::automatic();
  // Unset disables disk spill entirely; no disk provider is consulted.
  std::optional<ResourceLimit> disk_spill_limit;
};

struct ResolvedLimits {
  // Empty when VRAM could not be measured; the KV ceiling then falls back to the host RAM limit.
  std::optional<std::uint64_t> vram;
  std::optional<std::uint64_t> disk_spill;
  std::uint64_t host_ram = 0;
};

// Memory reserved before any KV page is carved out. Its parts are summed with overflow checks, and
// the sum may be dropped with a warning when it does not fit under the ceiling.
struct FixedReservations {
  std::optional<std::uint64_t> activations;
  std::optional<std::uint64_t> runtime_overhead;
  std::uint64_t model_weights = 0;
};

struct KvPageAccounting {
  // When unset, the budget is derived without paging, unless geometry_required turns that case
  // into an error.
  std::optional<std::uint64_t> page_bytes;  // one KV page over all layers
  std::uint64_t tokens_per_page = 0;
  // Set when a missing page size must be reported as unknown geometry instead of yielding a
  // non-paged budget.
  bool geometry_required = false;
};

// kv_budget_bytes is ceiling minus the applied reservation. kv_pages and kv_tokens stay 0 for a
// non-paged budget. fixed_reservation_applied is false when the reservation was zero or was
// dropped.
struct KvPageBudget {
  std::uint64_t kv_budget_bytes = 0;
  std::uint64_t kv_pages = 0;
  std::uint64_t kv_tokens = 0;
  std::uint64_t fixed_reserved_bytes = 0;
  bool fixed_reservation_applied = false;
  friend bool operator==(const KvPageBudget&, const KvPageBudget&) = default;
};

// Each alternative carries the numbers and text that display renders into a message ending with a
// remedy.
struct GovernorError {
  struct CannotSatisfyLoweredLimit { std::uint64_t requested_bytes, minimum_bytes; std::string reason; };
  struct InvalidFraction { std::string tier, fraction; };
  struct MissingDiskCapacityProvider {};
  struct UnmeasuredCapacity { std::string tier; };
  struct UnknownKvGeometry { std::uint64_t tokens_per_page; };
  struct BudgetArithmeticOverflow { std::string operation, reason; };
  struct InvalidHostRequest { std::string reason; };
  struct HostQuotaDenied { std::uint64_t requested_bytes, reclaimable_budget_bytes; };
  struct HostMailboxBackpressure { std::uint64_t capacity; };
  struct HostPressureTimeout { std::uint64_t request_id; };
  struct HostReconfigurationInvalidated { std::uint64_t request_id, stale_generation, current_generation; };
  struct HostLedgerInvariant { std::string operation, reason; };
  std::variant<CannotSatisfyLoweredLimit, InvalidFraction, MissingDiskCapacityProvider, UnmeasuredCapacity,
               UnknownKvGeometry, BudgetArithmeticOverflow, InvalidHostRequest, HostQuotaDenied,
               HostMailboxBackpressure, HostPressureTimeout, HostReconfigurationInvalidated, HostLedgerInvariant>
      value;
  std::string display() const;
};

// Bytes of `limit` for the named resource; none when the needed capacity is not measured.
std::expected<std::optional<std::uint64_t>, GovernorError> resolve_limit(const ResourceLimit& limit,
                                                                         const CapacityProvider* provider,
                                                                         std::string_view resource);
// Disk first (when enabled), then VRAM, then host RAM. An unmeasured disk or host capacity is an
// error, while an unmeasured VRAM capacity is not.
std::expected<ResolvedLimits, GovernorError> resolve_limits(const ConfiguredLimits& limits,
                                                            const CapacityProviders& providers);
// Splits the ceiling into a fixed reservation and whole KV pages; fails when not even one page
// fits.
std::expected<KvPageBudget, GovernorError> derive_kv_page_budget(std::uint64_t ceiling, const FixedReservations& fixed,
                                                                 const KvPageAccounting& accounting);

// One coherent reading of resolved limits, fixed reservations, the live KV byte usage, and live
// disk and host usage.
struct BudgetSnapshot {
  std::optional<std::uint64_t> vram;
  std::optional<std::uint64_t> disk_spill;
  std::uint64_t host_ram = 0;
  std::optional<std::uint64_t> activations;
  std::optional<std::uint64_t> runtime_overhead;
  std::uint64_t model_weights = 0;
  bool disk_present = false;
  // Filled only when a disk provider exists and a disk spill limit resolved; otherwise these stay
  // zero and disk_present is false.
  std::uint64_t disk_used = 0, disk_budget = 0, disk_headroom = 0;
  ConfiguredLimits configured;
  KvPageBudget kv;
  std::uint64_t kv_used = 0, kv_limit = 0, kv_available = 0;
  std::uint64_t host_used = 0, host_budget = 0, host_headroom = 0;
};

class SchedulerBudgets {
 public:
  // Resolves the limits and derives the KV budget from the VRAM limit, or from host RAM when VRAM
  // is unmeasured. It then creates a fresh shared byte budget whose limit is the KV budget bytes.
  static std::expected<std::unique_ptr<SchedulerBudgets>, GovernorError> create(ConfiguredLimits limits,
                                                                                CapacityProviders providers,
                                                                                FixedReservations fixed,
                                                                                KvPageAccounting accounting);
  BudgetSnapshot snapshot() const;
  // Returns a copy of the view, which shares the same underlying byte budget, so schedulers built
  // from it draw on one pool.
  KvBudgetView budget_view() const { return view_; }
  const KvPageBudget& kv_page_budget() const { return kv_; }
  const ResolvedLimits& resolved() const { return resolved_; }

  // Public so that create can build the object through make_unique; it stores the arguments as
  // given and performs no validation.
  SchedulerBudgets(FixedReservations fixed, KvPageAccounting accounting, CapacityProviders providers,
                   KvBudgetView view, ResolvedLimits resolved, ConfiguredLimits configured, KvPageBudget kv)
      : fixed_(fixed), accounting_(accounting), providers_(std::move(providers)), view_(std::move(view)),
        resolved_(resolved), configured_(std::move(configured)), kv_(kv) {}

 private:
  FixedReservations fixed_;
  KvPageAccounting accounting_;
  CapacityProviders providers_;
  KvBudgetView view_;
  // Held only while snapshot reads, so one snapshot is not interleaved with another.
  mutable std::mutex mutex_;
  ResolvedLimits resolved_;
  ConfiguredLimits configured_;
  KvPageBudget kv_;
};

}  // namespace vantro::scheduler
