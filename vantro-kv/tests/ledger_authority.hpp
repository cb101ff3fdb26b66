// A memory authority over one lease ledger (every tier on it), for leased page tables in tests.
#pragma once

#include <memory>

#include "vantro/memory_ledger/ledger.hpp"

namespace vantro::kv::testing {

// Routes every lease, charge and usage query to one shared lease ledger whatever the tier, so test
// page tables lease their pools from a single budget.
class LedgerAuthority : public memory::MemoryAuthority {
 public:
  // The ledger gets the same limit for each of its three budget entries.
  explicit LedgerAuthority(std::uint64_t limit) : ledger_(memory::LeaseLedger::create({limit, limit, limit})) {}
  memory::MemoryAuthorityId authority_id() const override { return ledger_->authority_id(); }
  // A lease becomes a reservation on the ledger, while charge goes to the ledger's own charge.
  std::expected<memory::Lease, memory::BudgetError> lease(memory::MemoryTier t, std::uint64_t b, memory::MemoryKind r,
                                                          std::uint64_t o) override {
    return ledger_->reserve(t, b, r, o);
  }
  std::expected<memory::Lease, memory::BudgetError> charge(memory::MemoryTier t, std::uint64_t b,
                                                           memory::MemoryKind r, std::uint64_t o) override {
    return ledger_->charge(t, b, r, o);
  }
  std::uint64_t available(memory::MemoryTier t) const override { return ledger_->available(t); }
  std::uint64_t overcommit(memory::MemoryTier t) const override { return ledger_->overcommit(t); }
  std::uint64_t used(memory::MemoryTier t) const override { return ledger_->used(t); }

 private:
  std::shared_ptr<memory::LeaseLedger> ledger_;
};

}  // namespace vantro::kv::testing
