// The resource governor in the role of the KV cache's memory authority: every operation goes to
// the device ledger (the device tier, and operations that take no tier) or to the host ledger
// (the host and disk tiers). The ledgers lock per tier themselves; nothing is added here.
#pragma once

#include <memory>

#include "engine/governor/governor.hpp"
#include "vantro/memory_ledger/ledger.hpp"

namespace vantro::engine::governor {

class GovernorLedgerAuthority final : public memory::MemoryAuthority {
 public:
  GovernorLedgerAuthority(std::shared_ptr<memory::LeaseLedger> device, std::shared_ptr<memory::LeaseLedger> host)
      : device_(std::move(device)), host_(std::move(host)) {}
  explicit GovernorLedgerAuthority(const EngineMemory& memory)
      : GovernorLedgerAuthority(memory.device.ledger, memory.host.ledger) {}

  memory::MemoryAuthorityId authority_id() const override { return device_->authority_id(); }
  std::expected<memory::Lease, memory::BudgetError> lease(memory::MemoryTier tier, std::uint64_t bytes,
                                                          memory::MemoryKind role, std::uint64_t owner) override {
    return ledger(tier).reserve(tier, bytes, role, owner);
  }
  std::expected<memory::Lease, memory::BudgetError> charge(memory::MemoryTier tier, std::uint64_t bytes,
                                                           memory::MemoryKind role, std::uint64_t owner) override {
    return ledger(tier).charge(tier, bytes, role, owner);
  }
  std::uint64_t available(memory::MemoryTier tier) const override { return ledger(tier).available(tier); }
  std::uint64_t overcommit(memory::MemoryTier tier) const override { return ledger(tier).overcommit(tier); }
  std::uint64_t used(memory::MemoryTier tier) const override { return ledger(tier).used(tier); }

  // The ledger that serves `tier`.
  memory::LeaseLedger& ledger(memory::MemoryTier tier) const {
    return tier == memory::MemoryTier::Device ? *device_ : *host_;
  }

 private:
  std::shared_ptr<memory::LeaseLedger> device_;
  std::shared_ptr<memory::LeaseLedger> host_;
};

}  // namespace vantro::engine::governor
