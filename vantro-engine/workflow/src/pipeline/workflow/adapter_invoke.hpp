// Invokes of adapter components: the built-in adapter of the component's ABI runs over the pass's
// value environment through an `AdapterContext`, and its outputs are bound like any invocation's.
#pragma once

#include <expected>

#include "pipeline/workflow/interpreter.hpp"

namespace vantro::engine::workflow {

std::expected<void, EngineError> run_adapter_invoke(WorkflowPipeline& pipeline, const metadata::InvokeNode& invoke,
                                                    const InvokeSite& site, const metadata::WorkflowComponent& component,
                                                    const metadata::AdapterImplementation& adapter, PassTables& tables);

}  // namespace vantro::engine::workflow
