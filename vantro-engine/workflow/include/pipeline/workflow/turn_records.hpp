// The small records every participant of a turn exchanges: identifiers, stream baselines, the
// abort reason and the turn's outcome.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "engine/errors/session_errors.hpp"

namespace vantro::engine::workflow {

using TurnTransactionId = engine::TurnTransactionId;
struct TurnBaselineId {
  std::uint64_t value = 0;
  friend auto operator<=>(const TurnBaselineId&, const TurnBaselineId&) = default;
};
struct OutputStreamId {
  std::string value;
  friend auto operator<=>(const OutputStreamId&, const OutputStreamId&) = default;
};

// The position of one output stream when its turn was admitted.
struct OutputStreamBaseline {
  std::string output;
  OutputStreamId stream;
  std::uint64_t head = 0;
  std::uint64_t sequence = 0;
  std::uint64_t lineage = 0;
  bool closed = false;
  friend auto operator<=>(const OutputStreamBaseline&, const OutputStreamBaseline&) = default;
};

enum class AbortReason : std::uint8_t { ExecutionFailure, Cancellation, CommitFailure };

// How a resolved turn ended; kept in one byte with 2 meaning unresolved.
enum class TurnResolution : std::uint8_t { Committed = 0, Aborted = 1 };

struct TurnCommitted {
  TurnTransactionId transaction;
  TurnBaselineId baseline;
  friend bool operator==(const TurnCommitted&, const TurnCommitted&) = default;
};
struct TurnAbortToBaseline {
  TurnTransactionId transaction;
  TurnBaselineId baseline;
  AbortReason reason = AbortReason::ExecutionFailure;
  std::vector<OutputStreamBaseline> streams;
  friend bool operator==(const TurnAbortToBaseline&, const TurnAbortToBaseline&) = default;
};
using TurnOutcome = std::variant<TurnCommitted, TurnAbortToBaseline>;

// One step container a workflow location lies in; variants in sort order.
struct LoopSetupSegment {
  std::string path;
};
struct LoopBodySegment {
  std::string path;
};
struct BranchCaseSegment {
  std::string path;
  std::string key;
};
struct BranchDefaultSegment {
  std::string path;
};
using WorkflowLocationSegment = std::variant<LoopSetupSegment, LoopBodySegment, BranchCaseSegment, BranchDefaultSegment>;
using WorkflowLocationPath = std::vector<WorkflowLocationSegment>;

bool workflow_path_eq(const WorkflowLocationPath& a, const WorkflowLocationPath& b);
// Segment by segment: variant order, then path, then key; a proper prefix orders first.
std::strong_ordering workflow_path_cmp(const WorkflowLocationPath& a, const WorkflowLocationPath& b);

}  // namespace vantro::engine::workflow
