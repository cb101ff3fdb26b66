// The governor's ledger authority: leases forwarded to the device or host ledger by tier, and
// mapped memory counted on the device side.
#include <gtest/gtest.h>

#include "engine/governor/ledger_authority.hpp"

namespace vantro::engine {
namespace {

using memory::MemoryKind;
using memory::MemoryTier;

TEST(GovernorLedgerAuthority, ForwardsByTier) {
  // The device ledger has a first limit of 1000. The host ledger allows 500 on the host tier and
  // 300 on disk.
  auto device = memory::LeaseLedger::create({1000, 0, 0});
  auto host = memory::LeaseLedger::create({0, 500, 300});
  governor::GovernorLedgerAuthority authority(device, host);
  // The authority reports the device ledger's identity, not the host's.
  EXPECT_EQ(authority.authority_id(), device->authority_id());
  EXPECT_NE(authority.authority_id(), host->authority_id());

  struct Case {
    MemoryTier tier;
    std::uint64_t bytes;
    memory::LeaseLedger* served_by;
    std::uint64_t available_after;
  };
  // Disk is served by the host ledger. Its 300 less 100 leaves 200, just as host 500 less 200
  // leaves 300 and device 1000 less 400 leaves 600.
  const std::vector<Case> cases = {
      {MemoryTier::Device, 400, device.get(), 600},
      {MemoryTier::Host, 200, host.get(), 300},
      {MemoryTier::Disk, 100, host.get(), 200},
  };
  std::vector<memory::Lease> leases;
  for (const auto& c : cases) {
    auto lease = authority.lease(c.tier, c.bytes, MemoryKind::kv_cache(), 1);
    ASSERT_TRUE(lease) << static_cast<int>(c.tier);
    EXPECT_EQ(c.served_by->used(c.tier), c.bytes);
    EXPECT_EQ(authority.used(c.tier), c.bytes);
    EXPECT_EQ(authority.available(c.tier), c.available_after);
    EXPECT_EQ(&authority.ledger(c.tier), c.served_by);
    // The leases are kept alive so the used figures stay until the vector is cleared.
    leases.push_back(std::move(*lease));
  }
  // The other ledger saw nothing of these tiers.
  EXPECT_EQ(host->used(MemoryTier::Device), 0u);
  EXPECT_EQ(device->used(MemoryTier::Host), 0u);
  EXPECT_EQ(device->used(MemoryTier::Disk), 0u);

  // Reserving beyond the limit fails in the chosen ledger; charging ignores the limit.
  EXPECT_FALSE(authority.lease(MemoryTier::Device, 700, MemoryKind::weights(), 2));
  // 700 exceeds the 600 left on the device, so the lease above failed. A charge takes it anyway:
  // 400 + 700 = 1100 used, 100 over the 1000 limit.
  auto charged = authority.charge(MemoryTier::Device, 700, MemoryKind::weights(), 2);
  ASSERT_TRUE(charged);
  EXPECT_EQ(authority.used(MemoryTier::Device), 1100u);
  EXPECT_EQ(authority.overcommit(MemoryTier::Device), device->overcommit(MemoryTier::Device));
  EXPECT_EQ(authority.overcommit(MemoryTier::Device), 100u);
  // Dropping the leases returns their bytes to the ledgers.
  leases.clear();
  EXPECT_EQ(authority.used(MemoryTier::Host), 0u);
}

// A mapped holder that keeps what it maps and gives back what it is asked to.
struct Reclaimable : memory::ReclaimableHolder {
  // Wraps one mapped holder. reclaim lowers its mapped bytes by at most what it holds, and reports
  // the requested count back either way.
  explicit Reclaimable(std::shared_ptr<memory::MappedAllowanceHolder> h) : holder(std::move(h)) {}
  std::shared_ptr<memory::MappedAllowanceHolder> allowance_holder() const override { return holder; }
  std::uint32_t reclaim_priority() const override { return 0; }
  std::uint64_t current_mapped_bytes() const override { return holder->mapped(); }
  std::expected<std::uint64_t, memory::BudgetError> reclaim(std::uint64_t bytes) override {
    holder->set_mapped(holder->mapped() - std::min(bytes, holder->mapped()));
    return bytes;
  }
  std::shared_ptr<memory::MappedAllowanceHolder> holder;
};

// Mapped allowances go to the ledger of their tier; registration, growth and its metrics to the
// device side, which refuses holders of the host side.
TEST(GovernorLedgerAuthority, MappedMemoryGoesToTheDeviceSide) {
  auto device = memory::LeaseLedger::create({1000, 0, 0});
  auto host = memory::LeaseLedger::create({0, 500, 0});
  governor::GovernorLedgerAuthority authority(device, host);

  // Allowances of 300 on the device and 200 on the host each carry the identity of the ledger that
  // served them.
  auto on_device = authority.reserve_mapped_allowance(MemoryTier::Device, 300, MemoryKind::weights(), 7);
  auto on_host = authority.reserve_mapped_allowance(MemoryTier::Host, 200, MemoryKind::kv_cache(), 8);
  ASSERT_TRUE(on_device && on_host);
  EXPECT_EQ((*on_device)->authority_id(), device->authority_id());
  EXPECT_EQ((*on_host)->authority_id(), host->authority_id());
  // 301 is one more than the 300 the host tier has left after the 200 above.
  auto too_much = authority.reserve_mapped_allowance(MemoryTier::Host, 301, MemoryKind::kv_cache(), 8);
  ASSERT_FALSE(too_much);
  EXPECT_EQ(too_much.error().display(),
            "cannot reserve 301 bytes of host memory for KvCache: 200 of 500 bytes are already leased, leaving 300; "
            "free memory by closing sessions, lower the demand, or raise the host limit");
  // ~0ull is the largest u64, so the reservation overflows the byte counter before any limit is
  // checked.
  auto overflow = authority.reserve_mapped_allowance(MemoryTier::Device, ~0ull, MemoryKind::weights(), 9);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().display(), "cannot reserve 18446744073709551615 bytes of device memory: the "
                                        "mapped-allowance reservation overflows its byte counter");

  auto victim = std::make_shared<Reclaimable>(*on_device);
  (*on_device)->set_mapped(300);
  // A holder from the device ledger is registered; the holder from the host side is refused with a
  // different-authority error.
  EXPECT_TRUE(authority.register_reclaimable(victim));
  auto foreign = authority.register_reclaimable(std::make_shared<Reclaimable>(*on_host));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "cannot reserve 200 bytes of device memory: reclaimable mapped holder belongs "
                                       "to a different memory authority");

  // Growth beyond the ledger's unpromised 700 bytes takes 100 from the registered holder.
  auto requester = authority.reserve_mapped_allowance(MemoryTier::Device, 0, MemoryKind::kv_cache(), 10);
  ASSERT_TRUE(requester);
  {
    // The device ledger has 1000 less 300 = 700 unpromised bytes. Growing to 800 therefore takes
    // the missing 100 from the registered holder, whose mapped bytes fall from 300 to 200. The
    // grant lives only inside this block.
    auto grant = authority.reserve_growth(*requester, 800);
    ASSERT_TRUE(grant) << grant.error().display();
    EXPECT_EQ(grant->transferred(), 100u);
    EXPECT_EQ(victim->holder->mapped(), 200u);
    EXPECT_EQ(authority.growth_metrics().attempts, 1u);
  }
  // A requester from the host side is refused, but the attempt still counts, taking the metric to
  // 2.
  auto wrong_side = authority.reserve_growth(*on_host, 10);
  ASSERT_FALSE(wrong_side);
  EXPECT_EQ(wrong_side.error().display(), "cannot reserve 10 bytes of device memory: mapped growth requester belongs "
                                          "to a different memory authority");
  EXPECT_EQ(authority.growth_metrics().attempts, 2u);
}

}  // namespace
}  // namespace vantro::engine
