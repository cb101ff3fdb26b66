/*
 * Tests the scheduler's admission order, its byte grants and clamps, its release paths, and the
 * batch admission policy checks. A fixed-ceiling stub and a helper that builds a view over a new
 * shared budget let each case start from a chosen limit and usage. Cases check exact grants,
 * clamps and error text. They also check that refused requests stay queued without charging bytes,
 * and that cancel and finish return reservations.
 */
#include <gtest/gtest.h>

#include "vantro/scheduler/scheduler.hpp"

using namespace vantro::scheduler;

namespace {

// Reports a constant ceiling so effective limits can be compared with the budget's own limit.
struct FixedCeiling : AdmissionCeiling {
  std::uint64_t value;
  explicit FixedCeiling(std::uint64_t v) : value(v) {}
  std::string debug() const override { return "FixedCeiling"; }
  std::uint64_t ceiling() const override { return value; }
};

// Each call creates its own shared budget, so views from separate calls never share usage.
KvBudgetView budget(std::uint64_t limit, std::uint64_t used = 0) {
  auto b = std::make_shared<KvByteBudget>();
  b->limit = limit;
  b->used = used;
  return KvBudgetView(b);
}

}  // namespace

TEST(Scheduler, BatchFullComesFirst) {
  // With max_batch_size 0 the batch is already full before anything is queued.
  Scheduler zero(SchedulerConfig{std::nullopt, 0});
  auto r = zero.admit_next();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "scheduler admission failed: running batch is full (running 0 sequences, max_batch_size 0); wait for a "
            "running request to finish or raise SchedulerConfig::max_batch_size");

  Scheduler one(SchedulerConfig{std::nullopt, 1});
  one.enqueue(7, 3, 4);
  ASSERT_TRUE(one.admit_next().value().has_value());
  EXPECT_FALSE(one.admit_next().has_value()) << "full list with an empty queue is BatchFull, not nothing";
  Scheduler empty(SchedulerConfig{std::nullopt, 1});
  EXPECT_FALSE(empty.admit_next().value().has_value());
}

TEST(Scheduler, GrantsClampAndRefusals) {
  struct Case {
    const char* name;
    std::uint64_t free;
    bool ok;
    std::uint64_t granted_tokens;
    std::optional<AdmissionClamp> clamp;
  };
  // P = 10, M = 100, B = 8: full 880 B, minimum 88 B.
  const Case cases[] = {
      {"exactly full", 880, true, 100, std::nullopt},
      {"between", 400, true, 40, AdmissionClamp{100, 40, 880, 400, 400}},
      {"rounded down to whole tokens", 407, true, 40, AdmissionClamp{100, 40, 880, 400, 407}},
      {"one below minimum", 87, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // Usage is set so exactly c.free bytes remain under a 1000 B limit; bytes_per_token is 8 and
    // max_batch_size is 4.
    auto view = budget(1000, 1000 - c.free);
    Scheduler s(SchedulerConfig{8, 4}, view);
    const auto id = s.enqueue(5, 10, 100);
    // A second small request waits behind the first, so a refusal can be seen blocking it.
    s.enqueue(6, 1, 1);
    auto r = s.admit_next();
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      const auto& e = std::get<AdmissionError::ByteBudget>(r.error().value);
      // A minimum of 88 B against 87 B free gives a 1 B shortfall.
      EXPECT_EQ(e.shortfall, 1u);
      EXPECT_EQ(s.waiting(), 2u) << "stays at the head, blocking the one behind";
      // The refused request is still at the head, so the next call fails again instead of
      // admitting the small request behind it.
      EXPECT_FALSE(s.admit_next().has_value());
      EXPECT_EQ(view.snapshot().used, 1000 - c.free) << "nothing charged";
      EXPECT_EQ(r.error().display(),
                "scheduler admission failed: KV byte budget cannot reserve even one generated token for request 0 on "
                "sequence 5: requested 880 B for the full ceiling (10 prompt + 100 max_new_tokens at 8 B/token), "
                "minimum required 88 B (10 prompt + 1 generated token), but only 87 B free (used 913 B of 1000 B "
                "limit, shortfall 1 B; running 0/4 sequences); raise --vram-limit, reduce concurrent requests, "
                "shorten the prompt, or lower --max-new-tokens");
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->request_id, id);
    EXPECT_EQ((*r)->max_tokens, c.granted_tokens) << c.name;
    EXPECT_EQ((*r)->clamp, c.clamp) << c.name;
    s.finish_sequence(5);
    EXPECT_EQ(view.snapshot().used, 1000 - c.free) << "finish gives the reservation back";
  }
}

TEST(Scheduler, NoByteAccountingCeilingCancelAndFinish) {
  auto view = budget(100);
  // A zero bytes_per_token disables accounting even with a view. A request needing 2000 tokens is
  // granted in full without charging the 100 B budget.
  Scheduler free_run(SchedulerConfig{0, 4}, view);
  free_run.enqueue(1, 1000, 1000);
  EXPECT_EQ(free_run.admit_next().value()->max_tokens, 1000u);
  EXPECT_EQ(view.snapshot().used, 0u);

  auto capped = budget(1000).with_ceiling(std::make_shared<FixedCeiling>(500));
  EXPECT_EQ(capped.effective_limit(), 500u);
  EXPECT_EQ(budget(1000).with_ceiling(std::make_shared<FixedCeiling>(5000)).effective_limit(), 1000u);

  Scheduler s(SchedulerConfig{10, 4}, capped);
  const auto a = s.enqueue(1, 10, 10);  // 200 B
  // Under the 500 B ceiling, (10 prompt + 10 new) × 10 B per token fits in full, so nothing is
  // clamped.
  ASSERT_TRUE(s.admit_next().has_value());
  EXPECT_EQ(capped.snapshot().used, 200u);
  s.record_generated_token(1);
  EXPECT_EQ(s.generated(1), 1u);
  // Neither an unknown request id nor an unknown sequence id changes usage.
  s.cancel_request(99);
  s.finish_sequence(42);
  EXPECT_EQ(capped.snapshot().used, 200u) << "unknown ids change nothing";
  s.cancel_request(a);
  EXPECT_EQ(capped.snapshot().used, 0u);
  EXPECT_EQ(s.running(), 0u);

  auto over = budget(1000, 50);
  Scheduler t(SchedulerConfig{10, 4}, over);
  // The request reserves (1 + 9) × 10 = 100 B, raising usage from 50 to 150. Once usage is
  // overwritten to 10, returning 100 B saturates at 0.
  t.enqueue(3, 1, 9);
  ASSERT_TRUE(t.admit_next().has_value());
  over.budget()->used = 10;  // someone else gave bytes back meanwhile
  t.finish_sequence(3);
  EXPECT_EQ(over.snapshot().used, 0u) << "saturates at 0";
}

TEST(BatchAdmissionPolicy, ValidationAndMaterialization) {
  BatchAdmissionPolicy p;
  // The last group has no symbols and a max_total of 0.
  p.groups = {{{"seq", "batch"}, 64}, {{"batch"}, 8}, {{}, 0}};
  auto r = p.validate();
  ASSERT_FALSE(r.has_value());
  // Both symbols lack aggregations; batch is reported because symbols are checked in byte order.
  EXPECT_EQ(std::get<BatchPolicyError::MissingAggregation>(r.error().value).symbol, "batch") << "byte order";
  p.aggregations = {{"seq", AggregationKind::MaxPadded}, {"batch", AggregationKind::SummedRequests}};
  auto empty_group = p.materialize({{"seq", 8}, {"batch", 4}});
  ASSERT_FALSE(empty_group.has_value()) << "an empty group is 1, above max_total 0";
  EXPECT_EQ(empty_group.error().display(),
            "assembled batch materializes 1 units for dimensions [], exceeding the component limit 0; split or "
            "reject the group before backend enqueue");
  p.groups.pop_back();
  EXPECT_TRUE(p.materialize({{"seq", 8}, {"batch", 4}}).has_value());
  // 8 × 9 = 72 exceeds the first group's limit of 64.
  EXPECT_EQ(p.materialize({{"seq", 8}, {"batch", 9}}).error().display(),
            "assembled batch materializes 72 units for dimensions [\"seq\", \"batch\"], exceeding the component "
            "limit 64; split or reject the group before backend enqueue");
  EXPECT_EQ(std::get<BatchPolicyError::MissingMaterializedDimension>(p.materialize({{"seq", 8}}).error().value).symbol,
            "batch");
  EXPECT_TRUE(std::holds_alternative<BatchPolicyError::FootprintOverflow>(
      p.materialize({{"seq", 1ull << 40}, {"batch", 1ull << 40}}).error().value));
  // A zero row limit fails validation even though the aggregations are now complete.
  p.max_contributions = 0;
  EXPECT_TRUE(std::holds_alternative<BatchPolicyError::ZeroContributionLimit>(p.validate().error().value));
}
