// Mapped allowances and the growth authority of one ledger: growth comes from the requester's own
// headroom, then the ledger's unpromised allowance, then other holders' allowance; a grant is
// undone as one unit when dropped. Requests are served one at a time, in arrival order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vantro/memory_ledger/ledger.hpp"

namespace vantro::memory {

class MappedAllowanceHolder {
 public:
  MappedAllowanceHolder(std::shared_ptr<LeaseLedger> ledger, std::uint64_t limit, std::uint64_t owner,
                        MemoryKind role, MemoryTier tier);
  ~MappedAllowanceHolder();  // the whole limit returns to the ledger
  MappedAllowanceHolder(const MappedAllowanceHolder&) = delete;
  MappedAllowanceHolder& operator=(const MappedAllowanceHolder&) = delete;

  std::uint64_t limit() const;
  std::uint64_t mapped() const;
  std::uint64_t reserved() const;
  void set_mapped(std::uint64_t bytes);
  std::uint64_t owner() const { return owner_; }
  MemoryAuthorityId authority_id() const { return authority_id_; }
  MemoryKind role() const { return role_; }
  MemoryTier tier() const { return tier_; }

  std::expected<void, BudgetError> reserve(std::uint64_t n);
  void release_reservation(std::uint64_t n);
  std::expected<void, BudgetError> raise_limit(std::uint64_t n);
  std::expected<void, BudgetError> lower_limit(std::uint64_t n);
  // Bytes of limit not mapped or reserved.
  std::uint64_t headroom() const;

 private:
  std::shared_ptr<LeaseLedger> ledger_;
  mutable std::mutex mutex_;
  std::uint64_t limit_;
  std::uint64_t mapped_ = 0;
  std::uint64_t reserved_ = 0;
  std::uint64_t owner_;
  MemoryAuthorityId authority_id_;
  MemoryKind role_;
  MemoryTier tier_;
};

// Supplied by the owner of a mapping that can give allowance back.
class ReclaimableHolder {
 public:
  virtual ~ReclaimableHolder() = default;
  virtual std::shared_ptr<MappedAllowanceHolder> allowance_holder() const = 0;
  virtual std::uint32_t reclaim_priority() const = 0;
  virtual std::uint64_t current_mapped_bytes() const = 0;
  virtual std::expected<std::uint64_t, BudgetError> reclaim(std::uint64_t bytes) = 0;
};

struct MappedGrowthMetrics {
  std::uint64_t attempts = 0, bytes_transferred = 0, failures = 0, rollbacks = 0, live_holders = 0, mapped_bytes = 0,
                total_allowance_bytes = 0, weight_mapped = 0, kv_mapped = 0, workspace_mapped = 0, total_owned = 0;
};

class MappedGrowthAuthority;

// A live growth reservation; it holds the authority's claim gate until dropped, and dropping it
// undoes every change it made.
class GrowthGrant {
 public:
  GrowthGrant(GrowthGrant&& other) noexcept;
  GrowthGrant& operator=(GrowthGrant&&) = delete;
  GrowthGrant(const GrowthGrant&) = delete;
  ~GrowthGrant();

  std::uint64_t bytes() const { return growth_; }
  std::uint64_t from_ledger_allowance() const { return from_ledger_; }
  std::uint64_t transferred() const { return transferred_; }
  const std::vector<std::pair<std::shared_ptr<MappedAllowanceHolder>, std::uint64_t>>& transfers() const {
    return transfers_;
  }

 private:
  friend class MappedGrowthAuthority;
  GrowthGrant(std::shared_ptr<MappedGrowthAuthority> authority, std::shared_ptr<MappedAllowanceHolder> requester,
              std::uint64_t growth)
      : authority_(std::move(authority)), requester_(std::move(requester)), growth_(growth) {}
  void undo();

  std::shared_ptr<MappedGrowthAuthority> authority_;
  std::shared_ptr<MappedAllowanceHolder> requester_;
  std::uint64_t growth_ = 0;          // ledger growth reservation and bytes reserved in the requester
  std::uint64_t from_ledger_ = 0;
  std::uint64_t transferred_ = 0;
  std::vector<std::pair<std::shared_ptr<MappedAllowanceHolder>, std::uint64_t>> transfers_;
  bool active_ = false;
};

struct ReclaimableRegistration {
  std::shared_ptr<MappedGrowthAuthority> authority;
  std::uint64_t number = 0;
};

class MappedGrowthAuthority : public std::enable_shared_from_this<MappedGrowthAuthority> {
 public:
  static std::shared_ptr<MappedGrowthAuthority> create(std::shared_ptr<LeaseLedger> ledger);
  explicit MappedGrowthAuthority(std::shared_ptr<LeaseLedger> ledger) : ledger_(std::move(ledger)) {}

  std::expected<std::shared_ptr<MappedAllowanceHolder>, BudgetError> reserve_mapped_allowance(
      MemoryTier tier, std::uint64_t bytes, MemoryKind role, std::uint64_t owner);
  std::expected<ReclaimableRegistration, BudgetError> register_reclaimable(std::shared_ptr<ReclaimableHolder> holder);
  std::expected<GrowthGrant, BudgetError> reserve_growth(const std::shared_ptr<MappedAllowanceHolder>& requester,
                                                         std::uint64_t bytes);
  MappedGrowthMetrics metrics() const;
  std::string debug() const;
  const std::shared_ptr<LeaseLedger>& ledger() const { return ledger_; }

 private:
  friend class GrowthGrant;
  void enter_gate();
  void leave_gate();

  std::shared_ptr<LeaseLedger> ledger_;
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  std::deque<std::uint64_t> gate_queue_;
  bool gate_busy_ = false;
  std::atomic<std::uint64_t> next_ticket_{0};

  mutable std::mutex registry_mutex_;
  std::uint64_t next_registration_ = 0;
  std::map<std::uint64_t, std::weak_ptr<ReclaimableHolder>> registry_;
  mutable std::mutex holders_mutex_;
  mutable std::vector<std::weak_ptr<MappedAllowanceHolder>> holders_;

  std::atomic<std::uint64_t> attempts_{0}, bytes_transferred_{0}, failures_{0}, rollbacks_{0};
};

}  // namespace vantro::memory
