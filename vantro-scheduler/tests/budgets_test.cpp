/*
 * Tests how configured resource limits resolve against measured capacity, and how a KV byte
 * ceiling becomes a page budget. A fake capacity provider returns fixed optional totals and counts
 * how often its total is read. A capturing diagnostics subscriber records warnings raised during
 * derivation. The table-driven test feeds each ceiling, set of fixed reservations and page
 * geometry to derive_kv_page_budget, then checks either the exact budget or the exact error text,
 * plus whether exactly one warning was emitted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vantro/base/diagnostics.hpp"
#include "vantro/scheduler/budgets.hpp"

using namespace vantro::scheduler;

namespace {

// Only total_bytes is counted; calls is mutable so a const override can record that the provider
// was consulted.
struct Provider : CapacityProvider {
  std::optional<std::uint64_t> total, free;
  mutable int calls = 0;
  Provider(std::optional<std::uint64_t> t, std::optional<std::uint64_t> f) : total(t), free(f) {}
  std::optional<std::uint64_t> total_bytes() const override {
    ++calls;
    return total;
  }
  std::optional<std::uint64_t> free_bytes() const override { return free; }
};

// Keeps every event it receives so a test can count warnings and inspect their target and fields.
struct Capture : vantro::diag::Subscriber {
  std::vector<vantro::diag::Event> events;
  void on_event(const vantro::diag::Event& e) override { events.push_back(e); }
};

}  // namespace

TEST(ResourceLimit, ResolvesBytesFractionsAndAuto) {
  Provider p(16'000'000'000ull, std::nullopt);
  // The same 16,000,000,000 B provider yields different automatic limits for VRAM and host RAM.
  // Fractions 0 and 1 map to 0 and to the full total.
  EXPECT_EQ(resolve_limit(ResourceLimit::automatic(), &p, kVram).value(), 14'399'999'619ull);
  EXPECT_EQ(resolve_limit(ResourceLimit::fraction(0.0f), &p, kVram).value(), 0u);
  EXPECT_EQ(resolve_limit(ResourceLimit::fraction(1.0f), &p, kVram).value(), 16'000'000'000ull);
  EXPECT_EQ(resolve_limit(ResourceLimit::automatic(), &p, kHostRam).value(), 4'000'000'000ull);
  // Fractions that are out of range or not finite all fail, and the message echoes the value as
  // formatted text.
  for (auto [f, text] : {std::pair{1.5f, "1.5"}, {-0.5f, "-0.5"}, {std::nanf(""), "NaN"}}) {
    auto r = resolve_limit(ResourceLimit::fraction(f), &p, kHostRam);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), std::string("invalid host RAM resource fraction ") + text +
                                       ": expected a finite value in [0, 1]; use ResourceLimit::Bytes, a valid "
                                       "fraction, or ResourceLimit::Auto");
  }
  Provider unmeasured(std::nullopt, std::nullopt);
  // An explicit byte limit comes back as given, even when capacity cannot be measured.
  EXPECT_EQ(resolve_limit(ResourceLimit::bytes(5), &unmeasured, kVram).value(), 5u);
  EXPECT_EQ(unmeasured.calls, 0) << "byte limits never consult the provider";
  // An automatic limit with no measurement resolves successfully to an absent value rather than to
  // an error.
  EXPECT_FALSE(resolve_limit(ResourceLimit::automatic(), &unmeasured, kVram).value().has_value());
}

TEST(ResolveLimits, OrderAndFallbacks) {
  // Both measuring providers report nothing and the disk provider is null.
  CapacityProviders none{std::make_shared<Provider>(std::nullopt, std::nullopt),
                         std::make_shared<Provider>(std::nullopt, std::nullopt), nullptr};
  ConfiguredLimits disk;
  disk.disk_spill_limit = ResourceLimit::bytes(1);
  // Requesting a disk spill limit with no disk provider fails with a dedicated error variant.
  EXPECT_TRUE(std::holds_alternative<GovernorError::MissingDiskCapacityProvider>(
      resolve_limits(disk, none).error().value));
  // Default limits need measured host RAM, so with nothing measured the error names the host RAM
  // budget.
  EXPECT_EQ(resolve_limits(ConfiguredLimits{}, none).error().display(),
            "cannot resolve the host RAM budget: it was requested as a fraction of capacity but the host RAM capacity "
            "could not be measured on this platform; set an explicit byte limit so the runtime is sized against a "
            "real number instead of a fabricated one");

  // Unmeasured device with an automatic vram limit: the KV ceiling is the host budget.
  CapacityProviders host_only{std::make_shared<Provider>(std::nullopt, std::nullopt),
                              std::make_shared<Provider>(40'000, 10'000), nullptr};
  // The 10,000 B KV budget splits into 10 pages of 1000 B; at 16 tokens per page that is 160
  // tokens.
  auto b = SchedulerBudgets::create(ConfiguredLimits{}, host_only, FixedReservations{}, KvPageAccounting{1000, 16, false})
               .value();
  EXPECT_FALSE(b->resolved().vram.has_value());
  EXPECT_EQ(b->kv_page_budget().kv_budget_bytes, 10'000u);
  EXPECT_EQ(b->kv_page_budget().kv_pages, 10u);
  EXPECT_EQ(b->kv_page_budget().kv_tokens, 160u);
  auto snap = b->snapshot();
  // host_used matches the provider's 40,000 B total less its 10,000 B free, and no headroom is
  // left.
  EXPECT_EQ(snap.host_used, 30'000u);
  EXPECT_EQ(snap.host_headroom, 0u);
  EXPECT_EQ(snap.kv_limit, 10'000u);
  EXPECT_EQ(b->budget_view().snapshot().available, 10'000u);
}

TEST(KvPageBudget, DerivationTable) {
  auto capture = std::make_shared<Capture>();
  // The previous subscriber is kept so it can be restored once the table has run.
  auto previous = vantro::diag::set_subscriber(capture);
  struct Case {
    const char* name;
    std::uint64_t ceiling;
    FixedReservations fixed;
    KvPageAccounting acc;
    std::optional<KvPageBudget> want;
    const char* error;
    bool warns;
  };
  // In "reservation dropped", 9,000 B of reservations would leave 1,000 B, less than one 2,000 B
  // page. The expected budget therefore keeps all 10,000 B for 5 pages and 80 tokens, and one
  // warning is expected. In "applied", 500 + 500 + 1,000 B leaves 8,000 B: 4 pages and 64 tokens.
  const Case cases[] = {
      {"reservation dropped", 10'000, {std::nullopt, std::nullopt, 9'000}, {2'000, 16, false},
       KvPageBudget{10'000, 5, 80, 0, false}, nullptr, true},
      {"applied", 10'000, {500, 500, 1'000}, {2'000, 16, false}, KvPageBudget{8'000, 4, 64, 2'000, true}, nullptr,
       false},
      {"page does not fit", 1'000, {}, {2'000, 16, false}, std::nullopt,
       "cannot satisfy lowered resource limit: requested 1000 B, but at least 2000 B is required; the remaining 1000 "
       "B cannot hold one 2000 B KV page; raise the limit to at least 2000 B or reduce the model's fixed memory/KV "
       "page requirements",
       false},
      {"zero-byte page", 1'000, {}, {0, 16, false}, std::nullopt,
       "cannot satisfy lowered resource limit: requested 1000 B, but at least 0 B is required; the model reports a "
       "zero-byte KV page, so no valid page budget can be derived; raise the limit to at least 0 B or reduce the "
       "model's fixed memory/KV page requirements",
       false},
      {"unknown geometry, not required", 100, {std::nullopt, std::nullopt, 500}, {std::nullopt, 16, false},
       KvPageBudget{100, 0, 0, 0, false}, nullptr, true},
      {"unknown geometry, required", 100, {}, {std::nullopt, 16, true}, std::nullopt,
       "cannot derive the KV memory budget because per-layer KV page geometry is unknown (16 token(s) per page but "
       "no byte size); fix by declaring the decoder's KV ports at pipeline.workflow.serving.state_service.groups so "
       "the runtime can inspect the model's real KV head geometry",
       false},
      {"fixed overflow", 100, {1, std::numeric_limits<std::uint64_t>::max(), 1}, {1, 1, false}, std::nullopt,
       "cannot derive a valid resource budget because summing model weights, activations, and runtime overhead "
       "overflowed u64; the fixed VRAM reservations exceed the representable byte range; reduce the configured "
       "ceiling, fixed reservations, KV page size, or tokens per page",
       false},
      {"token overflow", std::numeric_limits<std::uint64_t>::max(), {}, {1, 4, false}, std::nullopt,
       "cannot derive a valid resource budget because multiplying KV pages by tokens per page overflowed u64; "
       "18446744073709551615 pages at 4 tokens per page exceed the representable token range; reduce the "
       "configured ceiling, fixed reservations, KV page size, or tokens per page",
       false},
  };
  for (const auto& c : cases) {
    // Events are cleared for each case so the warning count belongs to that case alone.
    capture->events.clear();
    auto r = derive_kv_page_budget(c.ceiling, c.fixed, c.acc);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
    // Warning cases must emit exactly one event, from the governor target and carrying a
    // reserved_bytes field.
    EXPECT_EQ(capture->events.size(), c.warns ? 1u : 0u) << c.name;
    if (c.warns) {
      EXPECT_EQ(capture->events[0].target, "vantro_scheduler::governor");
      EXPECT_NE(capture->events[0].field("reserved_bytes"), nullptr);
    }
  }
  vantro::diag::set_subscriber(previous);
}
