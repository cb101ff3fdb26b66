/*
 * Builds the runtime state of a loaded package. It moves the package in, reads each ONNX
 * component's graph ports, decodes each component model, then loads the package tokenizer and the
 * named tokenizers. The build runs inside base::guard with a handler that turns an out-of-memory
 * failure into an out-of-memory error and any other failure into an invalid-argument error
 * carrying its text.
 */
#include "runtime_state.hpp"

#include "orvik/loader/model.hpp"
#include "orvik/loader/proto.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::load {
namespace {

// The decoded ONNX model of one component file (binary or text format).
ort::Result<onnx::ModelProto> read_component_model(const std::filesystem::path& path) {
  // The file bytes are read first, then parsed from that buffer; either failure keeps its message
  // as an invalid-argument error.
  auto bytes = orvik::loader::read_model_bytes(path);
  if (!bytes) return ort::invalid(bytes.error().message());
  auto model = orvik::loader::read_model_file(std::string_view(*bytes));
  if (!model) return ort::invalid(model.error().message());
  return std::move(*model);
}

}  // namespace

ort::Result<PipelineRuntimeState> init_pipeline_runtime_state(PipelinePackage package,
                                                              const ort::SessionConfig& session_config) {
  const auto on_failure = [](const base::Failure& failure) {
    return std::unexpected(failure.kind == base::Failure::Kind::OutOfMemory ? ort::OrtError::out_of_memory()
                                                                            : ort::OrtError::invalid_argument(std::string(failure.what)));
  };
  return base::guard(on_failure, [&]() -> ort::Result<PipelineRuntimeState> {
    PipelineRuntimeState state;
    state.package = std::move(package);
    state.session_config = session_config;
    const auto& artifacts = state.package.component_artifacts;
    // Every component's ports are read before any model is decoded, so a bad port description
    // fails without decoding anything.
    for (const auto& [name, path] : artifacts) {
      VANTRO_TRY_ASSIGN(auto ports, ort::read_graph_io(path));
      state.component_ports.insert_or_assign(name, std::move(ports));
    }
    for (const auto& [name, path] : artifacts) {
      VANTRO_TRY_ASSIGN(auto model, read_component_model(path));
      state.component_models.insert_or_assign(name, std::move(model));
    }
    if (state.package.tokenizer_path) {
      // A package without a tokenizer path leaves the tokenizer empty instead of failing.
      VANTRO_TRY_ASSIGN(state.tokenizer, turns::load_tokenizer_with_eos(*state.package.tokenizer_path));
    }
    for (const auto& [name, path] : state.package.named_tokenizer_paths) {
      VANTRO_TRY_ASSIGN(auto tokenizer, turns::load_tokenizer_with_eos(path));
      state.named_tokenizers.insert_or_assign(name, std::move(tokenizer));
    }
    return state;
  });
}

}  // namespace vantro::engine::load
