/*
 * Tests LeaseLedger, Lease, MemoryKind and the binding registry's identities and error texts. The
 * ledger cases cover exact-fill refusal, charges that overcommit with saturating release, sibling
 * leases and when absorbing one is refused, and concurrent reservations staying within the limit.
 * The registry cases pin the debug and display string of each identity and of each error variant
 * listed.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vantro/memory_ledger/ledger.hpp"

using namespace vantro::memory;

namespace {
constexpr auto kDev = MemoryTier::Device;
}

TEST(LeaseLedger, ExactFillSucceedsOneByteMoreIsRefused) {
  // The first value is the device limit here; reserving exactly 100 leaves 0 available.
  auto ledger = LeaseLedger::create({100, 50, 0});
  auto a = ledger->reserve(kDev, 100, MemoryKind::kv_cache(), 7);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(ledger->available(kDev), 0u);
  // One byte past a full tier is refused as TierExhausted, whose text names the role, used, limit
  // and remaining bytes.
  auto b = ledger->reserve(kDev, 1, MemoryKind::kv_cache(), 7);
  ASSERT_FALSE(b.has_value());
  const auto* ex = std::get_if<BudgetError::TierExhausted>(&b.error().value);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->available, 0u);
  EXPECT_EQ(b.error().display(),
            "cannot reserve 1 bytes of device memory for KvCache: 100 of 100 bytes are already leased, leaving 0; "
            "free memory by closing sessions, lower the demand, or raise the device limit");
  { auto moved = std::move(*a); }
  EXPECT_EQ(ledger->used(kDev), 0u) << "dropping the lease gives its bytes back";
}

TEST(LeaseLedger, ChargeMayOvercommitAndReleaseSaturates) {
  auto ledger = LeaseLedger::create({10, 0, 0});
  // charge, unlike reserve, accepts 25 bytes against a limit of 10; overcommit reports the 15
  // over, and available floors at 0.
  auto a = ledger->charge(kDev, 25, MemoryKind::weights(), 1);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(ledger->overcommit(kDev), 15u);
  EXPECT_EQ(ledger->available(kDev), 0u);
  // Releasing 1000 from a ledger holding 25 saturates to 0 instead of wrapping.
  ledger->release(kDev, 1000);
  EXPECT_EQ(ledger->used(kDev), 0u);
  // release_part is capped by the lease's own bytes, so asking for 1000 returns the 25 it held.
  EXPECT_EQ(a->release_part(1000), 25u);
  EXPECT_EQ(a->bytes(), 0u);
  // With usage at 0, a charge of the full 64-bit maximum still fits the counter, so the next byte
  // overflows it and is refused.
  auto overflow = ledger->charge(kDev, ~0ull, MemoryKind::weights(), 1);
  ASSERT_TRUE(overflow.has_value());
  auto more = ledger->charge(kDev, 1, MemoryKind::weights(), 1);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().display(),
            "cannot reserve 1 bytes of device memory: the request overflows the tier's byte counter");
}

TEST(Lease, SiblingAndAbsorb) {
  auto ledger = LeaseLedger::create({100, 0, 0});
  auto other = LeaseLedger::create({100, 0, 0});
  auto pool = ledger->reserve(kDev, 40, MemoryKind::kv_cache(), 3).value();
  // A sibling is a further lease of 10 bytes, so usage goes from 40 to 50; absorbing it moves its
  // bytes into pool without changing the ledger total.
  auto sib = pool.sibling(10).value();
  EXPECT_EQ(ledger->used(kDev), 50u);
  ASSERT_TRUE(Lease::absorb(pool, std::move(sib)).has_value());
  EXPECT_EQ(pool.bytes(), 50u);
  EXPECT_EQ(ledger->used(kDev), 50u);

  struct Case {
    const char* name;
    Lease sibling;
  };
  // Each refused sibling differs from pool in one respect: owner, ledger or role.
  std::vector<Case> refused;
  refused.push_back({"other owner", ledger->reserve(kDev, 5, MemoryKind::kv_cache(), 4).value()});
  refused.push_back({"other accounting", other->reserve(kDev, 5, MemoryKind::kv_cache(), 3).value()});
  refused.push_back({"other role", ledger->reserve(kDev, 5, MemoryKind::workspace(false), 3).value()});
  for (auto& c : refused) {
    auto r = Lease::absorb(pool, std::move(c.sibling));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(),
              "cannot reserve 5 bytes of device memory: sibling lease belongs to a different owner or accounting "
              "authority")
        << c.name;
  }
  EXPECT_EQ(pool.bytes(), 50u);
  // A refused absorb still consumes and releases the sibling, so neither ledger keeps its 5 bytes.
  EXPECT_EQ(ledger->used(kDev), 50u) << "refused siblings are released";
  EXPECT_EQ(other->used(kDev), 0u);

  // Zero-byte leases are allowed, and absorb also compares the workspace step_scoped flag.
  auto a = ledger->reserve(kDev, 0, MemoryKind::workspace(true), 9).value();
  auto b = ledger->reserve(kDev, 0, MemoryKind::workspace(false), 9).value();
  EXPECT_FALSE(Lease::absorb(a, std::move(b)).has_value()) << "step_scoped differs";
}

TEST(LeaseLedger, ConcurrentReservationsNeverPassTheLimit) {
  auto ledger = LeaseLedger::create({1000, 0, 0});
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> peak{0};
  // 8 threads each try 2000 reservations of 100 bytes against a limit of 1000, so at most 10
  // leases can coexist.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto l = ledger->reserve(kDev, 100, MemoryKind::activation(), 0);
        if (l) {
          std::uint64_t u = ledger->used(kDev), p = peak.load();
          // Keeps the highest usage seen; a failed compare-exchange reloads p, and the loop stops
          // once u is no longer above it.
          while (u > p && !peak.compare_exchange_weak(p, u)) {
          }
          // Half is returned early and the rest when l goes out of scope, mixing partial release
          // into the contention.
          l->release_part(50);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Usage is sampled just after each successful reservation, so the peak seen is at most the true
  // peak.
  EXPECT_LE(peak.load(), 1000u);
  EXPECT_EQ(ledger->used(kDev), 0u);
}

TEST(MemoryKind, DebugForms) {
  EXPECT_EQ(MemoryKind::workspace(true).debug(), "Workspace { step_scoped: true }");
  EXPECT_EQ(MemoryKind::kv_cache().debug(), "KvCache");
  EXPECT_EQ(tier_debug(MemoryTier::Disk), "Disk");
  EXPECT_EQ(tier_text(MemoryTier::Host), "host");
}

#include "vantro/memory_ledger/binding_registry.hpp"

TEST(BindingRegistry, IdentitiesAreDistinctAndStartAtGenerationOne) {
  // Two fresh registries must get distinct binding ids and registry numbers, and generations start
  // at 1.
  auto a = BindingRegistry::create().value();
  auto b = BindingRegistry::create().value();
  EXPECT_NE(a.binding_id().value, b.binding_id().value);
  EXPECT_NE(a.registry_number(), b.registry_number());
  EXPECT_EQ(a.generation().debug(), "BindingGeneration(1)");
  // A default-constructed error displays the exhaustion text.
  EXPECT_EQ(BindingRegistryError{}.display(), "binding identity space is exhausted");
}

TEST(BindingRegistry, IdentitiesStatesAndRefusalTexts) {
  using E = BindingRegistryError;
  const DeviceKey gpu1{MemoryTier::Device, 1};
  const BindingIdentity binding{BindingId{4}, BindingGeneration{2}, gpu1, MechanismIdentity{5},
                                ProviderContextIdentity{6}, AuthorityIdentity{7}};
  const AllocationIdentity allocation{BindingId{4}, AllocationGeneration{9}};
  // The extra parentheses stop the comma in the braced initializer from splitting the EXPECT_EQ
  // macro arguments.
  EXPECT_EQ((OpaqueHandle{3, 8}.debug()), "opaque(3, 8)");
  EXPECT_EQ(allocation.debug(), "AllocationIdentity { binding: BindingId(4), generation: AllocationGeneration(9) }");
  const std::string binding_text =
      "BindingIdentity { id: BindingId(4), generation: BindingGeneration(2), device: DeviceKey { tier: Device, index: "
      "1 }, mechanism: MechanismIdentity(5), provider_context: ProviderContextIdentity(6), authority: "
      "AuthorityIdentity(7) }";
  EXPECT_EQ(binding.debug(), binding_text);
  const std::string alloc = allocation.debug();
  // Each error variant is paired with its exact display text; the expected strings embed the debug
  // forms built above.
  const std::vector<std::pair<E::Value, std::string>> cases = {
      {E::IdentityExhausted{}, "binding identity space is exhausted"},
      {E::ForeignIdentity{"BindingId(4)"}, "the BindingId(4) belongs to another binding registry"},
      {E::DeviceMismatch{"MechanismIdentity(5)", "ProviderContextIdentity(6)", gpu1},
       "cannot register MechanismIdentity(5) for ProviderContextIdentity(6); its registered device is DeviceKey { "
       "tier: Device, index: 1 }"},
      {E::ProviderContextNotRegistered{{6}}, "provider context ProviderContextIdentity(6) is not registered"},
      {E::ProviderContextHasMechanism{{6}}, "provider context ProviderContextIdentity(6) still has a registered mechanism"},
      {E::AuthorityNotRegistered{{7}}, "authority AuthorityIdentity(7) is not registered"},
      {E::AuthorityHasMechanism{{7}}, "authority AuthorityIdentity(7) still has a registered mechanism"},
      {E::MechanismNotRegistered{{5}}, "mechanism MechanismIdentity(5) is not registered"},
      {E::NoSelectedMechanism{gpu1}, "device DeviceKey { tier: Device, index: 1 } has no selected memory mechanism"},
      {E::MechanismRefuses{{5}, MechanismState::DeviceLost, "allocation"},
       "mechanism MechanismIdentity(5) is DeviceLost; allocation is not permitted"},
      {E::DeviceLost{gpu1, "reset"}, "device DeviceKey { tier: Device, index: 1 } was lost: reset"},
      {E::BindingMismatch{binding, binding},
       "binding mismatch: expected " + binding_text + ", but metadata belongs to " + binding_text},
      {E::StaleAllocation{allocation}, "allocation metadata " + alloc + " is stale or was already explicitly released"},
      {E::OutstandingViews{allocation, 2},
       "allocation " + alloc + " still has 2 outstanding view(s); physical release is not permitted while a borrowed "
       "view or alias may still be used"},
      {E::ReleaseIncomplete{allocation, 64, AllocationState::PartiallyUnmapped,
                            ReleaseFailure{ReleaseFailure::Kind::QueueRefused, ReleaseFailure::QueueRefusal::Full}},
       "release of allocation " + alloc + " left 64 byte(s) in the partially unmapped state: the deferred release "
       "queue refused the request (full)"},
      {E::ReleaseIncomplete{allocation, 1, AllocationState::Quarantined,
                            ReleaseFailure{ReleaseFailure::Kind::RefusedAfterRetire}},
       "release of allocation " + alloc + " left 1 byte(s) in the quarantined state: the allocator refused after the "
       "record was retired"},
      {E::QuarantinedAllocations{{5}, 3},
       "mechanism MechanismIdentity(5) still owns 3 quarantined allocation(s); removal would lose ownership that was "
       "deliberately retained"},
      {E::ViewOutOfRange{16, 80, 64}, "view range 16..80 exceeds allocation size 64"},
      {E::LockPoisoned{"registering a mechanism"}, "binding registry lock was poisoned while registering a mechanism"},
      {E::ActiveOperations{{6}, 2}, "provider context ProviderContextIdentity(6) still has 2 active mechanism operation(s)"},
  };
  // The extra parentheses again shield the braced comma from the macro.
  for (const auto& [value, text] : cases) EXPECT_EQ((E{value}.display()), text);
}
