/*
 * Implements the tier and kind text, the budget error messages, the Lease charge handle and
 * LeaseLedger's per-tier atomic counters. A Lease holds bytes charged to its accounting and gives
 * them back through release on destruction, on move-assignment and in release_part. Moves zero the
 * source, so each byte is returned once. LeaseLedger raises used, mapped-allowance and
 * mapped-growth counters under the tier's claim-gate mutex with a compare-exchange loop. Releases
 * of used and of mapped allowance skip the gate and stop at zero. Reserve checks used plus pending
 * mapped growth against the tier limit, while mapped allowance is checked against the limit alone.
 */
#include "vantro/memory_ledger/ledger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vantro/base/saturating.hpp"
#include "vantro/base/try.hpp"

namespace vantro::memory {
namespace {

using base::saturating_add;
using base::saturating_sub;

// The ceiling used by every overflow test below, written as bytes > kMax - current so the check
// itself cannot wrap.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Ledger serials are process-wide and start at 1. A relaxed fetch_add is enough because only
// uniqueness is needed.
std::atomic<std::uint64_t> g_next_serial{1};

// The tier enumerators are 0..2 and index the kTierCount-sized arrays directly.
std::size_t idx(MemoryTier t) { return static_cast<std::size_t>(t); }

}  // namespace

std::string_view tier_debug(MemoryTier tier) {
  switch (tier) {
    case MemoryTier::Device: return "Device";
    case MemoryTier::Host: return "Host";
    case MemoryTier::Disk: return "Disk";
  }
  return "Device";
}

std::string_view tier_text(MemoryTier tier) {
  switch (tier) {
    case MemoryTier::Device: return "device";
    case MemoryTier::Host: return "host";
    case MemoryTier::Disk: return "disk";
  }
  return "device";
}

std::string MemoryKind::debug() const {
  switch (tag) {
    case Tag::KvCache: return "KvCache";
    // Only Workspace shows step_scoped, which matches operator== ignoring that flag for every
    // other tag.
    case Tag::Workspace: return fmt::format("Workspace {{ step_scoped: {} }}", step_scoped);
    case Tag::Weights: return "Weights";
    case Tag::Activation: return "Activation";
  }
  return "KvCache";
}

std::string BudgetError::display() const {
  struct V {
    std::string operator()(const TierExhausted& e) const {
      return fmt::format(
          "cannot reserve {} bytes of {} memory for {}: {} of {} bytes are already leased, leaving {}; free "
          "memory by closing sessions, lower the demand, or raise the {} limit",
          e.requested, e.tier, e.role.debug(), e.used, e.limit, e.available, e.tier);
    }
    std::string operator()(const InvalidRequest& e) const {
      return fmt::format("cannot reserve {} bytes of {} memory: {}", e.requested, e.tier, e.reason);
    }
    std::string operator()(const AllocationFailed& e) const {
      return fmt::format("cannot allocate {} bytes of {} memory: {}", e.requested, e.tier, e.reason);
    }
    std::string operator()(const CapacityUnavailable& e) const {
      return fmt::format("cannot make {} bytes of {} capacity available for {}: only {} bytes became available; {}",
                         e.requested, e.tier, e.role.debug(), e.available, e.detail);
    }
  };
  // V has one overload per alternative. CapacityUnavailable's message uses detail, and its source
  // field is not printed.
  return std::visit(V{}, value);
}

// ---- Lease ------------------------------------------------------------------------------------

Lease::Lease(Lease&& o) noexcept
    : accounting_(std::move(o.accounting_)), bytes_(o.bytes_), owner_(o.owner_), role_(o.role_), tier_(o.tier_) {
  // Zeroing the source's bytes keeps its destructor from releasing them a second time. Its
  // accounting pointer is moved out as well.
  o.bytes_ = 0;
}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The target's own bytes are given back before it takes over the source's, or they would stay
    // charged forever. The self-check stops a lease from releasing itself and then copying its own
    // zeroed bytes.
    release_all();
    accounting_ = std::move(o.accounting_);
    bytes_ = o.bytes_;
    owner_ = o.owner_;
    role_ = o.role_;
    tier_ = o.tier_;
    o.bytes_ = 0;
  }
  return *this;
}

Lease::~Lease() { release_all(); }

void Lease::release_all() {
  // A moved-from lease, with null accounting, or one with zero bytes makes no call. Resetting
  // bytes to zero makes repeat calls no-ops.
  if (bytes_ > 0 && accounting_) accounting_->release(tier_, bytes_);
  bytes_ = 0;
}

std::expected<Lease, BudgetError> Lease::sibling(std::uint64_t bytes) const {
  // The new bytes are reserved through the shared accounting, with its limit check, before the
  // lease is built.
  VANTRO_TRY(accounting_->reserve(tier_, bytes, role_));
  return Lease(accounting_, bytes, owner_, role_, tier_);
}

std::expected<void, BudgetError> Lease::absorb(Lease& owner, Lease&& sibling) {
  Lease consumed = std::move(sibling);  // released on failure when it goes out of scope
  // All four must match: tier, role (by MemoryKind equality, so step_scoped counts only for
  // Workspace), owner, and the very same accounting object, compared as a pointer.
  if (owner.tier_ != consumed.tier_ || !(owner.role_ == consumed.role_) || owner.owner_ != consumed.owner_ ||
      owner.accounting_ != consumed.accounting_) {
    return std::unexpected(BudgetError{BudgetError::InvalidRequest{
        std::string(tier_text(owner.tier_)), consumed.bytes_,
        "sibling lease belongs to a different owner or accounting authority"}});
  }
  // Example: owner holding 2^64-10 bytes and a sibling of 11 bytes is refused here. The sibling's
  // bytes are then released when consumed goes out of scope.
  if (consumed.bytes_ > kMax - owner.bytes_) {
    return std::unexpected(BudgetError{BudgetError::InvalidRequest{
        std::string(tier_text(owner.tier_)), consumed.bytes_,
        "absorbing the sibling lease would overflow the owner lease"}});
  }
  owner.bytes_ += consumed.bytes_;
  // Zeroing the consumed lease stops its destructor from releasing bytes that the owner now
  // counts.
  consumed.bytes_ = 0;
  return {};
}

std::uint64_t Lease::release_part(std::uint64_t bytes) {
  // Clamps the request to the bytes held. Example: a lease of 100 asked to release 150 releases
  // 100 and returns 100. A request of 0 makes no accounting call.
  const std::uint64_t n = bytes < bytes_ ? bytes : bytes_;
  if (n > 0) {
    accounting_->release(tier_, n);
    bytes_ -= n;
  }
  return n;
}

// ---- LeaseLedger -------------------------------------------------------------------------------

LeaseLedger::LeaseLedger(MemoryAuthorityId id, Limits limits)
    : id_(id), limits_{limits.device, limits.host, limits.disk} {}

// Binds the ledger to index 0 of the Device tier.
std::shared_ptr<LeaseLedger> LeaseLedger::create(Limits limits) {
  return for_device(DeviceKey{MemoryTier::Device, 0}, limits);
}

std::shared_ptr<LeaseLedger> LeaseLedger::for_device(DeviceKey device, Limits limits) {
  // Each ledger gets a fresh serial, so two ledgers for the same device still have different
  // authority ids.
  const std::uint64_t serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  return std::make_shared<LeaseLedger>(MemoryAuthorityId{device, serial}, limits);
}

std::expected<void, BudgetError> LeaseLedger::add_used(MemoryTier tier, std::uint64_t bytes, const MemoryKind& role,
                                                       bool check_limit) {
  const std::size_t t = idx(tier);
  // The gate serialises reservations; releases run without it, hence the retry.
  std::lock_guard gate(claim_gates_[t]);
  for (;;) {
    // used is reloaded on each pass because a release, which does not take the gate, may have
    // lowered it.
    std::uint64_t used = used_[t].load(std::memory_order_acquire);
    // The overflow test comes first and applies to charge as well, so counter overflow is charge's
    // only failure.
    if (bytes > kMax - used) {
      return std::unexpected(BudgetError{BudgetError::InvalidRequest{
          std::string(tier_text(tier)), bytes, "the request overflows the tier's byte counter"}});
    }
    if (check_limit) {
      const std::uint64_t growth = mapped_growth_reserved_[t].load(std::memory_order_acquire);
      // Pending mapped growth counts as spoken for. Example: limit 1000, used 600, growth 300,
      // request 200 gives demand 1100, which is refused with available = 1000 - 900 = 100.
      const std::uint64_t demand = saturating_add(saturating_add(used, bytes), growth);
      if (limits_[t] < demand) {
        return std::unexpected(BudgetError{BudgetError::TierExhausted{
            std::string(tier_text(tier)), bytes, used, limits_[t],
            saturating_sub(limits_[t], saturating_add(used, growth)), role}});
      }
    }
    // A weak compare-exchange can fail spuriously or because used changed. The loop then rechecks
    // overflow and the limit against the new value.
    if (used_[t].compare_exchange_weak(used, used + bytes, std::memory_order_acq_rel)) return {};
  }
}

std::expected<Lease, BudgetError> LeaseLedger::reserve(MemoryTier tier, std::uint64_t bytes, MemoryKind role,
                                                       std::uint64_t owner) {
  VANTRO_TRY(add_used(tier, bytes, role, true));
  // shared_from_this requires the ledger to be owned by a shared_ptr, as create and for_device
  // arrange. The lease keeps the ledger alive.
  return Lease(shared_from_this(), bytes, owner, role, tier);
}

std::expected<Lease, BudgetError> LeaseLedger::charge(MemoryTier tier, std::uint64_t bytes, MemoryKind role,
                                                      std::uint64_t owner) {
  // Without the limit check this can push used past the limit. overcommit then reports the excess.
  VANTRO_TRY(add_used(tier, bytes, role, false));
  return Lease(shared_from_this(), bytes, owner, role, tier);
}

std::expected<void, BudgetError> LeaseLedger::reserve(MemoryTier tier, std::uint64_t bytes, MemoryKind role) {
  return add_used(tier, bytes, role, true);
}

// Runs without the claim gate. The subtraction saturates, so releasing more than is used leaves 0
// instead of wrapping. A failed compare-exchange refreshes cur before the retry.
void LeaseLedger::release(MemoryTier tier, std::uint64_t bytes) {
  auto& used = used_[idx(tier)];
  std::uint64_t cur = used.load(std::memory_order_acquire);
  while (!used.compare_exchange_weak(cur, saturating_sub(cur, bytes), std::memory_order_acq_rel)) {
  }
}

std::uint64_t LeaseLedger::available(MemoryTier tier) const {
  const std::size_t t = idx(tier);
  // Pending growth reduces availability as well. Example: limit 1000, used 600, growth 300 gives
  // 100.
  return saturating_sub(limits_[t], saturating_add(used_[t].load(), mapped_growth_reserved_[t].load()));
}
std::uint64_t LeaseLedger::overcommit(MemoryTier tier) const {
  const std::size_t t = idx(tier);
  // Non-zero only once charge has pushed used above the limit.
  return saturating_sub(used_[t].load(), limits_[t]);
}
std::uint64_t LeaseLedger::used(MemoryTier tier) const { return used_[idx(tier)].load(); }
std::uint64_t LeaseLedger::limit(MemoryTier tier) const { return limits_[idx(tier)]; }
std::uint64_t LeaseLedger::mapped_growth_reserved(MemoryTier tier) const {
  return mapped_growth_reserved_[idx(tier)].load();
}
std::uint64_t LeaseLedger::mapped_allowance_reserved(MemoryTier tier) const {
  return mapped_allowance_reserved_[idx(tier)].load();
}

std::expected<void, BudgetError> LeaseLedger::add_mapped_allowance(MemoryTier tier, std::uint64_t bytes,
                                                                   const MemoryKind& role) {
  const std::size_t t = idx(tier);
  std::lock_guard gate(claim_gates_[t]);
  auto& reserved = mapped_allowance_reserved_[t];
  for (;;) {
    std::uint64_t cur = reserved.load(std::memory_order_acquire);
    if (bytes > kMax - cur) {
      return std::unexpected(BudgetError{BudgetError::InvalidRequest{
          std::string(tier_text(tier)), bytes, "the mapped-allowance reservation overflows its byte counter"}});
    }
    // The allowance is checked against the limit alone, not against used or growth. The earlier
    // overflow test keeps cur + bytes from wrapping.
    if (limits_[t] < cur + bytes) {
      return std::unexpected(BudgetError{BudgetError::TierExhausted{
          std::string(tier_text(tier)), bytes, cur, limits_[t], saturating_sub(limits_[t], cur), role}});
    }
    if (reserved.compare_exchange_weak(cur, cur + bytes, std::memory_order_acq_rel)) return {};
  }
}

std::uint64_t LeaseLedger::take_mapped_allowance(MemoryTier tier, std::uint64_t bytes) {
  const std::size_t t = idx(tier);
  std::lock_guard gate(claim_gates_[t]);
  auto& reserved = mapped_allowance_reserved_[t];
  for (;;) {
    std::uint64_t cur = reserved.load(std::memory_order_acquire);
    // Takes as much as fits. Example: limit 1000, reserved 900, request 300 gives taken = 100.
    const std::uint64_t taken = std::min(bytes, saturating_sub(limits_[t], cur));
    // Returns 0 when the allowance is already at or above the limit, or when 0 bytes are asked
    // for.
    if (taken == 0) return 0;
    if (reserved.compare_exchange_weak(cur, cur + taken, std::memory_order_acq_rel)) return taken;
  }
}

void LeaseLedger::release_mapped_allowance(MemoryTier tier, std::uint64_t bytes) {
  auto& reserved = mapped_allowance_reserved_[idx(tier)];
  std::uint64_t cur = reserved.load(std::memory_order_acquire);
  while (!reserved.compare_exchange_weak(cur, saturating_sub(cur, bytes), std::memory_order_acq_rel)) {
  }
}

std::expected<void, BudgetError> LeaseLedger::add_mapped_growth(MemoryTier tier, std::uint64_t bytes) {
  const std::size_t t = idx(tier);
  std::lock_guard gate(claim_gates_[t]);
  auto& growth = mapped_growth_reserved_[t];
  // cur is loaded once, and each failed compare-exchange refreshes it. Growth has no limit check
  // here, only the overflow test.
  std::uint64_t cur = growth.load(std::memory_order_acquire);
  for (;;) {
    if (bytes > kMax - cur) {
      return std::unexpected(BudgetError{BudgetError::InvalidRequest{
          std::string(tier_text(tier)), bytes, "mapped-growth reservation overflows its byte counter"}});
    }
    if (growth.compare_exchange_weak(cur, cur + bytes, std::memory_order_acq_rel)) return {};
  }
}

void LeaseLedger::release_mapped_growth(MemoryTier tier, std::uint64_t bytes) {
  const std::size_t t = idx(tier);
  // Unlike release and release_mapped_allowance, this release takes the claim gate, so it cannot
  // interleave with add_used reading the growth counter.
  std::lock_guard gate(claim_gates_[t]);
  auto& growth = mapped_growth_reserved_[t];
  std::uint64_t cur = growth.load(std::memory_order_acquire);
  while (!growth.compare_exchange_weak(cur, saturating_sub(cur, bytes), std::memory_order_acq_rel)) {
  }
}

std::string LeaseLedger::debug() const {
  // Each counter is loaded separately, so under concurrent updates the printed values need not
  // form one consistent snapshot.
  return fmt::format(
      "LeaseLedger {{ authority_id: MemoryAuthorityId {{ device: DeviceKey {{ tier: {}, index: {} }}, serial: {} }}, "
      "limits: {}, used: {}, mapped_allowance_reserved: {}, mapped_growth_reserved: {} }}",
      tier_debug(id_.device.tier), id_.device.index, id_.serial,
      fmt::format("[{}, {}, {}]", limits_[0], limits_[1], limits_[2]),
      fmt::format("[{}, {}, {}]", used_[0].load(), used_[1].load(), used_[2].load()),
      fmt::format("[{}, {}, {}]", mapped_allowance_reserved_[0].load(), mapped_allowance_reserved_[1].load(),
                  mapped_allowance_reserved_[2].load()),
      fmt::format("[{}, {}, {}]", mapped_growth_reserved_[0].load(), mapped_growth_reserved_[1].load(),
                  mapped_growth_reserved_[2].load()));
}

}  // namespace vantro::memory
