/*
 * Tests MappedGrowthAuthority against a real LeaseLedger, using Victim as a scripted reclaimable
 * holder. The cases follow the order growth is covered in: own headroom, unpromised ledger
 * allowance, then victims. They check that refusals and dropped grants restore limits,
 * reservations and ledger bookings. They also check that dropping a holder returns its raised
 * limit, and that the gate serves grants one at a time.
 */
#include <gtest/gtest.h>

#include <thread>

#include "vantro/memory_ledger/mapped_growth.hpp"

using namespace vantro::memory;

namespace {

constexpr auto kDev = MemoryTier::Device;

// Scripted ReclaimableHolder with a fixed priority and mapped count that records each reclaim
// request in asked, gives back at most reclaim_cap, and lowers mapped by what it gave.
struct Victim : ReclaimableHolder {
  std::shared_ptr<MappedAllowanceHolder> holder;
  std::uint32_t priority;
  std::uint64_t mapped;
  std::uint64_t reclaim_cap;  // the most it can give back
  std::vector<std::uint64_t> asked;
  Victim(std::shared_ptr<MappedAllowanceHolder> h, std::uint32_t p, std::uint64_t m, std::uint64_t cap)
      : holder(std::move(h)), priority(p), mapped(m), reclaim_cap(cap) {}
  std::shared_ptr<MappedAllowanceHolder> allowance_holder() const override { return holder; }
  std::uint32_t reclaim_priority() const override { return priority; }
  std::uint64_t current_mapped_bytes() const override { return mapped; }
  std::expected<std::uint64_t, BudgetError> reclaim(std::uint64_t bytes) override {
    asked.push_back(bytes);
    const std::uint64_t given = std::min(bytes, reclaim_cap);
    mapped -= given;
    return given;
  }
};

}  // namespace

TEST(MappedGrowth, OwnHeadroomThenLedgerThenVictims) {
  auto ledger = LeaseLedger::create({1000, 0, 0});
  auto authority = MappedGrowthAuthority::create(ledger);
  auto requester = authority->reserve_mapped_allowance(kDev, 100, MemoryKind::weights(), 1).value();
  {
    // Headroom 100 covers 60, so only the reservation and the ledger's growth booking move: 1000 −
    // 60 leaves 940 available.
    auto grant = authority->reserve_growth(requester, 60).value();
    EXPECT_EQ(requester->reserved(), 60u);
    EXPECT_EQ(requester->limit(), 100u) << "no allowance moves";
    EXPECT_EQ(ledger->mapped_growth_reserved(kDev), 60u);
    EXPECT_EQ(ledger->available(kDev), 940u);
  }
  EXPECT_EQ(requester->reserved(), 0u) << "dropping the grant undoes it";
  EXPECT_EQ(ledger->mapped_growth_reserved(kDev), 0u);

  // 850 more allowance leaves 1000 − 950 = 50 unpromised in the ledger; the victim maps 800 of its
  // 850.
  auto other = authority->reserve_mapped_allowance(kDev, 850, MemoryKind::kv_cache(), 2).value();
  auto victim = std::make_shared<Victim>(other, 0, 800, 1000);
  ASSERT_TRUE(authority->register_reclaimable(victim).has_value());
  {
    // 100 own + 50 unpromised + 50 from the victim.
    auto grant = authority->reserve_growth(requester, 200).value();
    EXPECT_EQ(grant.from_ledger_allowance(), 50u);
    EXPECT_EQ(grant.transferred(), 50u);
    EXPECT_EQ(requester->limit(), 200u);
    EXPECT_EQ(other->limit(), 800u);
    // Its limit falls from 850 to 800, equal to its mapped bytes, so no reclaim is requested.
    EXPECT_TRUE(victim->asked.empty()) << "still within its new limit";
    EXPECT_EQ(ledger->mapped_allowance_reserved(kDev), 1000u);
  }
  EXPECT_EQ(requester->limit(), 100u);
  EXPECT_EQ(other->limit(), 850u);
  EXPECT_EQ(ledger->mapped_allowance_reserved(kDev), 950u);
  const auto m = authority->metrics();
  EXPECT_EQ(m.attempts, 2u);
  // Both requests were granted and then dropped, and each drop counts as a rollback.
  EXPECT_EQ(m.rollbacks, 2u);
  EXPECT_EQ(m.live_holders, 1u);
  // The sum of the two live holders' limits after the transfers were undone; kv_mapped stays 0
  // because nothing set mapped bytes on them.
  EXPECT_EQ(m.total_allowance_bytes, 950u);
  EXPECT_EQ(m.kv_mapped, 0u);
}

TEST(MappedGrowth, RefusalsLeaveEverythingAsItWas) {
  auto ledger = LeaseLedger::create({300, 0, 0});
  auto authority = MappedGrowthAuthority::create(ledger);
  auto requester = authority->reserve_mapped_allowance(kDev, 100, MemoryKind::weights(), 1).value();
  auto other = authority->reserve_mapped_allowance(kDev, 200, MemoryKind::kv_cache(), 2).value();
  // Once its limit falls from 200 to 150 this victim must unmap 50, but can only give back 10.
  auto short_victim = std::make_shared<Victim>(other, 0, 200, 10);
  authority->register_reclaimable(short_victim).value();

  // Headroom covers 100 and the ledger has no unpromised allowance left, so 50 must come from the
  // victim.
  auto r = authority->reserve_growth(requester, 150);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "cannot make 50 bytes of device capacity available for Weights: only 10 bytes became available; mapped "
            "holder could not reach its tentative reclaim target");
  EXPECT_EQ(other->limit(), 200u);
  EXPECT_EQ(requester->limit(), 100u);
  EXPECT_EQ(requester->reserved(), 0u);

  // Reclaim now succeeds in full, but own 100 plus the victim's whole 200 still leave 700 of 1000
  // missing.
  short_victim->reclaim_cap = 1000;
  auto too_big = authority->reserve_growth(requester, 1000);
  ASSERT_FALSE(too_big.has_value());
  const auto& ex = std::get<BudgetError::TierExhausted>(too_big.error().value);
  EXPECT_EQ(ex.requested, 1000u);
  EXPECT_EQ(ex.available, 300u) << "how much could be found";
  EXPECT_EQ(other->limit(), 200u);
  EXPECT_EQ(requester->limit(), 100u);
  EXPECT_EQ(ledger->mapped_growth_reserved(kDev), 0u);

  auto foreign = MappedGrowthAuthority::create(LeaseLedger::create({100, 0, 0}));
  auto stranger = foreign->reserve_mapped_allowance(kDev, 10, MemoryKind::weights(), 1).value();
  const auto before = authority->metrics();
  // A requester from another authority is refused before the gate, adding an attempt and a failure
  // but no rollback.
  auto refused = authority->reserve_growth(stranger, 5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "cannot reserve 5 bytes of device memory: mapped growth requester belongs to a different memory authority");
  EXPECT_EQ(authority->metrics().attempts, before.attempts + 1);
  EXPECT_EQ(authority->metrics().failures, before.failures + 1);
  EXPECT_EQ(authority->metrics().rollbacks, before.rollbacks);
}

TEST(MappedGrowth, AllowanceLimitsAndHolderDrop) {
  auto ledger = LeaseLedger::create({100, 0, 0});
  auto authority = MappedGrowthAuthority::create(ledger);
  auto lease = ledger->reserve(kDev, 100, MemoryKind::weights(), 0).value();
  auto holder = authority->reserve_mapped_allowance(kDev, 100, MemoryKind::weights(), 1);
  ASSERT_TRUE(holder.has_value()) << "leased bytes do not count against allowances";
  auto over = authority->reserve_mapped_allowance(kDev, 1, MemoryKind::weights(), 1);
  ASSERT_FALSE(over.has_value());
  // raise_limit changes only the holder, so dropping it returns 150 to a ledger that recorded 100.
  ASSERT_TRUE((*holder)->raise_limit(50).has_value());
  holder->reset();
  EXPECT_EQ(ledger->mapped_allowance_reserved(kDev), 0u) << "the raised limit returns whole, saturating";
  EXPECT_EQ(authority->metrics().total_allowance_bytes, 0u);
}

TEST(MappedGrowth, GrantsAreServedOneAtATimeInArrivalOrder) {
  auto ledger = LeaseLedger::create({1000, 0, 0});
  auto authority = MappedGrowthAuthority::create(ledger);
  auto requester = authority->reserve_mapped_allowance(kDev, 1000, MemoryKind::weights(), 1).value();
  // The held grant keeps the gate closed until it is reset.
  std::optional<GrowthGrant> held(authority->reserve_growth(requester, 10).value());
  std::atomic<int> finished{0};
  std::thread waiter([&] {
    auto g = authority->reserve_growth(requester, 20);
    EXPECT_TRUE(g.has_value());
    EXPECT_EQ(requester->reserved(), 20u) << "the first grant was dropped before this one proceeded";
    finished = 1;
  });
  // The waiter cannot pass the gate while the first grant lives.
  for (int i = 0; i < 1000 && authority->metrics().attempts < 2; ++i) std::this_thread::yield();
  EXPECT_EQ(finished.load(), 0);
  // Dropping the first grant undoes it and opens the gate for the waiter.
  held.reset();
  waiter.join();
  EXPECT_EQ(finished.load(), 1);
  // The waiter's grant was dropped when its lambda returned.
  EXPECT_EQ(requester->reserved(), 0u);
}
