/*
 * Tests for the resource governor's budget helpers: reading the mapped fraction from the
 * environment, sizing KV pages, resolving VRAM and host RAM limits, building a governor with or
 * without a shared memory authority, and reporting its budgets. The diagnostic tests swap in a
 * recording subscriber and put the previous one back afterwards, so the warnings raised by each
 * call can be counted case by case. Governors are built from explicit byte limits with host-only
 * capacity providers, so each expected figure follows from the limits and weight sizes the test
 * passes in.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "engine/governor/governor.hpp"
#include "vantro/base/diagnostics.hpp"

using namespace vantro;
using namespace vantro::engine::governor;
namespace sch = vantro::scheduler;

namespace {

// Keeps every diagnostic event in arrival order, so a test can count the warnings one call
// produced and read their fields.
struct Capture : diag::Subscriber {
  std::vector<diag::Event> events;
  void on_event(const diag::Event& e) override { events.push_back(e); }
};

// Shared memory authority for these tests: every caller gets the same registry, and each
// device-authority request gets a fresh ledger whose first limit is the requested ceiling and
// whose other two limits are zero, paired with a growth authority built over that same ledger.
struct Shared : SharedMemoryAuthority {
  std::shared_ptr<memory::BindingRegistry> registry =
      std::make_shared<memory::BindingRegistry>(memory::BindingRegistry::create().value());
  std::shared_ptr<memory::BindingRegistry> memory_manager() override { return registry; }
  std::expected<LedgerPair, std::string> acquire_device_authority(const MemoryDevice& device,
                                                                 std::uint64_t ceiling) override {
    auto ledger = memory::LeaseLedger::for_device(device.key(), {ceiling, 0, 0});
    return LedgerPair{ledger, memory::MappedGrowthAuthority::create(ledger)};
  }
};

// Capacity providers with no reading for the first provider, host_bytes as both figures of the
// second, and a null third provider.
sch::CapacityProviders host_only(std::uint64_t host_bytes) {
  return {capacity_provider(std::nullopt), capacity_provider(std::pair{host_bytes, host_bytes}), nullptr};
}

}  // namespace

TEST(Governor, MappedFractionFromTheEnvironment) {
  auto capture = std::make_shared<Capture>();
  auto previous = diag::set_subscriber(capture);
  struct Case {
    const char* text;
    double want;
    bool warns;
  };
  // Empty and all-blank values fall back to 0.9 silently, while zero, negatives, values above one,
  // inf, NaN and non-numbers fall back with exactly one warning. " 0.5 " shows that surrounding
  // spaces are trimmed. 4.9e-324, the smallest positive subnormal double, lies inside (0, 1] and
  // is kept as is.
  const Case cases[] = {{"1", 1.0, false},    {" 0.5 ", 0.5, false}, {"", 0.9, false},   {"   ", 0.9, false},
                        {"0", 0.9, true},     {"-0.5", 0.9, true},   {"1.5", 0.9, true}, {"inf", 0.9, true},
                        {"NaN", 0.9, true},   {"half", 0.9, true},   {"4.9e-324", 4.9e-324, false}};
  for (const auto& c : cases) {
    // Cleared for each case so that the count below covers only this case's call.
    capture->events.clear();
    setenv("VANTRO_VMM_MAPPED_FRACTION", c.text, 1);
    EXPECT_EQ(vmm_mapped_fraction(), c.want) << c.text;
    // ASSERT rather than EXPECT, so events[0] is never read when the count is wrong.
    ASSERT_EQ(capture->events.size(), c.warns ? 1u : 0u) << c.text;
    if (c.warns) {
      EXPECT_EQ(capture->events[0].message,
                "ignoring VANTRO_VMM_MAPPED_FRACTION: expected a finite fraction in (0, 1]; using default 0.9");
      EXPECT_EQ(*capture->events[0].field("value"), c.text);
    }
  }
  // With the variable unset the default applies again; the previous subscriber is then restored so
  // later tests log as before.
  unsetenv("VANTRO_VMM_MAPPED_FRACTION");
  EXPECT_EQ(vmm_mapped_fraction(), 0.9);
  diag::set_subscriber(previous);
}

TEST(Governor, KvPageAccounting) {
  // Two layers of 8 by 128. The unquantized page of 262144 bytes is 32768 (2 × 8 × 128 × 16
  // tokens) times 8. The quantized page is smaller at 67584. An empty geometry gives a zero-byte
  // page rather than an error.
  const KvGeometry two_layers = {{8, 128}, {8, 128}};
  EXPECT_EQ(*kv_page_governor_accounting(two_layers, 16, false).value().page_bytes, 262144u);
  EXPECT_EQ(*kv_page_governor_accounting(two_layers, 16, true).value().page_bytes, 67584u);
  EXPECT_EQ(*kv_page_governor_accounting(KvGeometry{}, 16, false).value().page_bytes, 0u);
  // With no geometry, the page size is unknown rather than an error, and the result flags that a
  // geometry is required.
  auto unknown = kv_page_governor_accounting(std::nullopt, 16, false).value();
  EXPECT_FALSE(unknown.page_bytes.has_value());
  EXPECT_TRUE(unknown.geometry_required);
  // A zero page size is rejected whether or not a geometry is known, with the same message either
  // way.
  for (const auto& g : {std::optional<KvGeometry>(two_layers), std::optional<KvGeometry>()}) {
    EXPECT_EQ(kv_page_governor_accounting(g, 0, false).error().to_string(),
              "KV page_size must be greater than zero; set EngineConfig::page_size to the number of tokens per KV "
              "page");
  }
  // 2^62 values times 4 reaches 2^64, past the u64 range, so the value count overflows. In the
  // second call the value count passes, and only the quantization scale size overflows.
  EXPECT_EQ(kv_page_governor_accounting(KvGeometry{{1ull << 62, 4}}, 16, false).error().to_string(),
            "KV page value count overflowed Resource Governor accounting");
  EXPECT_EQ(kv_page_governor_accounting(KvGeometry{{1ull << 61, 1}, {1ull << 61, 1}}, 1, true).error().to_string(),
            "KV quantization scale size overflowed Resource Governor accounting");
}

TEST(Governor, BudgetsWithoutAMeasuredDevice) {
  // A fraction needs a measured device, so without one the VRAM budget resolves to no value rather
  // than an error; a byte limit comes back exactly as given.
  EXPECT_FALSE(resolve_vram_budget(sch::ResourceLimit::fraction(0.9f)).value().has_value());
  EXPECT_EQ(resolve_vram_budget(sch::ResourceLimit::bytes(123)).value(), 123u);
  EXPECT_EQ(resolve_host_ram_budget({sch::ResourceLimit::bytes(77), sch::ResourceLimit::fraction(2.0f), {}}).value(),
            77u)
      << "an explicit VRAM byte limit is returned without probing";
  const auto physical = physical_memory_bytes();
  ASSERT_TRUE(physical.has_value());
  const auto host = resolve_host_ram_budget(sch::ConfiguredLimits{}).value();
  ASSERT_TRUE(host.has_value());
  // The default host budget is a quarter of physical memory, rounded to the nearest byte.
  EXPECT_EQ(*host, static_cast<std::uint64_t>(std::llround(0.25 * static_cast<double>(*physical))));
  // Here the first limit is automatic, so the negative fraction is evaluated and the call returns
  // an error.
  EXPECT_FALSE(resolve_host_ram_budget({sch::ResourceLimit::automatic(), sch::ResourceLimit::fraction(-1.0f), {}})
                   .has_value());
  auto disk = available_disk_bytes("/tmp/does-not-exist/file");
  (void)disk;  // a missing path's parent may or may not exist; only a crash would be wrong
  // Free space for an existing directory must be readable.
  ASSERT_TRUE(available_disk_bytes("/tmp").has_value());
}

TEST(Governor, BuildStagesAndIdentity) {
  ConfiguredMemory configured;
  // A 10000-byte device limit with KV pages of 2000 bytes and 16 tokens.
  configured.limits.vram_limit = sch::ResourceLimit::bytes(10'000);
  const sch::KvPageAccounting accounting{2'000, 16, true};

  // Weights leave no room for one page: the fixed reservation is dropped by the KV budget.
  auto local = build_resource_governor(configured, host_only(1 << 30), accounting, 9'000, 9'000, nullptr, std::nullopt);
  // 9000 bytes of weights plus one 2000-byte page need 11000 bytes, more than the 10000 limit. The
  // build still succeeds but applies no weight reservation. With no device given, the identity is
  // a standalone accelerator.
  ASSERT_TRUE(local.has_value()) << local.error().display();
  EXPECT_TRUE(std::holds_alternative<MemoryDevice::Accelerator>(local->memory.identity.value));
  EXPECT_EQ(std::get<MemoryDevice::Accelerator>(local->memory.identity.value).backend, "standalone");
  EXPECT_TRUE(local->plan->reservations().empty()) << "no weight lease without an applied reservation";

  auto shared = std::make_shared<Shared>();
  // The same sizes against a shared authority with a device fail instead, and the error names both
  // the weight size and the limit.
  auto refused = build_resource_governor(configured, host_only(1 << 30), accounting, 9'000, 9'000, shared,
                                         MemoryDevice{MemoryDevice::Cuda{0}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "cannot derive a valid resource budget because reserving production model weights before session load "
            "overflowed u64; 9000 bytes of model weights do not fit under the resolved 10000 byte device-authority "
            "limit; reduce the configured ceiling, fixed reservations, KV page size, or tokens per page");

  // Without a device the identity stays standalone, yet the shared authority's registry is still
  // used.
  auto shared_no_device = build_resource_governor(configured, host_only(1 << 30), accounting, 1'000, 1'000, shared,
                                                  std::nullopt);
  ASSERT_TRUE(shared_no_device.has_value());
  EXPECT_EQ(std::get<MemoryDevice::Accelerator>(shared_no_device->memory.identity.value).backend, "standalone");
  EXPECT_EQ(shared_no_device->memory_manager, shared->registry) << "the shared memory manager, device or not";

  // Room for the weights: they are leased on the device tier before any session loads.
  auto applied = build_resource_governor(configured, host_only(1 << 30), accounting, 1'000, 1'000, nullptr,
                                         std::nullopt);
  // 1000 bytes of weights fit, so they are charged on the device tier when the governor is built.
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->memory.device.ledger->used(memory::MemoryTier::Device), 1'000u);
  // The view's limit of 9000 matches the 10000 limit less the 1000 bytes of weights. The admission
  // ceiling adds the 500 stored in the KV pool counter, giving 9500.
  auto view = share_model_memory_plan(*applied);
  applied->plan->kv_pool_bytes()->store(500);
  EXPECT_EQ(view.snapshot().limit, 9'000u) << "the KV budget, below the ledger ceiling 9000 + 500";
  EXPECT_EQ(LedgerAdmissionCeiling(applied->memory, applied->plan->kv_pool_bytes()).ceiling(), 9'500u);
}

TEST(Governor, SnapshotUsesLedgerFigures) {
  ConfiguredMemory configured;
  configured.limits.vram_limit = sch::ResourceLimit::bytes(10'000);
  configured.limits.host_ram_limit = sch::ResourceLimit::bytes(100);
  // With zero bytes of weights, the whole 10000-byte device limit is left for KV.
  auto g = build_resource_governor(configured, host_only(1 << 20), sch::KvPageAccounting{1'000, 16, true}, 0, 0,
                                   nullptr, std::nullopt)
               .value();
  // A charge ignores the 100-byte host limit, so 150 is recorded and headroom is clamped at zero
  // instead of wrapping. The lease is kept in a variable so the charge holds until the end of the
  // test.
  auto lease = g.memory.host.ledger->charge(memory::MemoryTier::Host, 150, memory::MemoryKind::kv_cache(), 0).value();
  auto s = governor_budget_snapshot(g);
  EXPECT_EQ(s.host_used, 150u);
  EXPECT_EQ(s.host_headroom, 0u);
  EXPECT_EQ(s.kv_limit, 10'000u);
  EXPECT_EQ(s.kv_available, 10'000u);
}

TEST(Governor, FixedStateBudgetAddsContext) {
  ConfiguredMemory configured;
  configured.limits.vram_limit = sch::ResourceLimit::bytes(100);
  // 100 bytes cannot hold the fixed state, so the error carries the decoder fixed-state prefix;
  // rfind at position 0 checks only the start of the message.
  auto r = resolve_decoder_fixed_state_budget(configured, 16, false, KvGeometry{{8, 128}}, 0, 0, nullptr,
                                              std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string().rfind("failed to resolve the engine memory budget for decoder fixed state: cannot "
                                        "satisfy lowered resource limit",
                                        0),
            0u);
  // A zero page size fails before any budgeting, with the bare page-size message and no prefix.
  auto zero = resolve_decoder_fixed_state_budget(configured, 0, false, std::nullopt, 0, 0, nullptr, std::nullopt);
  EXPECT_EQ(zero.error().to_string(),
            "KV page_size must be greater than zero; set EngineConfig::page_size to the number of tokens per KV page");
}
