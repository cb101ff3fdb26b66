// A directory's files: a pipeline package read, validated and admitted through its inference
// metadata document, or the files of a bare model directory.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "pipeline/turns/execution_admission.hpp"
#include "vantro/engine/config.hpp"
#include "vantro/metadata/load_error.hpp"
#include "vantro/metadata/types.hpp"
#include "vantro/ort/error.hpp"
#include "vantro/ort/model_loader.hpp"

namespace vantro::engine::load {

struct PipelinePackage {
  metadata::InferenceMetadata metadata;
  metadata::WorkflowSpecWire workflow;
  std::map<std::string, std::filesystem::path> component_artifacts;  // ONNX components by name
  std::optional<std::filesystem::path> tokenizer_path;
  std::filesystem::path model_dir;
  std::filesystem::path metadata_path;
  std::optional<metadata::PreprocessingSpec> preprocessing;
  std::optional<metadata::AdapterServiceContract> adapters;
  // Further tokenizer files by name, loaded with the runtime state; empty after the load.
  std::map<std::string, std::filesystem::path, std::less<>> named_tokenizer_paths;
};

// Reads, validates and admits the package in `model_dir`. The execution admission of its
// speculative block is stored in `admission` when given, before the rest of the package is read; a
// refused execution form goes, typed, to `refusal` (replacing what was there) and fails the load
// with its text.
ort::Result<PipelinePackage> load_pipeline_package(const std::filesystem::path& model_dir, EngineDecodeBackend backend,
                                                   std::optional<turns::WorkflowExecutionAdmission>* admission = nullptr,
                                                   std::optional<turns::WorkflowSessionError>* refusal = nullptr);
// The decoder's files: a model package's variant for `preferred_provider` (an execution-provider
// name; none: the first variant), or failing that the first variant that names no provider; else
// the directory's own files.
ort::Result<ort::ModelFiles> resolve_model_files(const std::filesystem::path& model_dir,
                                                 std::optional<std::string> preferred_provider = std::nullopt);
ort::OrtError ambiguous_tokenizer_artifact_error();
// The text of an inference-metadata document that failed to load, naming the file (the
// unsupported-version texts name it already).
std::string metadata_load_failure_text(const std::filesystem::path& file, const metadata::MetadataLoadError& error);

}  // namespace vantro::engine::load
