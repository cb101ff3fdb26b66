// Memory accounting of a package load: whole loads of the island, tree and generating fixture
// packages under small device budgets, with the island initializers leased once and the memory
// strategy following the configured device limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core_fakes.hpp"
#include "engine/governor/governor.hpp"
#include "engine/load/package_pipeline.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

namespace vantro::engine::workflow {
namespace {

namespace fs = std::filesystem;
using core::test::ok;

// Text of the diagnostic emitted when island fusion is refused. Each case counts its matches, so
// the refusal must be reported exactly once or not at all.
constexpr std::string_view kDeclined =
    "workflow execution-island fusion declined because duplicate initializer residency was not admitted";

// Bytes currently leased in the Device tier of the governor's device ledger. The test compares
// this with the weight total plus the initializer bytes held by live islands.
std::uint64_t device_used(const governor::ResourceGovernor& g) {
  return g.memory.device.ledger->used(memory::MemoryTier::Device);
}

// The fixture packages loaded under a device limit given as bytes over their weight total.
struct LoadCase {
  const char* name;
  const char* package;
  // The device limit: none for the default fraction, else weights + this (may be negative).
  std::optional<std::int64_t> limit_over_weights;
  // Whether the loaded pipeline should keep fused islands. When false, the pipeline must also have
  // no stable components.
  bool expect_islands;
  // Whether the fusion-declined diagnostic should appear once for this load.
  bool expect_declined;
  // Whether the weight total should be counted in the device ledger. In the cases it is false only
  // when the limit sits below the weights.
  bool expect_weights_leased;
};

// The limit is computed in signed arithmetic so that a negative offset subtracts: weights 10000
// with -1 gives 9999, and with 4096 gives 14096. With no offset, vram_limit is left at the
// config's default. `ok` turns a failed load into a test failure.
PackagePipeline load_under(const LoadCase& c, std::uint64_t weights) {
  EngineConfig config;
  if (c.limit_over_weights) {
    config.vram_limit = ResourceLimitBytes{static_cast<std::uint64_t>(static_cast<std::int64_t>(weights) +
                                                                      *c.limit_over_weights)};
  }
  const auto session_config = ort::default_session_config(runtime_config::RuntimeConfig{});
  return ok(load_workflow_pipeline(fs::path(VANTRO_FIXTURES_DIR) / c.package, config, session_config));
}

// Measures a package's weight bytes by loading it once under the default budget. The weights
// argument 0 is not read, because the probe has no limit.
std::uint64_t weight_total(const char* package) {
  const LoadCase probe{"probe", package, std::nullopt, false, false, true};
  return load_under(probe, 0).weight_bytes;
}

// Sums initializer_bytes over every island, which is what the islands duplicate on the device.
std::uint64_t island_bytes(const WorkflowPipeline& pipeline) {
  std::uint64_t total = 0;
  for (const auto& island : pipeline.islands.items) total += island->initializer_bytes;
  return total;
}

// Each case loads a fixture under its own budget and checks the reported weights, the island
// outcome, the refusal diagnostic and the ledger totals. It then checks that tearing the load down
// empties the ledger.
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
    // The island package's weight total is measured once before the loop and reused. Other
    // packages are measured per case.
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
    // Every reservation in the governor's plan must be in the weights category, and their
    // remaining bytes together must equal what the ledger reports as used.
    std::uint64_t category_bytes = 0;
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

// Loads the island package under three budgets and checks how the resolved memory strategy
// reflects each one, and whether the advisory warning about unenforced budgets is emitted.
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
    // Only the package and limit of this LoadCase are read by load_under. The three flags are
    // placeholders.
    auto loaded = load_under({c.name, "island-package", c.limit_over_weights, false, false, true}, weights);
    const auto& plan = *loaded.memory_strategy;
    if (c.byte_limit) {
      // The same signed sum that load_under applies, so the plan must report exactly the
      // configured byte limit.
      const auto limit = static_cast<std::uint64_t>(static_cast<std::int64_t>(weights) + *c.limit_over_weights);
      EXPECT_EQ(plan.resolved_device_budget_bytes, limit);
      EXPECT_EQ(plan.fits_resolved_device_budget, c.fits);
    } else {
      // With no byte limit configured, the plan has no resolved device budget.
      EXPECT_FALSE(plan.resolved_device_budget_bytes);
    }
    // managed_no_spill is expected to follow whether a byte limit was given.
    EXPECT_EQ(plan.application.managed_no_spill, c.byte_limit);
    const auto advisory = capture->matching("this backend does not enforce the memory budget");
    // The advisory is expected only when the byte limit is under the weights, and it carries scope
    // "workflow".
    ASSERT_EQ(advisory.size(), c.advisory_warning ? 1u : 0u);
    if (c.advisory_warning) EXPECT_EQ(*advisory[0].field("scope"), "workflow");
  }
}

}  // namespace
}  // namespace vantro::engine::workflow
