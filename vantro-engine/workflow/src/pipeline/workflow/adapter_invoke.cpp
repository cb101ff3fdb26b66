/*
 * Runs one Invoke whose component is implemented by a built-in adapter. run_adapter_invoke checks
 * each bound input against its port contract, looks up the handler by ABI and version, and hands
 * it an EnvAdapterContext. Through that context the handler reads env values as host tensors,
 * checks its ports and stores its outputs. The context shares one SymbolBindings with the input
 * checks, so extents learned from the inputs constrain both the adapter's checks and the outputs.
 * Outputs are converted back to tensors and checked, then inserted into the env only after all of
 * them exist and pass.
 */
#include "pipeline/workflow/adapter_invoke.hpp"

#include <cstring>
#include <map>

#include <fmt/format.h>

#include "engine/errors/component_errors.hpp"
#include "vantro/pipeline/media_adapters.hpp"

namespace vantro::engine::workflow {
namespace {

using pipeline::AdapterError;
using pipeline::HostTensor;
using Dtype = HostTensor::Dtype;
using ort::TensorElementType;

// Maps a tensor element type to the host dtype adapters read. Any type outside these eight yields
// nullopt, which to_host reports as an error.
std::optional<Dtype> host_dtype(TensorElementType type) {
  switch (type) {
    case TensorElementType::Float32: return Dtype::Float32;
    case TensorElementType::Float16: return Dtype::Float16;
    case TensorElementType::BFloat16: return Dtype::BFloat16;
    case TensorElementType::Int64: return Dtype::Int64;
    case TensorElementType::Int32: return Dtype::Int32;
    case TensorElementType::Int8: return Dtype::Int8;
    case TensorElementType::Uint8: return Dtype::Uint8;
    case TensorElementType::Bool: return Dtype::Bool;
    default: return std::nullopt;
  }
}

// Inverse of host_dtype for every Dtype enumerator, so a value taken through to_host and back
// through from_host keeps its element type.
TensorElementType element_type(Dtype dtype) {
  switch (dtype) {
    case Dtype::Float32: return TensorElementType::Float32;
    case Dtype::Float16: return TensorElementType::Float16;
    case Dtype::BFloat16: return TensorElementType::BFloat16;
    case Dtype::Int64: return TensorElementType::Int64;
    case Dtype::Int32: return TensorElementType::Int32;
    case Dtype::Int8: return TensorElementType::Int8;
    case Dtype::Uint8: return TensorElementType::Uint8;
    case Dtype::Bool: return TensorElementType::Bool;
  }
  // Reached only for a value outside the enumerators, which then maps to Uint8.
  return TensorElementType::Uint8;
}

// Fails when the element type has no host dtype or when as_bytes fails. Otherwise the bytes are
// copied into a new vector, so the host tensor owns its data apart from the env value.
std::expected<HostTensor, EngineError> to_host(std::string_view name, const WorkflowValue& value) {
  const auto dtype = host_dtype(value.element_type());
  if (!dtype) {
    return std::unexpected(workflow_error(fmt::format("workflow value '{}' has an element type no adapter reads", name)));
  }
  VANTRO_TRY_ASSIGN(const auto bytes, value.as_bytes());
  return HostTensor{*dtype, value.shape(), std::vector<std::uint8_t>(bytes.begin(), bytes.end()), false};
}

// Moves the bytes and shape into OrtTensor::from_raw_bytes with the matching element type. The
// argument is consumed, which is why check works on a copy.
std::expected<WorkflowValue, EngineError> from_host(HostTensor value) {
  VANTRO_TRY_ASSIGN(auto tensor, ort::OrtTensor::from_raw_bytes(std::move(value.bytes), std::move(value.shape),
                                                               element_type(value.dtype)));
  return tensor;
}

// The adapter's view of one invocation: host copies of the env's values, port contract checks
// with the invocation's symbols, and the outputs it binds (written to the env only after it
// succeeds).
class EnvAdapterContext final : public pipeline::AdapterContext {
 public:
  // Holds references only, so the pipeline, component, tables, symbols, selection and cache must
  // outlive the context; run_adapter_invoke keeps it on its own stack for the handler call.
  EnvAdapterContext(const WorkflowPipeline& pipeline, const metadata::WorkflowComponent& component, PassTables& tables,
                    SymbolBindings& symbols, const std::optional<pipeline::AdapterSelection>& prepared,
                    const pipeline::AdapterCache& cache)
      : pipeline_(pipeline), component_(component), tables_(tables), symbols_(symbols), prepared_(prepared),
        cache_(cache) {}

  const metadata::PreprocessingSpec* preprocessing() const override {
    return pipeline_.preprocessing ? &*pipeline_.preprocessing : nullptr;
  }
  // Lookup order is the adapter's own outputs, then values already converted, then the env, so an
  // output the adapter inserted shadows an env value of the same name. A missing value and one
  // whose conversion fails both yield nullptr, so the adapter cannot tell them apart.
  const HostTensor* value(const std::string& value_name) const override {
    if (auto it = produced_.find(value_name); it != produced_.end()) return &it->second;
    if (auto it = read_.find(value_name); it != read_.end()) return &it->second;
    const auto* value = tables_.env->get(value_name);
    if (!value) return nullptr;
    auto host = to_host(value_name, *value);
    if (!host) return nullptr;
    // The converted copy is cached in the mutable read_ map. std::map nodes stay put on later
    // inserts, so the returned pointer stays valid while the context lives.
    return &read_.emplace(value_name, std::move(*host)).first->second;
  }
  bool declares_input_port(const std::string& port) const override { return component_.ports.inputs.contains(port); }
  bool declares_output_port(const std::string& port) const override { return component_.ports.outputs.contains(port); }
  std::expected<void, AdapterError> check_input(const std::string& port, const std::string& value_name,
                                                const HostTensor& value) override {
    return check(component_.ports.inputs, port, value_name, value);
  }
  std::expected<void, AdapterError> check_output(const std::string& port, const std::string& value_name,
                                                 const HostTensor& value) override {
    return check(component_.ports.outputs, port, value_name, value);
  }
  // Inserting the same name again replaces the earlier tensor. Nothing reaches the env until
  // run_adapter_invoke moves these out after the handler returns.
  void insert(const std::string& value_name, HostTensor value) override {
    produced_.insert_or_assign(value_name, std::move(value));
  }
  const metadata::ComponentContract* contract() const override {
    return component_.contract ? &*component_.contract : nullptr;
  }
  const pipeline::AdapterSelection* request_adapter_context() const override {
    return prepared_ ? &*prepared_ : nullptr;
  }
  const pipeline::AdapterCache* adapter_cache() const override { return &cache_; }

  std::map<std::string, HostTensor>& produced() { return produced_; }

 private:
  // A port with no contract passes unchecked. Otherwise the value is checked with the invocation's
  // shared symbols but with an empty exemption set, whereas run_adapter_invoke's own checks pass
  // tables.exempt.
  std::expected<void, AdapterError> check(const std::map<std::string, metadata::TensorContract>& ports,
                                          const std::string& port, const std::string& value_name,
                                          const HostTensor& value) {
    auto contract = ports.find(port);
    if (contract == ports.end()) return {};
    // from_host consumes its argument while the adapter still owns value, so the check converts a
    // copy.
    HostTensor copy = value;
    auto tensor = from_host(std::move(copy));
    if (!tensor) return std::unexpected(AdapterError{tensor.error().to_string()});
    if (auto checked = check_value_contract(value_name, *tensor, contract->second, symbols_, {}); !checked) {
      return std::unexpected(AdapterError{checked.error().to_string()});
    }
    return {};
  }

  const WorkflowPipeline& pipeline_;
  const metadata::WorkflowComponent& component_;
  PassTables& tables_;
  SymbolBindings& symbols_;
  const std::optional<pipeline::AdapterSelection>& prepared_;
  const pipeline::AdapterCache& cache_;
  // Mutable because value() is const yet fills this cache the first time each name is read.
  mutable std::map<std::string, HostTensor> read_;
  std::map<std::string, HostTensor> produced_;
};

}  // namespace

std::expected<void, EngineError> run_adapter_invoke(WorkflowPipeline& pipeline, const metadata::InvokeNode& invoke,
                                                    const InvokeSite& site, const metadata::WorkflowComponent& component,
                                                    const metadata::AdapterImplementation& adapter, PassTables& tables) {
  // Inputs: every bound value present and within its port contract, learning the invocation's symbols.
  SymbolBindings symbols;
  for (const auto& [port, value_name] : invoke.inputs) {
    const auto* value = tables.env->get(value_name);
    // A bound input missing from the env stops the invoke before any adapter is looked up.
    if (!value) {
      return std::unexpected(unavailable_component_input_error(invoke.component, port, value_name));
    }
    if (auto contract = component.ports.inputs.find(port); contract != component.ports.inputs.end()) {
      // Each checked input may bind shape symbols, and later inputs, the adapter's port checks and
      // the output checks must agree with them.
      VANTRO_TRY(check_value_contract(value_name, *value, contract->second, symbols, *tables.exempt));
    }
  }
  // The handler is chosen by the adapter's ABI name and version; an unknown pair fails before the
  // context is built.
  const auto handler = pipeline::find_builtin_adapter(adapter.abi, adapter.version);
  if (!handler) {
    return std::unexpected(workflow_error(pipeline::unsupported_adapter_abi(invoke.component, adapter.abi, adapter.version).message));
  }
  // Both are read for the whole invocation.
  VANTRO_TRY_ASSIGN(const auto prepared, pipeline.state.prepared_adapters.read());
  VANTRO_TRY_ASSIGN(const auto cache, pipeline.state.adapter_cache.read());
  // prepared is an optional selection; the context hands the adapter a pointer to it, or nullptr
  // when none was prepared.
  EnvAdapterContext context(pipeline, component, tables, symbols, *prepared, *cache);
  if (auto ran = handler(context, invoke.component, invoke.inputs, invoke.outputs); !ran) {
    // On handler failure, every value the site binds as an output is erased from the env, so none
    // of those names keeps a value after the failed invoke.
    for (const auto& [port, value] : site.outputs) tables.env->erase(value);
    return std::unexpected(workflow_error(std::move(ran.error().message)));
  }
  // Every bound output must have been produced; then all of them enter the env at once.
  std::vector<std::pair<std::string, WorkflowValue>> bound;
  bound.reserve(invoke.outputs.size());
  for (const auto& [port, value_name] : invoke.outputs) {
    auto produced = context.produced().find(value_name);
    // A missing bound output gets the same clean-up as a failed handler before the error is
    // returned.
    if (produced == context.produced().end()) {
      for (const auto& [p, value] : site.outputs) tables.env->erase(value);
      return std::unexpected(workflow_error(fmt::format("workflow component '{}' did not produce bound output port '{}' as value '{}'",
                                                        invoke.component, port, value_name)));
    }
    // Moving the produced host tensor out leaves the context's map entry empty; the context is not
    // read again afterwards.
    VANTRO_TRY_ASSIGN(auto value, from_host(std::move(produced->second)));
    if (auto contract = component.ports.outputs.find(port); contract != component.ports.outputs.end()) {
      // Output checks use the symbols learned from the inputs and the adapter, so an output whose
      // symbolic dimension disagrees with an input's extent fails here.
      VANTRO_TRY(check_value_contract(value_name, value, contract->second, symbols, *tables.exempt));
    }
    bound.emplace_back(value_name, std::move(value));
  }
  // Insertion happens only after every output has been produced and checked, so a failure partway
  // through the loop inserts none of this invoke's outputs.
  for (auto& [name, value] : bound) tables.env->insert(name, std::move(value));
  return {};
}

}  // namespace vantro::engine::workflow
