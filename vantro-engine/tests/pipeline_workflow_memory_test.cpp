// Memory accounting of a package load: the initializer lease over a governor's ledger (admission,
// settlement to what islands hold, refusals and size checks, nothing kept after a failure), and
// whole loads of the island, tree and generating fixture packages under small device budgets.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "core_fakes.hpp"
#include "engine/governor/memory_plan.hpp"
#include "engine/governor/governor.hpp"
#include "pipeline/workflow/initializer_lease.hpp"
#include "engine/load/package_pipeline.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

namespace vantro::engine::workflow {
namespace {

namespace fs = std::filesystem;
namespace sch = scheduler;
using core::test::ok;

// Weight counts near this value make weights plus reservation overflow 64 bits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Emitted once when a load drops island fusion because the duplicate initializer bytes did not
// fit; counted per load below.
constexpr std::string_view kDeclined =
    "workflow execution-island fusion declined because duplicate initializer residency was not admitted";

// Usage is read from the device tier only; host usage is never checked here.
std::uint64_t device_used(const governor::ResourceGovernor& g) {
  return g.memory.device.ledger->used(memory::MemoryTier::Device);
}

// A governor with a device limit of `limit` bytes that has leased `weights` bytes of weights.
governor::ResourceGovernor governor_with(std::uint64_t limit, std::uint64_t weights) {
  // The VRAM and host limits, and the device capacity the provider reports, are all `limit`, so
  // `limit` alone sets the device budget.
  governor::ConfiguredMemory configured;
  configured.limits.vram_limit = sch::ResourceLimit::bytes(limit);
  configured.limits.host_ram_limit = sch::ResourceLimit::bytes(limit);
  const sch::KvPageAccounting accounting{std::nullopt, 16, false};
  auto built = governor::build_resource_governor(configured,
                                                 {governor::capacity_provider(std::nullopt),
                                                  governor::capacity_provider(std::pair{limit, limit}), nullptr},
                                                 accounting, weights, weights, nullptr, std::nullopt);
  // Throwing makes a governor that cannot be built fail the test at once instead of returning an
  // empty value.
  if (!built) throw std::runtime_error(built.error().display());
  return std::move(*built);
}

// Limit 1000 and weights 400. Reserving 300 raises usage to 700, and settling to 120 live bytes
// returns 180, leaving 520. Reserving 600 reaches exactly 1000 and is admitted. Reserving 601 is
// refused, and usage stays at 400.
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
      // `ok` unwraps the outer result. A present inner value is a refusal with non-empty text, not
      // an error, so the load can go on without islands.
      const auto refusal = ok(lease.admit(c.reserved));
      EXPECT_EQ(refusal.has_value(), c.refused);
      if (refusal) EXPECT_FALSE(refusal->empty());
      EXPECT_EQ(device_used(g), c.used_after_admit);
      // A refused or zero-byte admission adds no reservation to the plan.
      if (c.reserved == 0 || c.refused) EXPECT_EQ(g.plan->reservations().size(), leases_before);
      // Settling keeps only `live` bytes; for a refused or zero admission that leaves usage
      // unchanged, as the table shows.
      ok(lease.settle(c.live));
      EXPECT_EQ(device_used(g), c.used_after_settle);
    }
    // A settled lease stays with the plan for the life of the governor.
    EXPECT_EQ(device_used(g), c.used_after_settle);
  }
}

// Every failure path gives back the initializer bytes when the lease is destroyed. Settling 101
// after admitting 100 is an error. A lease destroyed without settling is returned. An overflowing
// sum is refused, either at admission (kMax - 5 + 6) or at settlement (kMax - 5 + 6 live, after
// admitting 0).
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
        // A successful admission adds exactly the reserved bytes on top of whatever weights the
        // governor leased.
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

// The fixture packages loaded under a device limit given as bytes over their weight total.
struct LoadCase {
  const char* name;
  const char* package;
  // The device limit: none for the default fraction, else weights + this (may be negative).
  std::optional<std::int64_t> limit_over_weights;
  // Whether fused islands are expected; when they are not, `stable_components` must be empty too.
  bool expect_islands;
  bool expect_declined;
  bool expect_weights_leased;
};

// The limit is computed in signed arithmetic so a negative offset gives, e.g., weights - 1. With
// no offset, `vram_limit` is left at its default fraction.
PackagePipeline load_under(const LoadCase& c, std::uint64_t weights) {
  EngineConfig config;
  if (c.limit_over_weights) {
    config.vram_limit = ResourceLimitBytes{static_cast<std::uint64_t>(static_cast<std::int64_t>(weights) +
                                                                      *c.limit_over_weights)};
  }
  const auto session_config = ort::default_session_config(runtime_config::RuntimeConfig{});
  // `ok` fails the test if loading fails, so every case must load, even under a budget below the
  // weights.
  return ok(load_workflow_pipeline(fs::path(VANTRO_FIXTURES_DIR) / c.package, config, session_config));
}

// The package is loaded in full under the default limit just to read its weight total. The weights
// argument of 0 is unused because no limit offset is given.
std::uint64_t weight_total(const char* package) {
  const LoadCase probe{"probe", package, std::nullopt, false, false, true};
  return load_under(probe, 0).weight_bytes;
}

// Sums the initializer bytes each fused island holds, i.e. what the lease should keep after
// settling.
std::uint64_t island_bytes(const WorkflowPipeline& pipeline) {
  std::uint64_t total = 0;
  for (const auto& island : pipeline.islands.items) total += island->initializer_bytes;
  return total;
}

// Limit weights + 1: the weights are leased, the islands do not fit, and fusion is declined with
// one diagnostic. Limit weights - 1: the weights are not leased, yet the islands still fuse and
// only their bytes are counted. The tree and generating packages form no islands.
TEST(PackageMemory, IslandInitializersAreLeasedOnceAndReleasedWithTheGovernor) {
  const auto island_weights = weight_total("island-package");
  const LoadCase cases[] = {
      {"islands within the default budget", "island-package", std::nullopt, true, false, true},
      {"a budget with room for the islands", "island-package", 4096, true, false, true},
      {"weights fit, their islands do not", "island-package", 1, false, true, true},
      {"weights over the budget", "island-package", -1, true, false, false},
      {"candidate-tree members never fuse", "tree-package", std::nullopt, false, false, true},
      {"a generating package", "workflow-package", 4096, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<diag::CapturingSubscriber>();
    diag::ScopedSubscriber guard(capture);
    // The island package's total was measured once above and is reused rather than loaded again.
    const auto weights = std::string_view(c.package) == "island-package" ? island_weights : weight_total(c.package);
    auto loaded = load_under(c, weights);
    ASSERT_TRUE(loaded.governor);
    ASSERT_TRUE(loaded.memory_strategy);
    EXPECT_EQ(loaded.weight_bytes, weights);
    EXPECT_EQ(loaded.memory_strategy->total_weight_bytes, weights);

    const auto live = island_bytes(*loaded.pipeline);
    EXPECT_EQ(loaded.pipeline->islands.empty(), !c.expect_islands);
    if (c.expect_islands) EXPECT_GT(live, 0u);
    if (!c.expect_islands) EXPECT_TRUE(loaded.pipeline->stable_components.empty());
    EXPECT_EQ(capture->matching(kDeclined).size(), c.expect_declined ? 1u : 0u);
    // Weights once, plus what the islands really duplicate once.
    EXPECT_EQ(device_used(*loaded.governor), (c.expect_weights_leased ? weights : 0) + live);
    std::uint64_t category_bytes = 0;
    // Every reservation falls under the weights category, and their remaining bytes add up to
    // device usage, so island initializers are booked under weights too.
    for (const auto& r : loaded.governor->plan->reservations()) {
      EXPECT_EQ(r.category, core::kWeightsCategory);
      category_bytes += r.remaining;
    }
    EXPECT_EQ(category_bytes, device_used(*loaded.governor));

    // Dropping the pipeline and its governor returns every lease.
    auto ledger = loaded.governor->memory.device.ledger;
    loaded.pipeline.reset();
    loaded.governor.reset();
    EXPECT_EQ(ledger->used(memory::MemoryTier::Device), 0u);
  }
}

// A byte limit is resolved to exactly weights + offset and turns on `managed_no_spill`. It fits
// only when it covers the weights. A limit under the weights logs one advisory warning with scope
// "workflow". The default fraction resolves no byte budget.
TEST(PackageMemory, StrategyFollowsTheConfiguredDeviceLimit) {
  const auto weights = weight_total("island-package");
  struct Case {
    const char* name;
    std::optional<std::int64_t> limit_over_weights;
    bool byte_limit;
    bool fits;
    bool advisory_warning;
  };
  const Case cases[] = {
      {"default fraction", std::nullopt, false, false, false},
      {"byte limit with room", 4096, true, true, false},
      {"byte limit under the weights", -1, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<diag::CapturingSubscriber>();
    diag::ScopedSubscriber guard(capture);
    // The expectation flags are placeholders; this test checks only the strategy and the
    // diagnostics.
    auto loaded = load_under({c.name, "island-package", c.limit_over_weights, false, false, true}, weights);
    const auto& plan = *loaded.memory_strategy;
    if (c.byte_limit) {
      const auto limit = static_cast<std::uint64_t>(static_cast<std::int64_t>(weights) + *c.limit_over_weights);
      EXPECT_EQ(plan.resolved_device_budget_bytes, limit);
      EXPECT_EQ(plan.fits_resolved_device_budget, c.fits);
    } else {
      EXPECT_FALSE(plan.resolved_device_budget_bytes);
    }
    EXPECT_EQ(plan.application.managed_no_spill, c.byte_limit);
    const auto advisory = capture->matching("this backend does not enforce the memory budget");
    ASSERT_EQ(advisory.size(), c.advisory_warning ? 1u : 0u);
    if (c.advisory_warning) EXPECT_EQ(*advisory[0].field("scope"), "workflow");
  }
}

}  // namespace
}  // namespace vantro::engine::workflow
