// The initializer lease over a governor's ledger: admission, settlement to what islands hold,
// refusals and size checks, nothing kept after a failure.
#include <gtest/gtest.h>

#include <limits>

#include "core_fakes.hpp"
#include "engine/governor/memory_plan.hpp"
#include "engine/governor/governor.hpp"
#include "pipeline/workflow/initializer_lease.hpp"

namespace vantro::engine::workflow {
namespace {

namespace sch = scheduler;
using core::test::ok;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t device_used(const governor::ResourceGovernor& g) {
  return g.memory.device.ledger->used(memory::MemoryTier::Device);
}

// A governor with a device limit of `limit` bytes that has leased `weights` bytes of weights.
governor::ResourceGovernor governor_with(std::uint64_t limit, std::uint64_t weights) {
  governor::ConfiguredMemory configured;
  configured.limits.vram_limit = sch::ResourceLimit::bytes(limit);
  configured.limits.host_ram_limit = sch::ResourceLimit::bytes(limit);
  const sch::KvPageAccounting accounting{std::nullopt, 16, false};
  auto built = governor::build_resource_governor(configured,
                                                 {governor::capacity_provider(std::nullopt),
                                                  governor::capacity_provider(std::pair{limit, limit}), nullptr},
                                                 accounting, weights, weights, nullptr, std::nullopt);
  if (!built) throw std::runtime_error(built.error().display());
  return std::move(*built);
}

TEST(InitializerLease, AdmitsThenKeepsOnlyWhatIslandsHold) {
  struct Case {
    const char* name;
    std::uint64_t weights;   // already leased by the governor
    std::uint64_t reserved;  // the worst case asked for
    std::uint64_t live;      // what the planned islands hold
    bool refused;
    std::uint64_t used_after_admit;
    std::uint64_t used_after_settle;
  };
  // Device limit 1000 throughout.
  const Case cases[] = {
      {"surplus returned", 400, 300, 120, false, 700, 520},
      {"islands hold all of it", 400, 300, 300, false, 700, 700},
      {"exactly the limit", 400, 600, 10, false, 1000, 410},
      {"zero bytes leases nothing", 400, 0, 0, false, 400, 400},
      {"weights plus reservation over the limit", 400, 601, 0, true, 400, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = governor_with(1000, c.weights);
    const auto leases_before = g.plan->reservations().size();
    {
      InitializerLease lease(g, c.weights);
      const auto refusal = ok(lease.admit(c.reserved));
      EXPECT_EQ(refusal.has_value(), c.refused);
      if (refusal) EXPECT_FALSE(refusal->empty());
      EXPECT_EQ(device_used(g), c.used_after_admit);
      if (c.reserved == 0 || c.refused) EXPECT_EQ(g.plan->reservations().size(), leases_before);
      ok(lease.settle(c.live));
      EXPECT_EQ(device_used(g), c.used_after_settle);
    }
    // A settled lease stays with the plan for the life of the governor.
    EXPECT_EQ(device_used(g), c.used_after_settle);
  }
}

TEST(InitializerLease, FailuresKeepNoInitializerBytes) {
  struct Case {
    const char* name;
    std::uint64_t weights;
    std::uint64_t reserved;
    std::optional<std::uint64_t> live;  // settle only when present
    std::string admit_error;            // empty: admission succeeds
    std::string settle_error;
  };
  const Case cases[] = {
      {"islands hold more than was admitted", 400, 100, 101, "",
       "live workflow initializer residency exceeded its admitted maximum"},
      {"island planning failed before settling", 400, 100, std::nullopt, "", ""},
      {"weights plus reservation overflow", kMax - 5, 6, std::nullopt, "workflow initializer reservation size overflow",
       ""},
      {"weights plus live bytes overflow", kMax - 5, 0, 6, "", "workflow initializer reservation size overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The governor leases no weights when they exceed its limit, so huge weight counts are fine.
    const std::uint64_t leased_weights = c.weights <= 1000 ? c.weights : 0;
    auto g = governor_with(1000, leased_weights);
    {
      InitializerLease lease(g, c.weights);
      auto admitted = lease.admit(c.reserved);
      if (!c.admit_error.empty()) {
        ASSERT_FALSE(admitted);
        EXPECT_EQ(admitted.error().to_string(), c.admit_error);
      } else {
        ASSERT_TRUE(admitted) << admitted.error().to_string();
        EXPECT_FALSE(admitted->has_value());
        EXPECT_EQ(device_used(g), leased_weights + c.reserved);
        if (c.live) {
          auto settled = lease.settle(*c.live);
          ASSERT_FALSE(settled);
          EXPECT_EQ(settled.error().to_string(), c.settle_error);
        }
      }
    }
    EXPECT_EQ(device_used(g), leased_weights) << "the failed load's lease was returned";
  }
}

}  // namespace
}  // namespace vantro::engine::workflow
