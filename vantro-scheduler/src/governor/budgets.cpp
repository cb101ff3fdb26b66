/*
 * Turns configured memory limits into byte ceilings using capacity providers, then splits the
 * chosen ceiling into fixed reservations and a KV budget. SchedulerBudgets::create runs the steps
 * in order: resolve_limits, then the choice of ceiling (VRAM, or host RAM when VRAM is
 * unmeasured), then derive_kv_page_budget. Finally it builds a new shared KvByteBudget whose limit
 * is the KV budget bytes. The resolved limits, fixed reservations and KV budget are fixed at
 * creation. snapshot later combines them with live usage read from the shared budget and from the
 * disk and host providers. GovernorError::display renders every error alternative as a message
 * with a suggested remedy.
 */
#include "vantro/scheduler/budgets.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "vantro/base/diagnostics.hpp"
#include "vantro/base/display.hpp"
#include "vantro/base/saturating.hpp"
#include "vantro/base/try.hpp"

namespace vantro::scheduler {
namespace {

using base::saturating_sub;

// Saturation value for byte products that do not fit in u64.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Log target for the warnings emitted when a fixed reservation is dropped.
constexpr const char* kTarget = "vantro_scheduler::governor";

// Auto share of measured capacity for each resource. The VRAM share widens the float 0.9f to
// double, so it matches a Fraction limit of 0.9f exactly. Host RAM uses a quarter, and every other
// name (including disk spill) uses the whole capacity.
double auto_fraction(std::string_view resource) {
  if (resource == kVram) return static_cast<double>(0.9f);
  if (resource == kHostRam) return 0.25;
  return 1.0;
}

// f x total rounded half away from zero, saturating to the u64 range.
std::uint64_t scaled(double f, std::uint64_t total) {
  // Example: fraction 0.25 of a 10-byte total gives 2.5, which rounds to 3.
  const double v = std::round(f * static_cast<double>(total));
  // The negated comparison also sends NaN to zero, not just zero and negative products.
  if (!(v > 0.0)) return 0;
  // This constant is 2^64; converting a double at or above it to u64 would be undefined, so the
  // result saturates instead.
  if (v >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(v);
}

// Bytes in use, as total minus free. Returns 0 for a null provider or when either reading is
// unmeasured.
std::uint64_t used_of(const CapacityProvider* p) {
  if (!p) return 0;
  auto total = p->total_bytes();
  auto free = p->free_bytes();
  if (!total || !free) return 0;
  // Free is clamped to total, so a reading of total 100 and free 120 gives 0 instead of wrapping.
  return *total - std::min(*total, *free);
}

}  // namespace

// One overload per error alternative; std::visit dispatches on whichever is held.
std::string GovernorError::display() const {
  struct V {
    std::string operator()(const CannotSatisfyLoweredLimit& e) const {
      return fmt::format(
          "cannot satisfy lowered resource limit: requested {} B, but at least {} B is required; {}; raise the limit "
          "to at least {} B or reduce the model's fixed memory/KV page requirements",
          e.requested_bytes, e.minimum_bytes, e.reason, e.minimum_bytes);
    }
    std::string operator()(const InvalidFraction& e) const {
      return fmt::format(
          "invalid {} resource fraction {}: expected a finite value in [0, 1]; use ResourceLimit::Bytes, a valid "
          "fraction, or ResourceLimit::Auto",
          e.tier, e.fraction);
    }
    std::string operator()(const MissingDiskCapacityProvider&) const {
      return "disk spill was enabled but no disk capacity provider was supplied; provide a filesystem capacity "
             "provider or set disk_spill_limit to None";
    }
    std::string operator()(const UnmeasuredCapacity& e) const {
      return fmt::format(
          "cannot resolve the {} budget: it was requested as a fraction of capacity but the {} capacity could not "
          "be measured on this platform; set an explicit byte limit so the runtime is sized against a real number "
          "instead of a fabricated one",
          e.tier, e.tier);
    }
    std::string operator()(const UnknownKvGeometry& e) const {
      return fmt::format(
          "cannot derive the KV memory budget because per-layer KV page geometry is unknown ({} token(s) per page "
          "but no byte size); fix by declaring the decoder's KV ports at pipeline.workflow.serving.state_service.groups "
          "so the runtime can inspect the model's real KV head geometry",
          e.tokens_per_page);
    }
    std::string operator()(const BudgetArithmeticOverflow& e) const {
      return fmt::format(
          "cannot derive a valid resource budget because {} overflowed u64; {}; reduce the configured ceiling, "
          "fixed reservations, KV page size, or tokens per page",
          e.operation, e.reason);
    }
    std::string operator()(const InvalidHostRequest& e) const {
      return fmt::format(
          "host page request is invalid: {}; request a non-zero extent no larger than the reclaimable host budget",
          e.reason);
    }
    std::string operator()(const HostQuotaDenied& e) const {
      return fmt::format(
          "host quota denied: requested {} B but the machine-wide reclaimable host budget is only {} B; this request "
          "can never be satisfied even after full reclaim",
          e.requested_bytes, e.reclaimable_budget_bytes);
    }
    std::string operator()(const HostMailboxBackpressure& e) const {
      return fmt::format(
          "host pressure mailbox is full: all {} cancellation slots are reserved; retry after an outstanding ticket "
          "resolves",
          e.capacity);
    }
    std::string operator()(const HostPressureTimeout& e) const {
      return fmt::format("host pressure ticket {} timed out before it could be granted or claimed", e.request_id);
    }
    std::string operator()(const HostReconfigurationInvalidated& e) const {
      return fmt::format(
          "host pressure ticket {} was invalidated by HostGovernor reconfiguration (admitted under generation {}, "
          "current generation {})",
          e.request_id, e.stale_generation, e.current_generation);
    }
    std::string operator()(const HostLedgerInvariant& e) const {
      return fmt::format(
          "host ledger arithmetic error during {}: {}; overflow, negative headroom, duplicate physical identity, or "
          "a snapshot mismatch is a hard conformance failure",
          e.operation, e.reason);
    }
  };
  return std::visit(V{}, value);
}

std::expected<std::optional<std::uint64_t>, GovernorError> resolve_limit(const ResourceLimit& limit,
                                                                         const CapacityProvider* provider,
                                                                         std::string_view resource) {
  // Absolute byte limits need no provider and are returned even when the capacity cannot be
  // measured.
  if (const auto* b = std::get_if<ResourceLimit::Bytes>(&limit.value)) return b->bytes;
  double fraction;
  if (const auto* f = std::get_if<ResourceLimit::Fraction>(&limit.value)) {
    // Rejects NaN, infinities and values outside [0, 1]; the error text shows the value in float
    // display form.
    if (!std::isfinite(f->fraction) || f->fraction < 0.0f || f->fraction > 1.0f) {
      return std::unexpected(GovernorError{
          GovernorError::InvalidFraction{std::string(resource), vantro::display::float_display(f->fraction)}});
    }
    fraction = static_cast<double>(f->fraction);
  } else {
    fraction = auto_fraction(resource);
  }
  const auto total = provider ? provider->total_bytes() : std::nullopt;
  // An unmeasured or absent total gives an empty result rather than an error, so each caller
  // decides whether that is fatal.
  if (!total) return std::optional<std::uint64_t>{};
  return scaled(fraction, *total);
}

std::expected<ResolvedLimits, GovernorError> resolve_limits(const ConfiguredLimits& limits,
                                                            const CapacityProviders& providers) {
  ResolvedLimits out;
  // Disk is checked first, so a missing disk provider fails before VRAM or host limits are looked
  // at.
  if (limits.disk_spill_limit) {
    if (!providers.disk) return std::unexpected(GovernorError{GovernorError::MissingDiskCapacityProvider{}});
    auto disk = resolve_limit(*limits.disk_spill_limit, providers.disk.get(), kDiskSpill);
    if (!disk) return std::unexpected(std::move(disk.error()));
    // Once disk spill is enabled, its size must be known; a fraction of an unmeasured disk is
    // refused.
    if (!*disk) return std::unexpected(GovernorError{GovernorError::UnmeasuredCapacity{std::string(kDiskSpill)}});
    out.disk_spill = **disk;
  }
  // Propagates a fraction error; an unmeasured VRAM capacity stays as an empty vram limit.
  VANTRO_TRY_ASSIGN(auto vram, resolve_limit(limits.vram_limit, providers.device.get(), kVram));
  out.vram = vram;
  auto host = resolve_limit(limits.host_ram_limit, providers.host.get(), kHostRam);
  if (!host) return std::unexpected(std::move(host.error()));
  // Host RAM always needs a number, because it is the fallback ceiling when VRAM is unknown.
  if (!*host) return std::unexpected(GovernorError{GovernorError::UnmeasuredCapacity{std::string(kHostRam)}});
  out.host_ram = **host;
  return out;
}

// C is the ceiling, F the summed fixed reservation, T the tokens per page and P the page size. The
// result is C minus F, divided into whole pages when the page size is known.
std::expected<KvPageBudget, GovernorError> derive_kv_page_budget(std::uint64_t C, const FixedReservations& fixed,
                                                                 const KvPageAccounting& acc) {
  std::uint64_t F = fixed.model_weights;
  const auto overflow_fixed = [] {
    return std::unexpected(GovernorError{GovernorError::BudgetArithmeticOverflow{
        "summing model weights, activations, and runtime overhead",
        "the fixed VRAM reservations exceed the representable byte range"}});
  };
  // Each optional reservation is added with an overflow check; a sum past u64 fails rather than
  // wrapping.
  if (fixed.activations && __builtin_add_overflow(F, *fixed.activations, &F)) return overflow_fixed();
  if (fixed.runtime_overhead && __builtin_add_overflow(F, *fixed.runtime_overhead, &F)) return overflow_fixed();
  const std::uint64_t T = acc.tokens_per_page;

  // Without a page size, the whole remainder is a byte budget with zero pages and tokens, unless
  // geometry is required.
  if (!acc.page_bytes) {
    if (acc.geometry_required) return std::unexpected(GovernorError{GovernorError::UnknownKvGeometry{T}});
    // When the reservation exceeds the ceiling, it is dropped with a warning so that C - F cannot
    // underflow. Example: C=8 and F=10 give a budget of 8 with nothing reserved.
    if (C < F) {
      vantro::diag::warn(kTarget,
                         "fixed memory reservation does not fit under the resolved ceiling; deriving the non-paged KV "
                         "budget without it. Raise the VRAM limit (--vram-limit / serving.memory.limits.vram_limit) "
                         "so the runtime is sized against real capacity.",
                         {{"reserved_bytes", std::to_string(F)}, {"resolved_vram_bytes", std::to_string(C)}});
      F = 0;
    }
    // Field order: budget bytes, pages, tokens, reserved bytes, and whether a reservation was
    // applied.
    return KvPageBudget{C - F, 0, 0, F, F != 0};
  }

  const std::uint64_t P = *acc.page_bytes;
  std::uint64_t minimum;
  // Minimum ceiling that holds the reservation plus one page.
  if (__builtin_add_overflow(P, F, &minimum)) {
    return std::unexpected(GovernorError{GovernorError::BudgetArithmeticOverflow{
        "adding one KV page to the fixed VRAM reservations",
        "even the one-page minimum exceeds the representable byte range"}});
  }
  // When both parts are non-zero but one page no longer fits beside the reservation, the
  // reservation is dropped. Example: C=100, P=30, F=80 gives a minimum of 110, so F becomes 0, the
  // minimum becomes 30, and 3 pages fit.
  if (P != 0 && F != 0 && C < minimum) {
    vantro::diag::warn(kTarget,
                       "fixed memory reservation does not fit under the resolved ceiling; deriving the KV budget "
                       "without it. Raise the VRAM limit (--vram-limit / serving.memory.limits.vram_limit) so the KV "
                       "cache is sized against real capacity.",
                       {{"reserved_bytes", std::to_string(F)},
                        {"resolved_vram_bytes", std::to_string(C)},
                        {"page_size_bytes", std::to_string(P)}});
    F = 0;
    minimum = P;
  }
  const auto fixed_reason = [&] {
    return fmt::format("fixed model weights, activations, and runtime overhead reserve {} B", F);
  };
  // A zero-byte page can never form a budget. This check follows the drop step above, which skips
  // a zero page, so F is still the full reservation here.
  if (P == 0) {
    return std::unexpected(GovernorError{GovernorError::CannotSatisfyLoweredLimit{
        C, minimum,
        F <= C ? std::string("the model reports a zero-byte KV page, so no valid page budget can be derived")
               : fixed_reason()}});
  }
  // Past the drop step, F is zero whenever P is non-zero and one page does not fit, so this fires
  // when the ceiling is smaller than a single page.
  if (C < minimum) {
    return std::unexpected(GovernorError{GovernorError::CannotSatisfyLoweredLimit{
        C, minimum, C < F ? fixed_reason() : fmt::format("the remaining {} B cannot hold one {} B KV page", C - F, P)}});
  }
  // C >= minimum >= F here, so the subtraction cannot underflow. Example: C=1000, F=300, P=64,
  // T=16 gives remaining 700, 10 pages and 160 tokens. The budget keeps all 700 bytes, including
  // the 60 left over after whole pages.
  const std::uint64_t remaining = C - F;
  const std::uint64_t pages = remaining / P;
  std::uint64_t tokens;
  // The token count is the product of pages and tokens per page, checked for u64 overflow.
  if (__builtin_mul_overflow(pages, T, &tokens)) {
    return std::unexpected(GovernorError{GovernorError::BudgetArithmeticOverflow{
        "multiplying KV pages by tokens per page",
        fmt::format("{} pages at {} tokens per page exceed the representable token range", pages, T)}});
  }
  return KvPageBudget{remaining, pages, tokens, F, F != 0};
}

std::expected<std::unique_ptr<SchedulerBudgets>, GovernorError> SchedulerBudgets::create(
    ConfiguredLimits limits, CapacityProviders providers, FixedReservations fixed, KvPageAccounting accounting) {
  VANTRO_TRY_ASSIGN(auto resolved, resolve_limits(limits, providers));
  // The VRAM limit when it was measured or given in bytes; otherwise host RAM serves as the KV
  // ceiling.
  const std::uint64_t ceiling = resolved.vram ? *resolved.vram : resolved.host_ram;
  VANTRO_TRY_ASSIGN(auto kv, derive_kv_page_budget(ceiling, fixed, accounting));
  // A new pool starts with zero used bytes. The view built from it carries no ceiling until
  // with_ceiling adds one.
  auto budget = std::make_shared<KvByteBudget>();
  budget->limit = kv.kv_budget_bytes;
  return std::make_unique<SchedulerBudgets>(fixed, accounting, std::move(providers), KvBudgetView(std::move(budget)),
                                            resolved, std::move(limits), kv);
}

BudgetSnapshot SchedulerBudgets::snapshot() const {
  // Serialises snapshots; view_.snapshot reads the shared byte budget, whose usage can change
  // between calls.
  std::lock_guard lock(mutex_);
  BudgetSnapshot s;
  const auto kv = view_.snapshot();
  s.vram = resolved_.vram;
  s.disk_spill = resolved_.disk_spill;
  s.host_ram = resolved_.host_ram;
  s.activations = fixed_.activations;
  s.runtime_overhead = fixed_.runtime_overhead;
  s.model_weights = fixed_.model_weights;
  // Disk figures are filled only when spill is enabled and a disk provider exists; otherwise
  // disk_present stays false.
  if (providers_.disk && resolved_.disk_spill) {
    s.disk_present = true;
    s.disk_used = used_of(providers_.disk.get());
    s.disk_budget = *resolved_.disk_spill;
    // Headroom saturates at zero when measured use already exceeds the budget.
    s.disk_headroom = saturating_sub(s.disk_budget, s.disk_used);
  }
  s.configured = configured_;
  s.kv = kv_;
  s.kv_used = kv.used;
  s.kv_limit = kv.limit;
  s.kv_available = kv.available;
  // Host use is measured again on every snapshot, and is 0 when the host provider cannot report
  // both total and free.
  s.host_used = used_of(providers_.host.get());
  s.host_budget = resolved_.host_ram;
  s.host_headroom = saturating_sub(s.host_budget, s.host_used);
  return s;
}

}  // namespace vantro::scheduler
