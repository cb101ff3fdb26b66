// The resource governor in the role of the KV cache's memory authority: every operation goes to
// the device side (the device tier, and the operations that take no tier, mapped growth included)
// or to the host side (the host and disk tiers). The ledgers lock per tier themselves; nothing is
// added here.
#pragma once

#include <memory>

#include "engine/governor/governor.hpp"
#include "vantro/memory_ledger/authority.hpp"

namespace vantro::engine::governor {

class GovernorLedgerAuthority final : public memory::LedgerPairAuthority {
 public:
  GovernorLedgerAuthority(std::shared_ptr<memory::MappedGrowthAuthority> device,
                          std::shared_ptr<memory::MappedGrowthAuthority> host)
      : memory::LedgerPairAuthority(std::move(device), std::move(host)) {}
  GovernorLedgerAuthority(const std::shared_ptr<memory::LeaseLedger>& device,
                          const std::shared_ptr<memory::LeaseLedger>& host)
      : GovernorLedgerAuthority(memory::MappedGrowthAuthority::create(device),
                                memory::MappedGrowthAuthority::create(host)) {}
  explicit GovernorLedgerAuthority(const EngineMemory& memory)
      : GovernorLedgerAuthority(memory.device.growth, memory.host.growth) {}
};

}  // namespace vantro::engine::governor
