// The typed errors of the scheduler's request admission, of the batch footprint check and of
// packed-axis batch admission, as they reach the engine's callers. Each offers `display()`,
// `debug()` and converts into an EngineError (`BatchAdmissionError::Admission` with its
// footprint error as the next cause).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "session_errors.hpp"

namespace vantro::engine {

// A budget's symbol-to-extent list; displays as {"h": 4, "w": 8}.
using DimensionExtents = std::vector<std::pair<std::string, std::uint64_t>>;
// Only declared here; it renders the pairs in list order as a braced map, as the alias comment
// above shows.
std::string dimension_extents_text(const DimensionExtents& dimensions);

// Holds the reason the scheduler refused a request: either the running batch is already at its
// maximum size, or the byte budget could not take the request.
struct SchedulerAdmissionError {
  struct BatchFull {
    std::uint64_t running = 0, max_batch_size = 0;
  };
  struct ByteBudget {
    // These fields record the request and the state of the budget when admission was refused;
    // every one defaults to zero.
    std::uint64_t request_id = 0, seq_id = 0, prompt_tokens = 0, max_tokens = 0, bytes_per_token = 0, requested = 0,
                  minimum_required = 0, used = 0, limit = 0, available = 0, shortfall = 0, running = 0,
                  max_batch_size = 0;
  };
  // A default-constructed value holds BatchFull, the variant's first alternative, with both counts
  // at zero.
  std::variant<BatchFull, ByteBudget> value;
  std::string display() const;
  std::string debug() const;
};

// Holds one failure of the batch footprint check: a missing aggregation or dimension symbol, an
// overflowing dimension or footprint, a per-sequence or materialized budget that was exceeded, or
// a zero contribution limit.
struct BatchFootprintError {
  struct MissingAggregation {
    std::string symbol;
  };
  struct MissingDimension {
    std::uint64_t sequence_id = 0;
    std::string symbol;
  };
  struct MissingMaterializedDimension {
    std::string symbol;
  };
  struct DimensionOverflow {
    std::string symbol;
  };
  struct FootprintOverflow {
    DimensionExtents dimensions;
  };
  struct BudgetExceeded {
    std::uint64_t sequence_id = 0;
    // The extents are kept so that the display can show which dimensions produced the materialized
    // total.
    DimensionExtents dimensions;
    std::uint64_t materialized = 0, max_total = 0;
  };
  // Unlike BudgetExceeded, this names no sequence, only the extents and the totals.
  struct MaterializedBudgetExceeded {
    DimensionExtents dimensions;
    std::uint64_t materialized = 0, max_total = 0;
  };
  // Carries no fields, so its text depends only on the alternative chosen.
  struct ZeroContributionLimit {};
  // A default-constructed value holds MissingAggregation with an empty symbol.
  std::variant<MissingAggregation, MissingDimension, MissingMaterializedDimension, DimensionOverflow,
               FootprintOverflow, BudgetExceeded, MaterializedBudgetExceeded, ZeroContributionLimit>
      value;
  std::string display() const;
  std::string debug() const;
};

// The packed payload itself is checked like a companion.
enum class CompanionKind : std::uint8_t { Offsets, Owners, Payload };
// The word for Owners is the singular "owner", not the enumerator's plural.
std::string_view companion_kind_word(CompanionKind kind);  // "offsets", "owner" or "payload"

// Holds one reason a batch was refused. Most alternatives name the component and the input value
// so the failure can be located; the ones near the end carry only numbers.
struct BatchAdmissionError {
  struct PackedAxis { std::string component, value; std::uint64_t axis = 0; };
  struct OwnershipDepth { std::string component, value; std::uint64_t depth = 0, max_depth = 0; };
  struct MissingCompanion { std::string component, value; std::uint64_t level = 0; CompanionKind kind{}; std::string companion; };
  struct InvalidCompanion {
    std::string component, value;
    std::uint64_t level = 0;
    CompanionKind kind{};
    std::string companion, reason;
  };
  // The offset is signed so that a negative offset can be reported exactly as it was read.
  struct InvalidOffset { std::string component, value; std::uint64_t level = 0, index = 0; std::int64_t offset = 0; };
  struct TerminalExtent { std::string component, value; std::uint64_t level = 0, actual = 0, expected = 0; };
  struct OwnerExtent { std::string component, value; std::uint64_t level = 0, actual = 0, expected = 0; };
  struct OwnerOutsideLevel {
    std::string component, value;
    std::uint64_t level = 0, unit = 0;
    std::int64_t owner = 0;  // as read, possibly negative
    std::uint64_t parent_count = 0;
  };
  struct OwnerOrder { std::string component, value; std::uint64_t level = 0, unit = 0, actual = 0, expected = 0; };
  struct RequestExtent { std::string component, value; std::uint64_t actual = 0, expected = 0; };
  // Compares the request count of the first value read with that of a later value that disagrees
  // with it.
  struct RequestCountMismatch {
    std::string component, first_value;
    std::uint64_t first_count = 0;
    std::string value;
    std::uint64_t count = 0;
  };
  struct MissingBatchInput { std::string component, port; };
  struct UndeclaredCapacity { std::string component; std::uint64_t request_count = 0; };
  struct ContributionNotRequestLocal { std::string component; std::uint64_t sequence_id = 0, request_count = 0; };
  struct MissingCapacityDimension { std::string component, symbol; };
  struct AmbiguousDimension { std::string component, symbol; };
  // The footprint error is stored by value inside this alternative; per the header comment it
  // becomes the next cause.
  struct Admission { std::string component; BatchFootprintError source; };
  struct RequestIndex { std::uint64_t request = 0, request_count = 0; };
  struct LengthExtent { std::uint64_t level = 0, actual = 0, expected = 0; };
  // This is a string_view, so the text it points to must outlive the error, as a string literal
  // does.
  struct ArithmeticOverflow { std::string_view operation; };
  struct EmptyComposition {};
  struct CompositionDepth { std::uint64_t expected = 0, actual = 0; };
  struct CompositionNotLocal { std::uint64_t index = 0, request_count = 0; };
  struct PayloadExtent { std::uint64_t actual = 0, expected = 0; };
  // The variant has 24 alternatives; a default-constructed value holds PackedAxis with empty names
  // and axis zero.
  std::variant<PackedAxis, OwnershipDepth, MissingCompanion, InvalidCompanion, InvalidOffset, TerminalExtent,
               OwnerExtent, OwnerOutsideLevel, OwnerOrder, RequestExtent, RequestCountMismatch, MissingBatchInput,
               UndeclaredCapacity, ContributionNotRequestLocal, MissingCapacityDimension, AmbiguousDimension,
               Admission, RequestIndex, LengthExtent, ArithmeticOverflow, EmptyComposition, CompositionDepth,
               CompositionNotLocal, PayloadExtent>
      value;
  std::string display() const;
  std::string debug() const;
  // Among the three error types here, only this one declares causes, which it needs for the nested
  // footprint error.
  std::vector<std::string> causes() const;
};

// Each type here gets its trait through the shared CatalogueTraits base, instead of a hand-written
// specialization like those in component_errors.hpp.
template <> struct TypedErrorTraits<SchedulerAdmissionError> : CatalogueTraits<SchedulerAdmissionError> {};
template <> struct TypedErrorTraits<BatchFootprintError> : CatalogueTraits<BatchFootprintError> {};
template <> struct TypedErrorTraits<BatchAdmissionError> : CatalogueTraits<BatchAdmissionError> {};

}  // namespace vantro::engine
