// Batch admission around one ONNX component invocation: the bound inputs must describe one request
// count the component can take, and its outputs must carry that same count.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "pipeline/workflow/host.hpp"
#include "pipeline/workflow/value_env.hpp"
#include "pipeline/workflow/values.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::workflow {

// False when admission cannot refuse or measure anything: no batch capacity and every port shared.
bool component_has_batching(const metadata::WorkflowComponent& contract);

// The invocation's logical request count, admitted against the component's batch capacity. The
// symbols are the pass's and those the invocation's inputs bound.
std::expected<std::uint64_t, EngineError> admit_invocation_batch(std::string_view component,
                                                                 const metadata::WorkflowComponent& contract,
                                                                 const PortBindings& inputs, const ValueEnv& env,
                                                                 const SymbolBindings& pass_symbols,
                                                                 const LocalSymbols& own_symbols);

// The produced outputs (by port) against the request count admitted before the run.
std::expected<void, EngineError> check_invocation_outputs(
    std::string_view component, const metadata::WorkflowComponent& contract, const PortBindings& inputs,
    const ValueEnv& env, std::span<const std::pair<std::string_view, const WorkflowValue*>> outputs,
    std::uint64_t request_count);

}  // namespace vantro::engine::workflow
