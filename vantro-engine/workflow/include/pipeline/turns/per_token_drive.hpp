// The per-token drive's eligibility: a workflow that is one flat generation loop (decode, then
// token policy, per iteration) can be driven one iteration at a time; every feature that needs a
// complete pass is refused before the drive starts.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "pipeline/workflow/binding.hpp"
#include "pipeline/workflow/interpreter.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/lowering.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::turns {

// What the eligibility check reads of the engine's workflow state.
struct PerTokenDriveFacts {
  const metadata::WorkflowSpecWire* workflow = nullptr;
  const metadata::WorkflowNode* root = nullptr;  // the lowered step tree
  bool declares_adapter_service = false;
  std::size_t fused_islands = 0;
};

// The generation loop at the root: through Sequences of exactly one step, to a Loop.
std::expected<const metadata::LoopNode*, EngineError> per_token_drive_loop(const metadata::WorkflowNode& root);

// The first reason the workflow cannot be driven per token, or nothing.
std::optional<std::string> per_token_drive_ineligibility(const PerTokenDriveFacts& facts);

// A generation loop run one iteration at a time. It has no turn transaction and no journal: its
// emits store their values but publish nothing.
class PerTokenDrive {
 public:
  PerTokenDrive() = default;
  PerTokenDrive(const PerTokenDrive&) = delete;
  PerTokenDrive& operator=(const PerTokenDrive&) = delete;
  PerTokenDrive(PerTokenDrive&&) = default;
  PerTokenDrive& operator=(PerTokenDrive&&) = default;

  std::uint64_t next_iteration() const { return next_; }
  std::uint64_t iteration_bound() const { return bound_; }
  const workflow::ValueEnv& values() const { return env_; }

 private:
  friend std::expected<PerTokenDrive, EngineError> prepare_per_token_drive(workflow::WorkflowPipeline&,
                                                                           workflow::PassContext,
                                                                           const std::vector<std::string>&,
                                                                           workflow::WorkflowHost*, const PerTokenDriveFacts&);
  friend std::expected<bool, EngineError> step_per_token_drive(PerTokenDrive&, workflow::WorkflowPipeline&,
                                                               workflow::WorkflowHost*);
  friend std::expected<std::vector<std::int64_t>, EngineError> per_token_drive_emitted_tokens(
      const PerTokenDrive&, const workflow::WorkflowPipeline&);
  workflow::PassTables tables(workflow::WorkflowHost* host);

  workflow::ValueEnv env_;
  workflow::SymbolBindings symbols_;
  workflow::ExemptSymbols exempt_;
  workflow::ComponentOverrides overrides_;
  workflow::InstanceCounters counters_;
  workflow::CarryBindings carries_;
  workflow::AppendBuffers appends_;
  workflow::PassRecord record_;
  std::vector<std::string> host_contracts_;
  std::uint64_t rows_ = 1;
  std::uint64_t bound_ = 0;
  std::uint64_t next_ = 0;
};

// Refuses an ineligible workflow (the reason is the message), prepares the pass and runs the
// loop's setup. `facts.workflow` and `facts.root` default to the pipeline's own.
std::expected<PerTokenDrive, EngineError> prepare_per_token_drive(workflow::WorkflowPipeline& pipeline,
                                                                  workflow::PassContext context,
                                                                  const std::vector<std::string>& host_contracts,
                                                                  workflow::WorkflowHost* host,
                                                                  const PerTokenDriveFacts& facts = {});
// Runs the next iteration: true when more may follow, false once the loop finished.
std::expected<bool, EngineError> step_per_token_drive(PerTokenDrive& drive, workflow::WorkflowPipeline& pipeline,
                                                      workflow::WorkflowHost* host);
// The first declared `tokens` output as host int64 (empty when there is none).
std::expected<std::vector<std::int64_t>, EngineError> per_token_drive_emitted_tokens(
    const PerTokenDrive& drive, const workflow::WorkflowPipeline& pipeline);
// The drive's emitted token stream equals `committed`, or the stream-identity error.
std::expected<void, EngineError> check_token_stream_identity(const workflow::WorkflowPipeline& pipeline,
                                                             const PerTokenDrive& drive,
                                                             std::span<const TokenId> committed);

}  // namespace vantro::engine::turns
