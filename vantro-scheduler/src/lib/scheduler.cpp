/*
 * Admits queued generation requests into a bounded running batch and charges their KV cache bytes
 * against a budget that is shared through a mutex. Requests join a FIFO waiting queue via enqueue.
 * admit_next takes the head and asks reserve for a byte grant, then either moves the request into
 * the running list or puts it back at the head, so a refused request blocks everything behind it.
 * Bytes reserved at admission are stored on the running entry, and give_back returns them when the
 * request is cancelled or its sequence finishes. Separately, BatchAdmissionPolicy checks that
 * every shape symbol has an aggregation and that each group's dimension product stays within its
 * limit.
 */
#include "vantro/scheduler/scheduler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "vantro/base/display.hpp"
#include "vantro/base/saturating.hpp"

namespace vantro::scheduler {
namespace {

using base::saturating_add;
using base::saturating_mul;
using base::saturating_sub;


}  // namespace

// With no ceiling attached, callers fall back to the budget's own limit. The ceiling is read
// before any budget lock is taken.
std::optional<std::uint64_t> KvBudgetView::read_ceiling() const {
  if (!ceiling_) return std::nullopt;
  return ceiling_->ceiling();
}

// The smaller of ceiling and limit wins: a 1000 B budget under a 500 B ceiling gives 500, and
// under a 5000 B ceiling it gives 1000.
std::uint64_t KvBudgetView::effective_limit() const {
  const auto cap = read_ceiling();
  std::lock_guard lock(budget_->mutex);
  return cap ? std::min(*cap, budget_->limit) : budget_->limit;
}

KvBudgetSnapshot KvBudgetView::snapshot() const {
  const auto cap = read_ceiling();
  std::lock_guard lock(budget_->mutex);
  const std::uint64_t limit = cap ? std::min(*cap, budget_->limit) : budget_->limit;
  // Available bytes saturate at zero, so a ceiling lowered below current usage reports 0 free
  // instead of wrapping.
  return {limit, budget_->used, saturating_sub(limit, budget_->used)};
}

// Renders whichever variant is held; any value that is not ByteBudget is read as BatchFull.
std::string AdmissionError::display() const {
  if (const auto* e = std::get_if<ByteBudget>(&value)) {
    return fmt::format(
        "scheduler admission failed: KV byte budget cannot reserve even one generated token for request {} on "
        "sequence {}: requested {} B for the full ceiling ({} prompt + {} max_new_tokens at {} B/token), minimum "
        "required {} B ({} prompt + 1 generated token), but only {} B free (used {} B of {} B limit, shortfall {} B; "
        "running {}/{} sequences); raise --vram-limit, reduce concurrent requests, shorten the prompt, or lower "
        "--max-new-tokens",
        e->request_id, e->seq_id, e->requested, e->prompt_tokens, e->max_tokens, e->bytes_per_token,
        e->minimum_required, e->prompt_tokens, e->available, e->used, e->limit, e->shortfall, e->running,
        e->max_batch_size);
  }
  const auto& b = std::get<BatchFull>(value);
  return fmt::format(
      "scheduler admission failed: running batch is full (running {} sequences, max_batch_size {}); wait for a "
      "running request to finish or raise SchedulerConfig::max_batch_size",
      b.running, b.max_batch_size);
}

// Request ids come from a post-incremented counter and stamps from a pre-incremented one. Nothing
// is charged here; bytes are reserved only in admit_next.
std::uint64_t Scheduler::enqueue(std::uint64_t seq_id, std::uint64_t prompt_tokens, std::uint64_t max_tokens,
                                 std::uint8_t caller_flag) {
  const std::uint64_t id = next_request_id_++;
  waiting_.push_back({id, seq_id, prompt_tokens, max_tokens, ++stamp_, caller_flag});
  return id;
}

// Without a view nothing is charged, and bytes only reports what the full request would need. With
// a view, the full (prompt + max_tokens) reservation is granted if it fits. Otherwise the free
// bytes are rounded down to whole tokens, provided that still covers the prompt plus one generated
// token. Example with P = 10, M = 100, B = 8 and 407 B free: full is 880, minimum is 88, granted
// is 8 × 50 = 400, tokens is 50, so 40 new tokens are allowed and a clamp is reported.
std::expected<Scheduler::Grant, AdmissionError> Scheduler::reserve(const Waiting& w) {
  const std::uint64_t P = w.prompt_tokens, M = w.max_tokens;
  if (!view_) {
    const std::uint64_t bytes =
        config_.bytes_per_token ? saturating_mul(saturating_add(P, M), *config_.bytes_per_token) : 0;
    return Grant{M, bytes, std::nullopt};
  }
  // A view with no per-token size, or a size of zero, disables byte accounting: the full
  // max_tokens is granted and the budget is left untouched.
  if (!config_.bytes_per_token || *config_.bytes_per_token == 0) return Grant{M, 0, std::nullopt};
  const std::uint64_t B = *config_.bytes_per_token;
  const std::uint64_t full = saturating_mul(saturating_add(P, M), B);
  const std::uint64_t minimum = saturating_mul(saturating_add(P, 1), B);
  const auto cap = view_->read_ceiling();
  KvByteBudget& budget = *view_->budget();
  std::uint64_t free = 0, granted = 0;
  {
    std::lock_guard lock(budget.mutex);
    const std::uint64_t limit = cap ? std::min(*cap, budget.limit) : budget.limit;
    free = saturating_sub(limit, budget.used);
    // Partial grants are whole multiples of B, so the leftover free bytes that cannot hold a token
    // stay unreserved.
    granted = free >= full ? full : B * (free / B);
    // Refusal happens before used is touched, so a failed admission charges nothing. The shortfall
    // is minimum − free, e.g. 88 − 87 = 1 B.
    if (granted < minimum) {
      return std::unexpected(AdmissionError{AdmissionError::ByteBudget{
          w.request_id, w.seq_id, P, M, B, full, minimum, budget.used, limit, free, saturating_sub(minimum, free),
          running_.size(), config_.max_batch_size}});
    }
    // Charging inside the same lock as the free check stops two concurrent reservations from both
    // claiming the same free bytes.
    budget.used = saturating_add(budget.used, granted);
  }
  if (granted == full) return Grant{M, full, std::nullopt};
  const std::uint64_t tokens = granted / B;
  // Refuses when the whole-token grant leaves no token past the prompt. In that case the bytes
  // just charged are returned first, and the limit is re-read so the reported usage reflects the
  // give-back.
  if (tokens <= P) {
    give_back(granted);
    const auto cap2 = view_->read_ceiling();
    std::lock_guard lock(budget.mutex);
    const std::uint64_t limit = cap2 ? std::min(*cap2, budget.limit) : budget.limit;
    return std::unexpected(AdmissionError{AdmissionError::ByteBudget{
        w.request_id, w.seq_id, P, M, B, full, minimum, budget.used, limit, free, saturating_sub(minimum, free),
        running_.size(), config_.max_batch_size}});
  }
  // Generation is capped both by what the caller asked for and by what the granted bytes allow
  // after the prompt.
  const std::uint64_t new_tokens = std::min(M, tokens - P);
  return Grant{new_tokens, granted, AdmissionClamp{M, new_tokens, full, granted, free}};
}

// Subtraction saturates at zero, so returning more bytes than are recorded as used leaves used at
// 0.
void Scheduler::give_back(std::uint64_t bytes) {
  if (!view_) return;
  KvByteBudget& budget = *view_->budget();
  std::lock_guard lock(budget.mutex);
  budget.used = saturating_sub(budget.used, bytes);
}

// The batch-full check comes before the queue is looked at, so a full batch with nothing waiting
// still yields BatchFull. An empty queue below the limit yields an empty optional.
std::expected<std::optional<Admission>, AdmissionError> Scheduler::admit_next() {
  if (running_.size() >= config_.max_batch_size)
    return std::unexpected(AdmissionError{AdmissionError::BatchFull{running_.size(), config_.max_batch_size}});
  if (waiting_.empty()) return std::optional<Admission>{};
  Waiting w = waiting_.front();
  waiting_.pop_front();
  auto grant = reserve(w);
  if (!grant) {
    // A refused request goes back to the head, which keeps FIFO order and blocks later requests
    // until bytes are freed.
    waiting_.push_front(w);
    return std::unexpected(std::move(grant.error()));
  }
  // The running entry keeps the reserved byte count so that cancel and finish can return exactly
  // what was charged; generated starts at 0.
  running_.push_back({grant->clamp, w.seq_id, w.request_id, w.prompt_tokens, 0, grant->max_tokens, w.stamp,
                      grant->reserved_bytes, w.flag});
  return Admission{w.request_id, w.seq_id, grant->max_tokens, grant->clamp};
}

// Removes every waiting entry with this id and the first running entry with it, returning that
// entry's bytes. An unknown id changes nothing.
void Scheduler::cancel_request(std::uint64_t request_id) {
  std::erase_if(waiting_, [&](const Waiting& w) { return w.request_id == request_id; });
  auto it = std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.request_id == request_id; });
  if (it != running_.end()) {
    give_back(it->reserved_bytes);
    running_.erase(it);
  }
}

// Looks up by sequence id, not request id, and releases only the first matching running entry.
void Scheduler::finish_sequence(std::uint64_t seq_id) {
  auto it = std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.seq_id == seq_id; });
  if (it == running_.end()) return;
  give_back(it->reserved_bytes);
  running_.erase(it);
}

// Tokens for a sequence that is not running are dropped.
void Scheduler::record_generated_token(std::uint64_t seq_id) {
  auto it = std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.seq_id == seq_id; });
  if (it != running_.end()) it->generated += 1;
}

std::optional<std::uint64_t> Scheduler::generated(std::uint64_t seq_id) const {
  auto it = std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.seq_id == seq_id; });
  if (it == running_.end()) return std::nullopt;
  return it->generated;
}

// ---- Batch admission policy ----------------------------------------------------------------------

std::string BatchPolicyError::display() const {
  struct V {
    std::string operator()(const MissingAggregation& e) const {
      return fmt::format(
          "batch admission policy references shape symbol '{}' but declares no aggregation; classify it as a summed "
          "packed/request count or a maximum padded/invariant extent",
          e.symbol);
    }
    std::string operator()(const MissingDimension& e) const {
      return fmt::format(
          "batch contribution for sequence {} does not resolve required shape symbol '{}'; bind every capacity "
          "symbol from the component's typed input contracts",
          e.sequence_id, e.symbol);
    }
    std::string operator()(const MissingMaterializedDimension& e) const {
      return fmt::format(
          "materialized batch does not resolve required shape symbol '{}'; validate the assembled invocation "
          "against its typed component inputs before backend enqueue",
          e.symbol);
    }
    std::string operator()(const DimensionOverflow& e) const {
      return fmt::format(
          "batch materialization overflowed while adding shape symbol '{}'; reject the group rather than wrapping "
          "its packed/request extent",
          e.symbol);
    }
    std::string operator()(const FootprintOverflow& e) const {
      return fmt::format(
          "batch materialized footprint for dimensions {} overflows usize; reduce the group before allocation",
          display::bracketed_names(e.dimensions));
    }
    std::string operator()(const BudgetExceeded& e) const {
      return fmt::format(
          "batch contribution for sequence {} materializes {} units for dimensions {}, exceeding the component "
          "limit {}; reduce this request's item/padding extent or use an artifact with a larger declared capacity",
          e.sequence_id, e.materialized, display::bracketed_names(e.dimensions), e.max_total);
    }
    std::string operator()(const MaterializedBudgetExceeded& e) const {
      return fmt::format(
          "assembled batch materializes {} units for dimensions {}, exceeding the component limit {}; split or "
          "reject the group before backend enqueue",
          e.materialized, display::bracketed_names(e.dimensions), e.max_total);
    }
    std::string operator()(const ZeroContributionLimit&) const {
      return "batch policy max_contributions must be at least one when present; omit it for no scheduler row limit";
    }
  };
  return std::visit(V{}, value);
}

namespace {
// The std::set removes duplicates and orders symbols byte-wise, so validate and materialize report
// the lexicographically first offending symbol.
std::set<std::string> referenced_symbols(const BatchAdmissionPolicy& p) {
  std::set<std::string> out;  // byte-wise order
  for (const auto& g : p.groups) out.insert(g.symbols.begin(), g.symbols.end());
  for (const auto& [name, role] : p.symbol_roles) out.insert(name);
  return out;
}
}  // namespace

// A present max_contributions of zero is rejected before any symbol is checked; an absent one
// means no row limit.
std::expected<void, BatchPolicyError> BatchAdmissionPolicy::validate() const {
  if (max_contributions && *max_contributions == 0)
    return std::unexpected(BatchPolicyError{BatchPolicyError::ZeroContributionLimit{}});
  for (const auto& s : referenced_symbols(*this)) {
    if (!aggregations.contains(s)) return std::unexpected(BatchPolicyError{BatchPolicyError::MissingAggregation{s}});
  }
  return {};
}

// Checks run in a fixed order: policy validity, then presence of every referenced symbol in dims,
// then each group's product against its max_total.
std::expected<void, BatchPolicyError> BatchAdmissionPolicy::materialize(
    const std::map<std::string, std::uint64_t>& dims) const {
  if (auto v = validate(); !v) return v;
  for (const auto& s : referenced_symbols(*this)) {
    if (!dims.contains(s))
      return std::unexpected(BatchPolicyError{BatchPolicyError::MissingMaterializedDimension{s}});
  }
  for (const auto& g : groups) {
    // A group with no symbols keeps the product at 1, so such a group with max_total 0 always
    // fails.
    std::uint64_t product = 1;
    for (const auto& s : g.symbols) {
      // Overflow is detected rather than wrapped, so a huge product is reported as
      // FootprintOverflow instead of slipping under max_total.
      if (__builtin_mul_overflow(product, dims.at(s), &product))
        return std::unexpected(BatchPolicyError{BatchPolicyError::FootprintOverflow{g.symbols}});
    }
    // Example: seq 8 and batch 9 give 72, which is above a limit of 64.
    if (product > g.max_total)
      return std::unexpected(
          BatchPolicyError{BatchPolicyError::MaterializedBudgetExceeded{g.symbols, product, g.max_total}});
  }
  return {};
}

}  // namespace vantro::scheduler
