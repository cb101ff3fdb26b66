// The request adapter selection of a turn: read from the bound inputs, loaded through the
// pipeline's adapter cache and kept in the pipeline's prepared-adapter slot while the turn runs.
#pragma once

#include <expected>
#include <optional>

#include "pipeline/workflow/pipeline.hpp"
#include "pipeline/workflow/value_env.hpp"
#include "vantro/pipeline/media_adapters.hpp"

namespace vantro::engine::workflow {

// Fills the pipeline's prepared-adapter slot for a workflow with an adapter service; does nothing
// otherwise. On failure the slot is left as it was.
std::expected<void, EngineError> prepare_turn_adapters(WorkflowPipeline& pipeline, const ValueEnv& env);

// Empties the prepared-adapter slot when the turn returns, whatever its outcome.
class PreparedAdaptersRelease {
 public:
  explicit PreparedAdaptersRelease(WorkflowPipeline& pipeline) : pipeline_(pipeline) {}
  PreparedAdaptersRelease(const PreparedAdaptersRelease&) = delete;
  PreparedAdaptersRelease& operator=(const PreparedAdaptersRelease&) = delete;
  // A slot still borrowed here would be a fault of the turn; it is left for the next turn to replace.
  ~PreparedAdaptersRelease() {
    if (auto slot = pipeline_.state.prepared_adapters.write()) (*slot)->reset();
  }

 private:
  WorkflowPipeline& pipeline_;
};

// The host copy of a workflow value as adapters read it; a value whose memory has no host pointer
// is marked device-resident and carries no bytes.
std::expected<pipeline::HostTensor, EngineError> adapter_host_tensor(const WorkflowValue& value);

}  // namespace vantro::engine::workflow
