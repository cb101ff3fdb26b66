// Lowering of a declared workflow (`pipeline.workflow`): the executable node tree with versioned
// effect tokens, the state resolution of every state cell, and the state checks.
//
// Pure and deterministic: maps are ordered byte-wise and every traversal is fixed, so the same
// declaration always yields the same trees, token names and diagnostics.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vantro/metadata/types.hpp"

namespace vantro::metadata {

// ---- Node tree -----------------------------------------------------------------------------------

// One use of an effect: the token current before the operation and the one it leaves.
struct EffectTransition {
  std::string consumes;
  std::string produces;
  friend bool operator==(const EffectTransition&, const EffectTransition&) = default;
};

enum class LoopCarrySource : std::uint8_t { Initializer, Explicit, PriorState };

struct WorkflowLoopCarry {
  std::string cell;
  std::string current;
  LoopCarrySource current_source = LoopCarrySource::Initializer;
  std::string body_input;
  std::string body_output;
  std::string next;
  EffectTransition read_effect;
  EffectTransition write_effect;
  friend bool operator==(const WorkflowLoopCarry&, const WorkflowLoopCarry&) = default;
};

struct WorkflowLoopEffect {
  std::string incoming;
  std::string body_input;
  std::string body_output;
  std::string produces;
  friend bool operator==(const WorkflowLoopEffect&, const WorkflowLoopEffect&) = default;
};

struct WorkflowBranchEffectMerge {
  std::string incoming;
  StringMap cases;
  std::optional<std::string> default_token;
  std::string produces;
  friend bool operator==(const WorkflowBranchEffectMerge&, const WorkflowBranchEffectMerge&) = default;
};

enum class TransferDevice : std::uint8_t { Cpu, Cuda, DirectMl, CoreMl, WebGpu, Npu };

struct WorkflowNode;

struct SequenceNode {
  std::vector<WorkflowNode> nodes;
};
struct InvokeNode {
  std::string component;
  StringMap inputs;
  StringMap outputs;
  std::map<std::string, EffectTransition> effects;
};
struct LoopNode {
  Box<WorkflowNode> setup;  // a SequenceNode
  Box<WorkflowNode> body;   // a SequenceNode
  std::string continue_when;
  std::string max_iterations;
  WorkflowLoopTermination termination = WorkflowLoopTermination::Predicate;
  std::optional<Box<WorkflowLoopIteration>> iteration;
  std::vector<WorkflowLoopCarry> carried;
  std::map<std::string, WorkflowLoopEffect> effects;
};
struct BranchNode {
  std::string predicate;
  std::map<std::string, WorkflowNode> cases;
  std::optional<Box<WorkflowNode>> default_node;
  std::map<std::string, WorkflowBranchOutput> outputs;
  std::map<std::string, WorkflowBranchEffectMerge> effects;
};
struct EmitNode {
  std::string value;
  std::optional<std::string> when;
  std::optional<std::string> valid_length;
  std::string output;
  std::optional<std::string> stream;
  WorkflowEmitMode mode = WorkflowEmitMode::Replace;
  std::optional<std::uint64_t> axis;
  std::string effect_name;  // always "stream"
  EffectTransition effect;
};
struct TransferNode {
  std::string input;
  std::string output;
  TransferDevice device = TransferDevice::Cpu;
};
struct ExecutionIslandNode {
  std::uint64_t id = 0;
};

struct WorkflowNode
    : std::variant<SequenceNode, InvokeNode, LoopNode, BranchNode, EmitNode, TransferNode, ExecutionIslandNode> {
  using variant::variant;
};

// ---- State resolution -------------------------------------------------------------------------------

struct StateWriteEdge {
  std::string label;
  std::string binding;
  std::optional<std::string> component;
  std::optional<std::string> port;
  friend auto operator<=>(const StateWriteEdge&, const StateWriteEdge&) = default;
};

// The innermost enclosing branch and the path through it (case position, or the number of cases
// for the default path).
struct BranchContext {
  std::uint64_t index = 0;
  std::uint64_t path = 0;
  friend auto operator<=>(const BranchContext&, const BranchContext&) = default;
};

// One possible producer of a cell's current value.
struct StateSource {
  std::string binding;
  std::optional<std::string> writer_label;
  std::optional<std::string> component;
  std::optional<std::string> port;
  std::string location;
  std::set<StateWriteEdge> edges;
  std::optional<BranchContext> branch;
  friend auto operator<=>(const StateSource&, const StateSource&) = default;
};
using StateSourceMap = std::map<std::string, std::set<StateSource>>;

// "initializer '{binding}'" without a writer label, else "'{label}' at '{location}'".
std::string describe_state_source(const StateSource& source);

struct LoopCarryRead {
  std::string binding;
  friend bool operator==(const LoopCarryRead&, const LoopCarryRead&) = default;
};
struct ComponentPortRead {
  std::string component;
  std::string port;
  std::string binding;
  friend bool operator==(const ComponentPortRead&, const ComponentPortRead&) = default;
};
using StateReadEdge = std::variant<LoopCarryRead, ComponentPortRead>;

// `LoopCarry { binding: "x" }` / `ComponentPort { component: "c", port: "p", binding: "b" }`.
std::string describe_read_edge(const StateReadEdge& edge);

struct ContinuationFinalWriter {
  std::string prompt_input;
  std::string tokens_output;
  friend bool operator==(const ContinuationFinalWriter&, const ContinuationFinalWriter&) = default;
};
using StateFinalWriter = std::variant<std::monostate, ContinuationFinalWriter, StateWriteEdge>;

struct StateGroupSummary {
  std::string name;
  StateGroupCapabilities capabilities;
  StateKind kind = StateKind::FullAttention;
  friend bool operator==(const StateGroupSummary&, const StateGroupSummary&) = default;
};

enum class StateUpdateKind : std::uint8_t { Replace, Append, IndexedScatter };
enum class StateCellCategory : std::uint8_t {
  AttentionCache, RecurrentState, TokenContext, GrammarGuidance, ContinuationState, PlainState,
};

struct StatePlanCell {
  std::optional<StateGroupSummary> service_group;
  std::string name;
  TensorContract contract;
  std::string initial_source;
  std::vector<StateReadEdge> readers;
  std::vector<StateWriteEdge> writers;
  StateFinalWriter final_writer;
  bool snapshot = false;
  bool fork = false;
  bool session_scoped = false;
  StateManagement management = StateManagement::Workflow;
  std::optional<StateReleaseBoundary> release_boundary;
  bool semantic = false;
  StateUpdateKind update = StateUpdateKind::Append;
  StateCellCategory category = StateCellCategory::PlainState;
};

struct LoweredWorkflow {
  std::vector<std::string> diagnostics;
  std::map<std::string, StatePlanCell> cells;
  std::map<std::string, StateGroupSummary> state_groups;
  // (cell, carry `next`) -> (carry-in value, its kind)
  std::map<std::pair<std::string, std::string>, std::pair<std::string, LoopCarrySource>> loop_writers;
  StateSourceMap terminal_sources;
};

struct WorkflowStatePlan {
  WorkflowNode root;  // a SequenceNode
  LoweredWorkflow lowered;
  StringMap initial_tokens;
};

class WorkflowLoweringError {
 public:
  enum class Kind : std::uint8_t { Lowering, OutOfMemory, Internal };
  Kind kind = Kind::Lowering;
  std::string message;
  // The lowering text unchanged; callers add their own prefixes.
  std::string text() const;
};

// The state resolution of a declaration; the state walk's findings go to `diagnostics`. Fails only
// for lack of memory.
std::expected<LoweredWorkflow, WorkflowLoweringError> lower_workflow(const WorkflowSpecWire& spec);

// Lowers the declaration and its top-level steps; fails with the first node-lowering text.
std::expected<WorkflowStatePlan, WorkflowLoweringError> plan_workflow_state(const WorkflowSpecWire& spec);

// The walk's diagnostics followed by the findings of the cell checks, in order of discovery.
std::expected<std::vector<std::string>, WorkflowLoweringError> resolve_state_cells(const WorkflowSpecWire& spec,
                                                                                  const LoweredWorkflow& lowered);

// How each session-state cell of a state plan reaches the next turn: the final writer is a
// conversation continuation, a loop carries it, or a component port reads it. Session cells with
// none of these (no reader at all) are listed in `uncarried` instead.
enum class SessionCarry : std::uint8_t { Continuation, LoopCarry, ComponentPort };
struct FixedShapePartition {
  std::map<std::string, SessionCarry> carried;
  std::set<std::string> uncarried;
};
FixedShapePartition partition_state_plan(const LoweredWorkflow& lowered);
// The same after lowering the declaration; fails only for lack of memory.
std::expected<FixedShapePartition, WorkflowLoweringError> partition_fixed_shape_values(const WorkflowSpecWire& spec);

// True when some cell's final writer is bound to `value`.
bool final_writer_binds_value(const LoweredWorkflow& lowered, std::string_view value);

}  // namespace vantro::metadata
