// Request admission against a shared KV byte budget, and the batch admission policy of
// packed-axis batching.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantro::scheduler {

// Per-scheduler settings; max_batch_size bounds how many sequences run at once, as reported in the
// BatchFull error.
struct SchedulerConfig {
  std::optional<std::uint64_t> bytes_per_token;
  std::uint64_t max_batch_size = 32;
};

// The pool shared by every view and scheduler built from it. The mutex guards limit and used, and
// SchedulerBudgets::create sets the limit to the derived KV budget bytes.
struct KvByteBudget {
  std::mutex mutex;
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
};

// Caps the budget at run time.
class AdmissionCeiling {
 public:
  // Implementations are shared through shared_ptr and may be swapped onto a view with
  // with_ceiling.
  virtual ~AdmissionCeiling() = default;
  virtual std::string debug() const = 0;
  // Byte value that caps the budget's limit for admission.
  virtual std::uint64_t ceiling() const = 0;
};

// limit, used and available as one reading, so the three agree with one another.
struct KvBudgetSnapshot {
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
  std::uint64_t available = 0;
};

// A shared budget and an optional ceiling; copies share both.
class KvBudgetView {
 public:
  // A null ceiling means the budget's own limit applies unchanged.
  explicit KvBudgetView(std::shared_ptr<KvByteBudget> budget, std::shared_ptr<AdmissionCeiling> ceiling = nullptr)
      : budget_(std::move(budget)), ceiling_(std::move(ceiling)) {}
  std::uint64_t effective_limit() const;
  KvBudgetSnapshot snapshot() const;
  // Returns a new view that shares the same byte budget but carries a different ceiling; this view
  // is left unchanged.
  KvBudgetView with_ceiling(std::shared_ptr<AdmissionCeiling> ceiling) const { return KvBudgetView(budget_, std::move(ceiling)); }
  const std::shared_ptr<KvByteBudget>& budget() const { return budget_; }
  // The ceiling's value, read before the budget's mutex is taken; none without a ceiling.
  std::optional<std::uint64_t> read_ceiling() const;

 private:
  std::shared_ptr<KvByteBudget> budget_;
  std::shared_ptr<AdmissionCeiling> ceiling_;
};

// Recorded when admission reduced a request to fit the available bytes: the requested and granted
// token counts and byte amounts, plus what was available at that moment.
struct AdmissionClamp {
  std::uint64_t requested_max_tokens, granted_max_tokens, requested_bytes, granted_bytes, available_bytes;
  friend bool operator==(const AdmissionClamp&, const AdmissionClamp&) = default;
};

// Result of a successful admission; clamp is set only when the grant was smaller than the request.
struct Admission {
  std::uint64_t request_id = 0;
  std::uint64_t seq_id = 0;
  std::uint64_t max_tokens = 0;
  std::optional<AdmissionClamp> clamp;
};

struct AdmissionError {
  // Full accounting of a byte-budget refusal: the request, the bytes it needed and its minimum,
  // the pool's state, the shortfall, and the batch occupancy.
  struct ByteBudget {
    std::uint64_t request_id, seq_id, prompt_tokens, max_tokens, bytes_per_token, requested, minimum_required, used,
        limit, available, shortfall, running, max_batch_size;
  };
  struct BatchFull {
    std::uint64_t running, max_batch_size;
  };
  std::variant<ByteBudget, BatchFull> value;
  std::string display() const;
};

// Queues requests in arrival order and moves them into the running set. When built without a view,
// it has no shared byte budget.
class Scheduler {
 public:
  explicit Scheduler(SchedulerConfig config) : config_(config) {}
  Scheduler(SchedulerConfig config, KvBudgetView view) : config_(config), view_(std::move(view)) {}

  // Returns the request id that cancel_request accepts; the sequence id is the key used by
  // finish_sequence and record_generated_token.
  std::uint64_t enqueue(std::uint64_t seq_id, std::uint64_t prompt_tokens, std::uint64_t max_tokens,
                        std::uint8_t caller_flag = 0);
  // Admits the oldest waiting request; nothing when the queue is empty.
  std::expected<std::optional<Admission>, AdmissionError> admit_next();
  // Takes a request id from enqueue; finish_sequence takes a sequence id instead.
  void cancel_request(std::uint64_t request_id);
  void finish_sequence(std::uint64_t seq_id);
  void record_generated_token(std::uint64_t seq_id);

  std::size_t waiting() const { return waiting_.size(); }
  std::size_t running() const { return running_.size(); }
  // Generated-token count of a running sequence.
  std::optional<std::uint64_t> generated(std::uint64_t seq_id) const;

 private:
  // A queued request together with its arrival stamp and the caller's flag byte.
  struct Waiting {
    std::uint64_t request_id, seq_id, prompt_tokens, max_tokens, stamp;
    std::uint8_t flag;
  };
  // An admitted sequence keeps the bytes it reserved, so that amount can be handed back through
  // give_back.
  struct Running {
    std::optional<AdmissionClamp> clamp;
    std::uint64_t seq_id, request_id, prompt_tokens, generated, max_tokens, stamp, reserved_bytes;
    std::uint8_t flag;
  };
  // What reserve granted: a possibly reduced token count, the bytes taken from the pool, and the
  // clamp record when a reduction happened.
  struct Grant {
    std::uint64_t max_tokens, reserved_bytes;
    std::optional<AdmissionClamp> clamp;
  };
  std::expected<Grant, AdmissionError> reserve(const Waiting& w);
  void give_back(std::uint64_t bytes);

  SchedulerConfig config_;
  // Empty when the scheduler was built without a view.
  std::optional<KvBudgetView> view_;
  std::uint64_t next_request_id_ = 0;
  // Counter stored as the stamp on queued and running entries.
  std::uint64_t stamp_ = 0;
  std::deque<Waiting> waiting_;
  std::vector<Running> running_;
};

// ---- Batch admission policy ----------------------------------------------------------------------

enum class AggregationKind { SummedPacked, SummedRequests, MaxPadded, MaxInvariant };

// Symbols whose materialized sizes are checked together against max_total.
struct DimensionGroup {
  std::vector<std::string> symbols;
  std::uint64_t max_total = 0;
};

// Each alternative names the symbol, sequence or dimensions involved, and the figures that
// exceeded a limit.
struct BatchPolicyError {
  struct MissingAggregation { std::string symbol; };
  struct MissingDimension { std::uint64_t sequence_id; std::string symbol; };
  struct MissingMaterializedDimension { std::string symbol; };
  struct DimensionOverflow { std::string symbol; };
  struct FootprintOverflow { std::vector<std::string> dimensions; };
  struct BudgetExceeded { std::uint64_t sequence_id; std::vector<std::string> dimensions; std::uint64_t materialized, max_total; };
  struct MaterializedBudgetExceeded { std::vector<std::string> dimensions; std::uint64_t materialized, max_total; };
  struct ZeroContributionLimit {};
  std::variant<MissingAggregation, MissingDimension, MissingMaterializedDimension, DimensionOverflow,
               FootprintOverflow, BudgetExceeded, MaterializedBudgetExceeded, ZeroContributionLimit>
      value;
  std::string display() const;
};

struct BatchAdmissionPolicy {
  // Upper bound on contributions; the ZeroContributionLimit error exists for a limit of zero.
  std::optional<std::uint64_t> max_contributions;
  std::vector<DimensionGroup> groups;
  // How each symbol's per-sequence sizes combine into a batch size; a symbol missing here is
  // reported as MissingAggregation.
  std::map<std::string, AggregationKind> aggregations;
  std::map<std::string, std::string> symbol_roles;  // only its keys are referenced here

  std::expected<void, BatchPolicyError> validate() const;
  // Checks concrete dimension sizes, keyed by symbol, against the policy's groups.
  std::expected<void, BatchPolicyError> materialize(const std::map<std::string, std::uint64_t>& dims) const;
};

}  // namespace vantro::scheduler
