/*
 * Wraps one component invocation in batch checks. Before the run, admit_invocation_batch merges
 * symbol bindings and asks the turns batching layer for the request count. After the run,
 * check_invocation_outputs passes that same count back with the produced outputs. Both steps see
 * the inputs through a port-to-tensor lookup built from the bindings and the value environment,
 * and batching failures become engine errors.
 */
#include "pipeline/workflow/component_batch.hpp"

#include <map>
#include <string>
#include <variant>

#include "pipeline/turns/batching.hpp"
#include "vantro/base/try_context.hpp"

namespace vantro::engine::workflow {

namespace {

// A port counts as batched unless its layout is shared or runtime sequence state; any other
// batch_layout alternative counts as batched.
bool batched(const metadata::TensorContract& contract) {
  return !std::holds_alternative<metadata::SharedLayout>(contract.batch_layout) &&
         !std::holds_alternative<metadata::RuntimeSequenceState>(contract.batch_layout);
}

// The lookup captures inputs and env by reference, so it must not outlive them; an unbound port
// yields nullptr rather than an error.
turns::ValueLookup bound_inputs(const PortBindings& inputs, const ValueEnv& env) {
  return [&](const std::string& port) -> const ort::OrtTensor* {
    auto it = inputs.find(port);
    return it == inputs.end() ? nullptr : env.get(it->second);
  };
}

}  // namespace

bool component_has_batching(const metadata::WorkflowComponent& contract) {
  if (contract.batch_capacity) return true;
  for (const auto& [port, c] : contract.ports.inputs) {
    if (batched(c)) return true;
  }
  for (const auto& [port, c] : contract.ports.outputs) {
    if (batched(c)) return true;
  }
  return false;
}

std::expected<std::uint64_t, EngineError> admit_invocation_batch(std::string_view component,
                                                                 const metadata::WorkflowComponent& contract,
                                                                 const PortBindings& inputs, const ValueEnv& env,
                                                                 const SymbolBindings& pass_symbols,
                                                                 const LocalSymbols& own_symbols) {
  // Pass symbols go in first and the invocation's own symbols then overwrite them, so when both
  // bind the same name, the own value wins.
  std::map<std::string, std::int64_t> bindings(pass_symbols.begin(), pass_symbols.end());
  own_symbols.for_each([&](std::string_view name, std::int64_t value) { bindings.insert_or_assign(std::string(name), value); });
  VANTRO_TRY_ASSIGN_CONTEXT(
      auto batch,
      turns::admit_component_batch(component, contract, bound_inputs(inputs, env), bindings, false, std::nullopt),
      turns::engine_error_from_batching);
  return batch.request_count;
}

std::expected<void, EngineError> check_invocation_outputs(
    std::string_view component, const metadata::WorkflowComponent& contract, const PortBindings& inputs,
    const ValueEnv& env, std::span<const std::pair<std::string_view, const WorkflowValue*>> outputs,
    std::uint64_t request_count) {
  // Linear search over the produced pairs: the first pair with a matching port name wins, and a
  // missing port yields nullptr.
  const turns::ValueLookup produced = [&](const std::string& port) -> const ort::OrtTensor* {
    for (const auto& [name, value] : outputs) {
      if (name == port) return value;
    }
    return nullptr;
  };
  VANTRO_TRY_CONTEXT(turns::check_batched_outputs(component, contract, bound_inputs(inputs, env), produced, request_count),
                     turns::engine_error_from_batching);
  return {};
}

}  // namespace vantro::engine::workflow
