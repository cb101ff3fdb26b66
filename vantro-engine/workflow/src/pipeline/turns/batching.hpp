// Workflow values that carry several requests: request counts along batch layouts, validation of
// packed ownership chains, batch admission of a component before dispatch and the check of its
// outputs after the run. Pure validation and measurement; tensor data is never copied, except
// small device-resident ownership companions, which are read on the host.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors/admission_errors.hpp"
#include "vantro/metadata/types.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::engine::turns {

class BatchingError {
 public:
  enum class Kind : std::uint8_t {
    PackedAxis,
    OwnershipDepth,
    MissingCompanion,
    InvalidCompanion,
    InvalidOffset,
    TerminalExtent,
    OwnerExtent,
    OwnerOutsideLevel,
    OwnerOrder,
    RequestExtent,
    RequestCountMismatch,
    MissingBatchInput,
    UndeclaredCapacity,
    ContributionNotRequestLocal,
    MissingCapacityDimension,
    AmbiguousDimension,
    Admission,
    RequestIndex,
    LengthExtent,
    ArithmeticOverflow,
    EmptyComposition,
    CompositionDepth,
    CompositionNotLocal,
    PayloadExtent,
    OutOfMemory,
  };

  // The variant's fields; which are used depends on the kind (see `display`).
  Kind kind = Kind::OutOfMemory;
  std::string component;  // a component name, or "<workflow>"
  std::string value;      // value, first value, port or symbol
  std::string other;      // companion kind ("offsets", "owner", "payload"), or the second value
  std::string companion;
  std::string text;       // InvalidCompanion failure text, Admission source text
  std::uint64_t level = 0;
  std::int64_t a = 0;  // axis, depth, index, unit, actual, first count, request count
  std::int64_t b = 0;  // max depth, offset, owner, expected, count
  std::int64_t c = 0;  // parent count, required owner
  std::string_view operation;                    // ArithmeticOverflow: a static text
  std::optional<BatchFootprintError> footprint;  // Admission: the footprint the policy refused

  // The engine's typed form of the refusal; none for out of memory.
  std::optional<BatchAdmissionError> typed() const;
  std::string display() const;
};

// The error as it reaches the engine's callers: the typed `BatchAdmissionError`, or out of memory.
EngineError engine_error_from_batching(BatchingError error);

template <class T>
using BatchResult = std::expected<T, BatchingError>;

// Finds a value by name; null when nothing is bound under it.
using ValueLookup = std::function<const ort::OrtTensor*(const std::string&)>;

// The first batched value seen and its request count.
struct RequestCountTracker {
  std::optional<std::pair<std::string, std::uint64_t>> first;
};

struct OwnershipCompanions {
  std::vector<std::int64_t> offsets;
  std::vector<std::int64_t> owner;
};

inline constexpr std::uint64_t kMaxOwnershipDepth = 2;

BatchResult<std::vector<std::int64_t>> stage_device_ownership_metadata(std::string_view component,
                                                                       std::string_view value, std::uint64_t level,
                                                                       std::string_view kind,
                                                                       std::string_view companion,
                                                                       const ort::OrtTensor& tensor);
// Extent on `axis` divided by `factor` (1 for request-aligned values).
BatchResult<std::uint64_t> logical_request_count(std::string_view component, std::string_view value,
                                                 std::span<const std::int64_t> shape, std::uint64_t axis,
                                                 std::uint64_t factor);
BatchResult<void> record_request_count(std::string_view component, RequestCountTracker& tracker,
                                       std::string_view value, std::uint64_t count);
// The number of requests the chain describes (levels listed from the payload outwards).
BatchResult<std::uint64_t> validate_packed_ownership(std::string_view component, std::string_view value,
                                                     std::uint64_t payload_extent,
                                                     std::span<const OwnershipCompanions> levels, std::uint64_t depth,
                                                     std::optional<std::uint64_t> expected);
// The request count of `tensor` by its layout; none for shared, runtime-sequence or absent layouts.
BatchResult<std::optional<std::uint64_t>> value_request_count(std::string_view component, std::string_view value,
                                                              const ort::OrtTensor& tensor,
                                                              const metadata::BatchLayout& layout,
                                                              const ValueLookup& companions,
                                                              std::optional<std::uint64_t> expected = std::nullopt);

// The logical requests carried by a workflow's bound inputs (1 when none is batched).
BatchResult<std::uint64_t> workflow_request_count(const std::map<std::string, metadata::TensorContract>& inputs,
                                                  const ValueLookup& values);

enum class CapacityMode : std::uint8_t { Count, Extent };
using AdmissionPlan = std::map<std::string, CapacityMode>;

// Empty for a component without `batch_capacity`.
BatchResult<AdmissionPlan> plan_batch_admission(std::string_view component, const metadata::WorkflowComponent& contract);

struct ComponentBatch {
  std::uint64_t request_count = 1;
  std::map<std::string, std::uint64_t> measurements;
};

BatchResult<ComponentBatch> admit_component_batch(std::string_view component,
                                                  const metadata::WorkflowComponent& contract,
                                                  const ValueLookup& inputs,
                                                  const std::map<std::string, std::int64_t>& symbol_bindings,
                                                  bool skip_missing_ports,
                                                  std::optional<std::uint64_t> expected_requests);

BatchResult<void> check_batched_outputs(std::string_view component, const metadata::WorkflowComponent& contract,
                                        const ValueLookup& inputs, const ValueLookup& outputs,
                                        std::uint64_t request_count);

}  // namespace vantro::engine::turns
