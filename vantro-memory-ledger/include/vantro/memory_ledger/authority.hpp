// The memory authority an engine hands to what leases memory: a device side and a host side, each a
// lease ledger with its mapped-growth authority. Device-tier requests go to the device side, host
// and disk requests to the host side; the mapped-growth operations always use the device side.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "vantro/memory_ledger/ledger.hpp"
#include "vantro/memory_ledger/mapped_growth.hpp"

namespace vantro::memory {

class MemoryAuthority {
 public:
  virtual ~MemoryAuthority() = default;
  // The device side's identity.
  virtual MemoryAuthorityId authority_id() const = 0;
  virtual std::expected<Lease, BudgetError> lease(MemoryTier tier, std::uint64_t bytes, MemoryKind role,
                                                  std::uint64_t owner) = 0;
  virtual std::expected<std::shared_ptr<MappedAllowanceHolder>, BudgetError> reserve_mapped_allowance(
      MemoryTier tier, std::uint64_t bytes, MemoryKind role, std::uint64_t owner) = 0;
  virtual std::expected<ReclaimableRegistration, BudgetError> register_reclaimable(
      std::shared_ptr<ReclaimableHolder> holder) = 0;
  virtual std::expected<GrowthGrant, BudgetError> reserve_growth(
      const std::shared_ptr<MappedAllowanceHolder>& requester, std::uint64_t bytes) = 0;
  virtual MappedGrowthMetrics growth_metrics() const = 0;
  virtual std::expected<Lease, BudgetError> charge(MemoryTier tier, std::uint64_t bytes, MemoryKind role,
                                                   std::uint64_t owner) = 0;
  virtual std::uint64_t available(MemoryTier tier) const = 0;
  virtual std::uint64_t overcommit(MemoryTier tier) const = 0;
  virtual std::uint64_t used(MemoryTier tier) const = 0;
};

// A device side and a host side, each a ledger with its growth authority.
class LedgerPairAuthority : public MemoryAuthority {
 public:
  LedgerPairAuthority(std::shared_ptr<MappedGrowthAuthority> device, std::shared_ptr<MappedGrowthAuthority> host)
      : device_(std::move(device)), host_(std::move(host)) {}

  MemoryAuthorityId authority_id() const override { return device_->ledger()->authority_id(); }
  std::expected<Lease, BudgetError> lease(MemoryTier tier, std::uint64_t bytes, MemoryKind role,
                                          std::uint64_t owner) override {
    return ledger(tier).reserve(tier, bytes, role, owner);
  }
  std::expected<std::shared_ptr<MappedAllowanceHolder>, BudgetError> reserve_mapped_allowance(
      MemoryTier tier, std::uint64_t bytes, MemoryKind role, std::uint64_t owner) override {
    return side(tier).reserve_mapped_allowance(tier, bytes, role, owner);
  }
  std::expected<ReclaimableRegistration, BudgetError> register_reclaimable(
      std::shared_ptr<ReclaimableHolder> holder) override {
    return device_->register_reclaimable(std::move(holder));
  }
  std::expected<GrowthGrant, BudgetError> reserve_growth(const std::shared_ptr<MappedAllowanceHolder>& requester,
                                                         std::uint64_t bytes) override {
    return device_->reserve_growth(requester, bytes);
  }
  MappedGrowthMetrics growth_metrics() const override { return device_->metrics(); }
  std::expected<Lease, BudgetError> charge(MemoryTier tier, std::uint64_t bytes, MemoryKind role,
                                           std::uint64_t owner) override {
    return ledger(tier).charge(tier, bytes, role, owner);
  }
  std::uint64_t available(MemoryTier tier) const override { return ledger(tier).available(tier); }
  std::uint64_t overcommit(MemoryTier tier) const override { return ledger(tier).overcommit(tier); }
  std::uint64_t used(MemoryTier tier) const override { return ledger(tier).used(tier); }

  // The side that serves `tier`.
  MappedGrowthAuthority& side(MemoryTier tier) const { return tier == MemoryTier::Device ? *device_ : *host_; }
  LeaseLedger& ledger(MemoryTier tier) const { return *side(tier).ledger(); }

 private:
  std::shared_ptr<MappedGrowthAuthority> device_;
  std::shared_ptr<MappedGrowthAuthority> host_;
};

}  // namespace vantro::memory
