/*
 * Arbitrates growth of memory-mapped device allocations against a shared LeaseLedger. Each
 * MappedAllowanceHolder tracks one client's allowance limit, mapped bytes and pending reservations
 * under its own mutex, and returns its limit to the ledger when destroyed.
 * MappedGrowthAuthority::reserve_growth serves one request at a time through a FIFO gate. It books
 * the growth on the ledger, then covers it from the requester's own headroom, then from unpromised
 * ledger allowance, then by moving limit away from registered reclaimable holders in ascending
 * priority, asking them to unmap any excess. The returned GrowthGrant keeps the gate closed; when
 * it is dropped, or on a later failure, it undoes every recorded step and reopens the gate.
 */
#include "vantro/memory_ledger/mapped_growth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vantro/base/saturating.hpp"
#include "vantro/base/try.hpp"

namespace vantro::memory {
namespace {

using base::saturating_add;
using base::saturating_sub;

// Bound for the overflow checks in reserve and raise_limit, which compare n against kMax minus the
// current counter instead of adding first and testing for wrap.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

BudgetError invalid(std::string tier, std::uint64_t n, std::string reason) {
  return BudgetError{BudgetError::InvalidRequest{std::move(tier), n, std::move(reason)}};
}

}  // namespace

// ---- Holder ---------------------------------------------------------------------------------------

MappedAllowanceHolder::MappedAllowanceHolder(std::shared_ptr<LeaseLedger> ledger, std::uint64_t limit,
                                             std::uint64_t owner, MemoryKind role, MemoryTier tier)
    : ledger_(std::move(ledger)),
      limit_(limit),
      owner_(owner),
      authority_id_(ledger_->authority_id()),
      role_(role),
      tier_(tier) {}

// Returns the current limit_, not the starting one, so limit raised later also goes back to the
// ledger; the holder-drop test shows the ledger saturating at zero when that is more than it
// recorded.
MappedAllowanceHolder::~MappedAllowanceHolder() { ledger_->release_mapped_allowance(tier_, limit_); }

std::uint64_t MappedAllowanceHolder::limit() const {
  std::lock_guard l(mutex_);
  return limit_;
}
std::uint64_t MappedAllowanceHolder::mapped() const {
  std::lock_guard l(mutex_);
  return mapped_;
}
std::uint64_t MappedAllowanceHolder::reserved() const {
  std::lock_guard l(mutex_);
  return reserved_;
}
// Overwrites the mapped count with no check against limit_; if mapped_ ends above the limit,
// headroom reports zero.
void MappedAllowanceHolder::set_mapped(std::uint64_t bytes) {
  std::lock_guard l(mutex_);
  mapped_ = bytes;
}
// Free bytes are limit − (mapped + reserved), floored at zero. For example, limit 100, mapped 30
// and reserved 60 give 10, while mapped 80 and reserved 60 give 0 rather than wrapping.
std::uint64_t MappedAllowanceHolder::headroom() const {
  std::lock_guard l(mutex_);
  return saturating_sub(limit_, saturating_add(mapped_, reserved_));
}

std::expected<void, BudgetError> MappedAllowanceHolder::reserve(std::uint64_t n) {
  std::lock_guard l(mutex_);
  // A reservation that would wrap the 64-bit counter is refused as InvalidRequest, before any
  // capacity comparison.
  if (n > kMax - reserved_)
    return std::unexpected(invalid(std::string(tier_text(tier_)), n, "mapped growth reservation overflows its byte counter"));
  const std::uint64_t used = saturating_add(mapped_, reserved_);
  // Refuses when used + n passes the limit, reporting n, used, limit and what is left. For
  // example, limit 100, mapped 40, reserved 50 and n 20 leaves 10 available and fails.
  if (limit_ < saturating_add(used, n)) {
    return std::unexpected(BudgetError{
        BudgetError::TierExhausted{std::string(tier_text(tier_)), n, used, limit_, saturating_sub(limit_, used),
                                   role_}});
  }
  reserved_ += n;
  return {};
}

// Saturating, so releasing more than is reserved leaves zero; GrowthGrant::undo releases the whole
// growth even when a failure came before all of it was reserved.
void MappedAllowanceHolder::release_reservation(std::uint64_t n) {
  std::lock_guard l(mutex_);
  reserved_ = saturating_sub(reserved_, n);
}

// Only the local limit moves; the ledger's allowance total is untouched, so callers moving bytes
// between holders or from the ledger keep the ledger in step themselves.
std::expected<void, BudgetError> MappedAllowanceHolder::raise_limit(std::uint64_t n) {
  std::lock_guard l(mutex_);
  if (n > kMax - limit_)
    return std::unexpected(invalid(std::string(tier_text(tier_)), n, "mapped allowance transfer overflows the requester limit"));
  limit_ += n;
  return {};
}

// Refuses rather than saturating, so a refused transfer leaves the victim's limit unchanged.
std::expected<void, BudgetError> MappedAllowanceHolder::lower_limit(std::uint64_t n) {
  std::lock_guard l(mutex_);
  if (limit_ < n)
    return std::unexpected(invalid(std::string(tier_text(tier_)), n, "mapped allowance transfer exceeds the victim limit"));
  limit_ -= n;
  return {};
}

// ---- Grant ----------------------------------------------------------------------------------------

GrowthGrant::GrowthGrant(GrowthGrant&& o) noexcept
    : authority_(std::move(o.authority_)),
      requester_(std::move(o.requester_)),
      growth_(o.growth_),
      from_ledger_(o.from_ledger_),
      transferred_(o.transferred_),
      transfers_(std::move(o.transfers_)),
      active_(o.active_) {
  // With active_ cleared on the source, only the moved-to grant runs undo, so the rollback and the
  // gate release happen once.
  o.active_ = false;
}

// Dropping an active grant rolls it back, successful or not; the growth is a tentative hold that
// lasts as long as the grant, and the gate stays closed until then.
GrowthGrant::~GrowthGrant() { undo(); }

// Reverses what the grant records. It releases the requester's reservation and drops the
// transferred limit, returns it to each victim, gives ledger-sourced limit back to the ledger,
// then drops the ledger's growth booking.
void GrowthGrant::undo() {
  if (!active_) return;
  requester_->release_reservation(growth_);
  if (transferred_ > 0) (void)requester_->lower_limit(transferred_);
  // Victims regain their limit newest first, the reverse of the order reserve_growth drained them.
  for (auto it = transfers_.rbegin(); it != transfers_.rend(); ++it) (void)it->first->raise_limit(it->second);
  auto& ledger = *authority_->ledger_;
  if (from_ledger_ > 0) {
    (void)requester_->lower_limit(from_ledger_);
    ledger.release_mapped_allowance(MemoryTier::Device, from_ledger_);
  }
  ledger.release_mapped_growth(MemoryTier::Device, growth_);
  // Both counters grow on every rollback, including a granted request being dropped; the first
  // mapped growth test counts two rollbacks after two granted and dropped requests.
  authority_->rollbacks_.fetch_add(1);
  authority_->failures_.fetch_add(1);
  active_ = false;
  // Leaving the gate last means the next queued request sees the ledger and holders already
  // restored.
  authority_->leave_gate();
}

// ---- Authority ------------------------------------------------------------------------------------

std::shared_ptr<MappedGrowthAuthority> MappedGrowthAuthority::create(std::shared_ptr<LeaseLedger> ledger) {
  // make_shared is needed because shared_from_this, used by reserve_growth and
  // register_reclaimable, requires the authority to be owned by a shared_ptr.
  return std::make_shared<MappedGrowthAuthority>(std::move(ledger));
}

void MappedGrowthAuthority::enter_gate() {
  // The ticket is taken before the lock, so service order is the order tickets enter gate_queue_;
  // a caller passes only when the gate is free and its ticket is at the front.
  const std::uint64_t ticket = next_ticket_.fetch_add(1);
  std::unique_lock lock(gate_mutex_);
  gate_queue_.push_back(ticket);
  gate_cv_.wait(lock, [&] { return !gate_busy_ && gate_queue_.front() == ticket; });
  // The winner removes itself and closes the gate, so the next ticket reaches the front but still
  // waits for gate_busy_ to clear.
  gate_queue_.pop_front();
  gate_busy_ = true;
}

void MappedGrowthAuthority::leave_gate() {
  {
    std::lock_guard lock(gate_mutex_);
    gate_busy_ = false;
  }
  // notify_all, since only the waiter whose ticket is now at the front may proceed; the others
  // recheck the predicate and sleep again.
  gate_cv_.notify_all();
}

std::expected<std::shared_ptr<MappedAllowanceHolder>, BudgetError> MappedGrowthAuthority::reserve_mapped_allowance(
    MemoryTier tier, std::uint64_t bytes, MemoryKind role, std::uint64_t owner) {
  // The ledger is charged first and its error returned as is; only then is a holder built whose
  // starting limit is the same byte count.
  VANTRO_TRY(ledger_->add_mapped_allowance(tier, bytes, role));
  auto holder = std::make_shared<MappedAllowanceHolder>(ledger_, bytes, owner, role, tier);
  std::lock_guard lock(holders_mutex_);
  // metrics() locks and prunes these entries, so the list itself does not keep holders alive.
  holders_.push_back(holder);
  return holder;
}

std::expected<ReclaimableRegistration, BudgetError> MappedGrowthAuthority::register_reclaimable(
    std::shared_ptr<ReclaimableHolder> holder) {
  auto allowance = holder->allowance_holder();
  // A holder from another authority is refused, reporting its limit as the request size.
  if (!(allowance->authority_id() == ledger_->authority_id())) {
    return std::unexpected(
        invalid("device", allowance->limit(), "reclaimable mapped holder belongs to a different memory authority"));
  }
  std::lock_guard lock(registry_mutex_);
  // Numbers come from a counter guarded by registry_mutex_, so each registration in this authority
  // gets its own.
  const std::uint64_t number = next_registration_++;
  registry_.emplace(number, holder);
  return ReclaimableRegistration{shared_from_this(), number};
}

std::expected<GrowthGrant, BudgetError> MappedGrowthAuthority::reserve_growth(
    const std::shared_ptr<MappedAllowanceHolder>& requester, std::uint64_t n) {
  attempts_.fetch_add(1);
  // The authority check comes before the gate, so a foreign requester counts an attempt and a
  // failure but never queues or rolls back.
  if (!(requester->authority_id() == ledger_->authority_id())) {
    failures_.fetch_add(1);
    return std::unexpected(invalid("device", n, "mapped growth requester belongs to a different memory authority"));
  }
  enter_gate();
  // If the ledger booking fails no grant exists yet, so the gate must be left here by hand.
  if (auto r = ledger_->add_mapped_growth(MemoryTier::Device, n); !r) {
    failures_.fetch_add(1);
    leave_gate();
    return std::unexpected(std::move(r.error()));
  }
  GrowthGrant grant(shared_from_this(), requester, n);
  grant.active_ = true;
  // From here on every failure goes through fail(), which runs undo on the partly built grant and
  // so also leaves the gate.
  auto fail = [&](BudgetError e) -> std::expected<GrowthGrant, BudgetError> {
    grant.undo();
    return std::unexpected(std::move(e));
  };

  const std::uint64_t own = requester->headroom();
  // At most n is reserved from own headroom; headroom 100 for a request of 60 reserves 60 and
  // returns without moving any limit.
  if (auto r = requester->reserve(std::min(own, n)); !r) return fail(std::move(r.error()));
  if (own >= n) return grant;

  std::uint64_t missing = n - own;
  // The requester's reservation already counts the whole request once the limit is raised.
  const std::uint64_t taken = ledger_->take_mapped_allowance(MemoryTier::Device, missing);
  // The ledger may give less than asked. Until from_ledger_ is set, undo would not return these
  // bytes, so each failure here returns them itself.
  if (taken > 0) {
    if (auto r = requester->raise_limit(taken); !r) {
      ledger_->release_mapped_allowance(MemoryTier::Device, taken);
      return fail(std::move(r.error()));
    }
    if (auto r = requester->reserve(taken); !r) {
      (void)requester->lower_limit(taken);
      ledger_->release_mapped_allowance(MemoryTier::Device, taken);
      return fail(std::move(r.error()));
    }
    grant.from_ledger_ = taken;
    missing -= taken;
  }

  if (missing > 0) {
    std::vector<std::pair<std::uint32_t, std::shared_ptr<ReclaimableHolder>>> victims;
    {
      // Victims are copied as strong references under the lock, which is released before any
      // victim is touched, so reclaim runs without registry_mutex_ held; expired registrations are
      // skipped.
      std::lock_guard lock(registry_mutex_);
      for (const auto& [number, weak] : registry_)
        if (auto v = weak.lock()) victims.emplace_back(v->reclaim_priority(), std::move(v));
    }
    // Lowest reclaim_priority is drained first; stable_sort keeps equal priorities in the order
    // the registry yielded them.
    std::stable_sort(victims.begin(), victims.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [priority, victim] : victims) {
      if (missing == 0) break;
      auto y = victim->allowance_holder();
      if (!(y->authority_id() == requester->authority_id()) || y->limit() == 0) continue;
      // Takes only what is still missing: a victim limit of 850 with 50 missing moves 50 and
      // leaves 800.
      const std::uint64_t x = std::min(y->limit(), missing);
      // Each failure unwinds the earlier steps for this victim by hand, because the transfer
      // enters the grant only after it fully succeeds.
      if (auto r = y->lower_limit(x); !r) return fail(std::move(r.error()));
      if (auto r = requester->raise_limit(x); !r) {
        (void)y->raise_limit(x);
        return fail(std::move(r.error()));
      }
      if (auto r = requester->reserve(x); !r) {
        (void)requester->lower_limit(x);
        (void)y->raise_limit(x);
        return fail(std::move(r.error()));
      }
      const std::uint64_t current = victim->current_mapped_bytes();
      const std::uint64_t new_limit = y->limit();
      // If the victim maps more than its lowered limit, it must unmap the excess. A limit cut from
      // 200 to 150 with 200 mapped asks for 50, and a short or failed reclaim unwinds this victim
      // and fails the request.
      if (current > new_limit) {
        const std::uint64_t excess = current - new_limit;
        auto reclaimed = victim->reclaim(excess);
        if (!reclaimed || *reclaimed < excess) {
          requester->release_reservation(x);
          (void)requester->lower_limit(x);
          (void)y->raise_limit(x);
          if (!reclaimed) return fail(std::move(reclaimed.error()));
          return fail(BudgetError{BudgetError::CapacityUnavailable{
              "device", excess, *reclaimed, requester->role(),
              "mapped holder could not reach its tentative reclaim target", nullptr}});
        }
      }
      // Recorded only now, so undo gives this victim's limit back.
      grant.transfers_.emplace_back(y, x);
      grant.transferred_ += x;
      missing -= x;
    }
  }
  if (missing > 0) {
    // Reports n as both request and limit, and n − missing as used and available; finding 300 of
    // 1000 reports 300 available.
    return fail(BudgetError{BudgetError::TierExhausted{"device", n, n - missing, n, n - missing, requester->role()}});
  }
  return grant;
}

MappedGrowthMetrics MappedGrowthAuthority::metrics() const {
  // Built from atomics and two separately locked scans, so the figures need not describe one
  // instant.
  MappedGrowthMetrics m;
  m.attempts = attempts_.load();
  m.bytes_transferred = bytes_transferred_.load();
  m.failures = failures_.load();
  m.rollbacks = rollbacks_.load();
  {
    std::lock_guard lock(registry_mutex_);
    for (const auto& [number, weak] : registry_) m.live_holders += !weak.expired();
  }
  {
    std::lock_guard lock(holders_mutex_);
    // Expired holders are pruned even in this const method, so only live holders are summed.
    std::erase_if(holders_, [](const auto& w) { return w.expired(); });
    for (const auto& weak : holders_) {
      auto h = weak.lock();
      if (!h) continue;
      const std::uint64_t mapped = h->mapped(), limit = h->limit();
      m.mapped_bytes = saturating_add(m.mapped_bytes, mapped);
      m.total_allowance_bytes = saturating_add(m.total_allowance_bytes, limit);
      switch (h->role().tag) {
        case MemoryKind::Tag::Weights: m.weight_mapped = saturating_add(m.weight_mapped, mapped); break;
        case MemoryKind::Tag::KvCache: m.kv_mapped = saturating_add(m.kv_mapped, mapped); break;
        case MemoryKind::Tag::Workspace: m.workspace_mapped = saturating_add(m.workspace_mapped, mapped); break;
        // Activation holders still count in the totals but have no per-role figure.
        case MemoryKind::Tag::Activation: break;
      }
    }
  }
  m.total_owned = ledger_->used(MemoryTier::Device);
  return m;
}

std::string MappedGrowthAuthority::debug() const {
  const auto id = ledger_->authority_id();
  // Uses metrics() so the text matches it; doubled braces are literal braces in fmt.
  const auto m = metrics();
  return fmt::format(
      "MappedGrowthAuthority {{ authority: MemoryAuthorityId {{ device: DeviceKey {{ tier: {}, index: {} }}, serial: {} "
      "}}, metrics: MappedGrowthMetrics {{ attempts: {}, bytes_transferred: {}, failures: {}, rollbacks: {}, "
      "live_holders: {}, mapped_bytes: {}, total_allowance_bytes: {}, weight_mapped: {}, kv_mapped: {}, "
      "workspace_mapped: {}, total_owned: {} }} }}",
      tier_debug(id.device.tier), id.device.index, id.serial, m.attempts, m.bytes_transferred, m.failures,
      m.rollbacks, m.live_holders, m.mapped_bytes, m.total_allowance_bytes, m.weight_mapped, m.kv_mapped,
      m.workspace_mapped, m.total_owned);
}

}  // namespace vantro::memory
