// The step interpreter of a workflow pass: sequences, invocations (hosted, ONNX, bindings), loops
// with carried state, branches on environment copies, emits and transfers.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "pipeline/workflow/host.hpp"
#include "pipeline/workflow/pipeline.hpp"

namespace vantro::engine::workflow {

using InstanceCounters = std::unordered_map<std::string, std::uint64_t, ValueNameHash, std::equal_to<>>;
using CarryBindings = std::unordered_map<std::string, std::string, ValueNameHash, std::equal_to<>>;
using ComponentOverrides = std::unordered_map<std::string, std::string, ValueNameHash, std::equal_to<>>;

// The growing value of an Append emit whose leading extents are 1: appended in place, amortised,
// and written to the env as one tensor when flushed.
struct AppendBuffer {
  std::vector<std::uint8_t> bytes;
  std::vector<std::int64_t> shape;
  ort::TensorElementType type = ort::TensorElementType::Int64;
  std::size_t axis = 0;
};
using AppendBuffers = std::unordered_map<std::string, AppendBuffer, ValueNameHash, std::equal_to<>>;

// The tables one pass runs over; a branch arm runs on copies of `env` and `carries`.
struct PassTables {
  ValueEnv* env = nullptr;
  SymbolBindings* symbols = nullptr;
  const ExemptSymbols* exempt = nullptr;
  std::uint64_t rows = 1;
  InstanceCounters* counters = nullptr;
  CarryBindings* carries = nullptr;
  const ComponentOverrides* overrides = nullptr;
  OutputPublicationJournal* journal = nullptr;
  PassRecord* record = nullptr;
  WorkflowHost* host = nullptr;
  // Contracts the host lists, read once per pass.
  const std::vector<std::string>* host_contracts = nullptr;
  // Absent: appends rebuild the output value each time.
  AppendBuffers* appends = nullptr;
};

// Writes every append buffer into the env under its output name.
std::expected<void, EngineError> flush_append_buffers(PassTables& tables);

std::expected<void, EngineError> execute_workflow_step(WorkflowPipeline& pipeline, const metadata::WorkflowNode& node,
                                                       PassTables& tables);

// Loop pieces, also driven one iteration at a time by the per-token drive.
std::expected<std::uint64_t, EngineError> setup_workflow_loop(WorkflowPipeline& pipeline, const metadata::LoopNode& loop,
                                                              PassTables& tables);
std::expected<bool, EngineError> run_workflow_loop(WorkflowPipeline& pipeline, const metadata::LoopNode& loop,
                                                   std::uint64_t iteration, PassTables& tables);
std::expected<WorkflowValue, EngineError> loop_iteration_value(std::uint64_t iteration,
                                                               const metadata::TensorContract& contract,
                                                               const SymbolBindings& symbols);
// The next carried value: active rows from `next`, inactive rows keep `current`.
std::expected<WorkflowValue, EngineError> mix_active_rows(const WorkflowValue& current, const WorkflowValue& next,
                                                          std::span<const std::uint8_t> mask, std::uint64_t rows,
                                                          const metadata::WorkflowStateCell& cell);

// The values a pass leaves for its declared outputs: O, O.row.*, and O.<digits>.
std::map<std::string, WorkflowValue> collect_workflow_outputs(const WorkflowPipeline& pipeline, ValueEnv& env);

// Elements of a token value as 32-bit ids.
std::expected<std::vector<TokenId>, EngineError> emitted_token_ids(const WorkflowValue& value);

}  // namespace vantro::engine::workflow
