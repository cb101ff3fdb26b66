/*
 * Builds a runnable workflow pipeline from a package directory in a fixed order. The decode
 * backend is resolved and native is refused; then the package is loaded and admitted, its runtime
 * state read, the CUDA device taken from the providers, adapter ABIs checked, component weights
 * counted and memory planned. Finally the pipeline is set up with an initializer lease drawn from
 * the governor. The result holds the pipeline and its runtime state, shared through one pointer,
 * with the memory plan, governor, tokenizer path and metadata. The whole sequence runs inside
 * base::guard with values::engine_failure as its handler.
 */
#include "package_pipeline.hpp"

#include <fmt/format.h>

#include <limits>

#include "pipeline/values/engine_failure.hpp"
#include "load_steps.hpp"
#include "memory_steps.hpp"
#include "package_load.hpp"
#include "../placement.hpp"
#include "pipeline/workflow/initializer_lease.hpp"
#include "vantro/base/try.hpp"
#include "vantro/ort/model_loader.hpp"
#include "vantro/pipeline/media_adapters.hpp"

namespace vantro::engine::workflow {

EngineError native_workflow_refusal() {
  return EngineError::static_message(
      "pipeline.workflow native execution needs the native decoder backend, which this build was compiled without; "
      "rebuild with native decoder support (the native CPU decode path or the native CUDA execution provider), or "
      "select the ORT backend (decode_backend = EngineDecodeBackend::Ort / VANTRO_BACKEND=ort).");
}

namespace {

// Non-adapter components are skipped. The first adapter whose abi and version pair has no built-in
// match fails the check, with that component's name in the message.
std::expected<void, EngineError> check_adapter_abis(const metadata::WorkflowSpecWire& spec) {
  for (const auto& [name, component] : spec.components) {
    const auto* adapter = std::get_if<metadata::AdapterImplementation>(&component.implementation);
    if (!adapter || ::vantro::pipeline::find_builtin_adapter(adapter->abi, adapter->version)) continue;
    return std::unexpected(
        EngineError::message(::vantro::pipeline::unsupported_adapter_abi(name, adapter->abi, adapter->version).message));
  }
  return {};
}

// The components' model files and external data, counted from the models the runtime state
// already decoded.
std::expected<std::uint64_t, EngineError> component_weight_bytes(const load::PipelineRuntimeState& runtime) {
  // Uses the model already decoded in the runtime state when there is one, and otherwise counts
  // from the file path alone.
  std::uint64_t total = 0;
  for (const auto& [name, path] : runtime.package.component_artifacts) {
    const auto model = runtime.component_models.find(name);
    const auto bytes = model != runtime.component_models.end() ? ort::model_weight_bytes(model->second, path)
                                                               : ort::model_weight_bytes(path);
    // The overflow test runs before the addition, so the total never wraps; e.g. with total at max
    // minus 10, a component of 11 bytes fails instead.
    if (bytes > std::numeric_limits<std::uint64_t>::max() - total) {
      return std::unexpected(EngineError::static_message("workflow component weight size overflow"));
    }
    total += bytes;
  }
  return total;
}

// The device the governor works for: the provider chain's NVIDIA GPU, none otherwise.
std::optional<governor::MemoryDevice> governor_device(const placement::GpuDevice& gpu) {
  // Only an NVIDIA device yields a governed CUDA device, by its index; any other GPU kind leaves
  // the governor without one.
  if (const auto* nvidia = std::get_if<placement::NvidiaDevice>(&gpu)) {
    return governor::MemoryDevice{governor::MemoryDevice::Cuda{nvidia->index}};
  }
  return std::nullopt;
}

// The memory strategy and the governor of the package's components, kept with the pipeline.
std::expected<load::PackageMemory, EngineError> package_memory(const load::PipelinePackage& package,
                                                               std::uint64_t weight_bytes, const EngineConfig& config,
                                                               const placement::GpuDevice& gpu) {
  return load::plan_package_memory(package.component_artifacts, weight_bytes, config, governor_device(gpu));
}

// The runtime state of the loaded package. Tokenizer failures keep the tokenizer step's prefix.
std::expected<load::PipelineRuntimeState, EngineError> package_runtime_state(const load::PipelinePackage& package,
                                                                            const ort::SessionConfig& session_config) {
  auto state = load::init_pipeline_runtime_state(package, session_config);
  if (state) return std::move(*state);
  // A tokenizer-kind error is reported as "Failed to load tokenizer: ..."; every other error is
  // reported as "Failed to resolve workflow package: ...".
  const bool tokenizer = state.error().kind() == ort::OrtError::Kind::Tokenizer;
  return std::unexpected(EngineError::message(fmt::format(
      "{}: {}", tokenizer ? "Failed to load tokenizer" : "Failed to resolve workflow package", state.error().display())));
}

// What setup takes from the runtime state: the package sections and the decoded component models.
void add_runtime_state(PackageSetup& setup, const load::PipelineRuntimeState& state) {
  const auto& package = state.package;
  // Setup receives pointers into `state`, valid only while `state` is neither destroyed nor moved;
  // null stands for an absent section.
  setup.adapters = package.adapters ? &*package.adapters : nullptr;
  setup.preprocessing = package.preprocessing ? &*package.preprocessing : nullptr;
  setup.component_models = &state.component_models;
}

}  // namespace

std::expected<PackagePipeline, EngineError> load_workflow_pipeline(const std::filesystem::path& model_dir,
                                                                  const EngineConfig& config,
                                                                  const ort::SessionConfig& session_config) {
  return base::guard(values::engine_failure, [&]() -> std::expected<PackagePipeline, EngineError> {
    PackagePipeline out;
    VANTRO_TRY_ASSIGN(out.backend, load::resolve_decode_backend(config.decode_backend));
    // Native is refused right after the backend resolves, before any package file is read.
    if (out.backend == EngineDecodeBackend::Native) return std::unexpected(native_workflow_refusal());
    std::optional<turns::WorkflowExecutionAdmission> admission;
    std::optional<turns::WorkflowSessionError> refusal;
    auto package = load::load_pipeline_package(model_dir, out.backend, &admission, &refusal);
    if (!package) {
      // A typed refusal is returned as is, in preference to the plain-text load error.
      if (refusal) return std::unexpected(EngineError(std::move(*refusal)));
      return std::unexpected(
          EngineError::message(fmt::format("Failed to resolve workflow package: {}", package.error().display())));
    }
    // When a load succeeds with the out-parameter given, the admission should be set; this turns
    // its absence into an error instead of reading an empty optional.
    if (!admission) {
      return std::unexpected(
          EngineError::static_message("metadata preflight stores the typed execution admission before loading"));
    }
    out.admission = std::move(*admission);
    VANTRO_TRY_ASSIGN(auto runtime, package_runtime_state(*package, session_config));
    VANTRO_TRY_ASSIGN(const auto gpu, placement::cuda_device_from_providers(session_config.providers));
    VANTRO_TRY(check_adapter_abis(package->workflow));
    VANTRO_TRY_ASSIGN(out.weight_bytes, component_weight_bytes(runtime));
    VANTRO_TRY_ASSIGN(auto memory, package_memory(*package, out.weight_bytes, config, gpu));
    PackageSetup setup;
    setup.package_root = model_dir;
    setup.session_config = session_config;
    setup.speculative = package->metadata.speculative ? &*package->metadata.speculative : nullptr;
    add_runtime_state(setup, runtime);
    // For a candidate-tree admission, the plan's proposer and target are marked as invoked by the
    // driver.
    if (const auto* tree = std::get_if<turns::WorkflowExecutionAdmission::CandidateTree>(&out.admission.value)) {
      setup.driver_invoked_components = {tree->plan.proposer, tree->plan.target};
    }
    // The lease is sized by the counted weight bytes and lives on this frame only until setup
    // returns; setup reaches it through a raw pointer.
    InitializerLease initializer_lease(memory.governor, out.weight_bytes);
    setup.initializer_reservation = &initializer_lease;
    VANTRO_TRY_ASSIGN(out.pipeline, setup_workflow_pipeline(package->workflow, setup));
    // Decoded models are dropped once setup has used them, so the shared runtime keeps only ports,
    // tokenizers and the package.
    runtime.component_models.clear();
    out.runtime = std::make_shared<load::PipelineRuntimeState>(std::move(runtime));
    // The result and the pipeline share one runtime-state object.
    out.pipeline->shared_components = out.runtime;
    out.memory_strategy = std::move(memory.strategy);
    out.governor = std::move(memory.governor);
    out.tokenizer_path = std::move(package->tokenizer_path);
    out.metadata = std::move(package->metadata);
    return out;
  });
}

}  // namespace vantro::engine::workflow
