// A memory authority over one lease ledger (every tier on it), for leased page tables in tests.
#pragma once

#include <memory>

#include "vantro/memory_ledger/authority.hpp"

namespace vantro::kv::testing {

class LedgerAuthority : public memory::LedgerPairAuthority {
 public:
  explicit LedgerAuthority(std::uint64_t limit) : LedgerAuthority(memory::LeaseLedger::create({limit, limit, limit})) {}

 private:
  explicit LedgerAuthority(std::shared_ptr<memory::LeaseLedger> ledger)
      : LedgerAuthority(memory::MappedGrowthAuthority::create(std::move(ledger))) {}
  explicit LedgerAuthority(std::shared_ptr<memory::MappedGrowthAuthority> side)
      : memory::LedgerPairAuthority(side, side) {}
};

}  // namespace vantro::kv::testing
