/*
 * Turns a model directory into a checked pipeline package. It finds and loads the inference
 * metadata document, requires a pipeline section and runs validation. It then asks for the
 * speculative execution admission, and resolves each component artifact and the tokenizer path
 * against the directory. Every step returns on its first failure, so a returned package has passed
 * every check. resolve_model_files is a separate path for a decoder directory: a manifest-driven
 * package variant when the manifest file exists, and the directory's own files otherwise.
 */
#include "package_load.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vantro/base/try.hpp"
#include "vantro/metadata/find.hpp"
#include "vantro/metadata/load.hpp"
#include "vantro/metadata/validate.hpp"
#include "vantro/metadata/workflow_pass.hpp"
#include "vantro/ort/admission.hpp"
#include "vantro/package/package.hpp"

namespace vantro::engine::load {
namespace fs = std::filesystem;

ort::OrtError ambiguous_tokenizer_artifact_error() {
  return ort::OrtError::invalid_argument(
      "package.tokenizer.artifacts must identify one canonical tokenizer.json artifact when multiple tokenizer files "
      "are declared");
}

std::string metadata_load_failure_text(const fs::path& file, const metadata::MetadataLoadError& error) {
  if (error.kind() == metadata::MetadataLoadErrorKind::UnsupportedSchema) return error.display();
  // Other error kinds get the file prefixed, e.g. "models/x/inference_metadata.yaml: <error
  // text>".
  return fmt::format("{}: {}", file.string(), error.display());
}

namespace {

// Chooses the tokenizer file. With no declared artifacts, a missing tokenizer.json is not an error
// and gives none. With declared artifacts, every location is checked before any is chosen, so one
// bad entry fails the load even when another entry would have been picked. E.g. [vocab.txt,
// sub/tokenizer.json] gives the checked path of sub/tokenizer.json, [only.json] gives that file,
// and [a.json, b.json] is ambiguous.
ort::Result<std::optional<fs::path>> package_tokenizer(const metadata::InferenceMetadata& doc, const fs::path& dir) {
  const bool declared = doc.package && doc.package->tokenizer && !doc.package->tokenizer->artifacts.empty();
  if (!declared) {
    // The error_code overload reports an unreadable path as "not a regular file" instead of
    // throwing, so the package then has no tokenizer.
    std::error_code ec;
    const auto path = dir / "tokenizer.json";
    if (fs::is_regular_file(path, ec)) return std::optional<fs::path>(path);
    return std::optional<fs::path>();
  }
  const auto& artifacts = doc.package->tokenizer->artifacts;
  std::vector<fs::path> checked;
  for (const auto& artifact : artifacts) {
    auto path = metadata::check_package_artifact(dir, artifact.location, "package tokenizer");
    if (!path) return std::unexpected(ort::OrtError::invalid_argument(path.error().display()));
    checked.push_back(std::move(*path));
  }
  // checked[i] pairs with artifacts[i] because both follow the declared order and every entry
  // passed its check; the first tokenizer.json in that order wins.
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    if (fs::path(artifacts[i].location).filename() == "tokenizer.json") return std::optional<fs::path>(checked[i]);
  }
  if (checked.size() == 1) return std::optional<fs::path>(checked.front());
  return std::unexpected(ambiguous_tokenizer_artifact_error());
}

}  // namespace

ort::Result<PipelinePackage> load_pipeline_package(const fs::path& model_dir, EngineDecodeBackend backend,
                                                   std::optional<turns::WorkflowExecutionAdmission>* admission,
                                                   std::optional<turns::WorkflowSessionError>* refusal) {
  std::error_code ec;
  // A path that cannot be inspected counts as missing, through the error_code overload.
  if (!fs::is_directory(model_dir, ec)) return std::unexpected(ort::model_dir_missing_error(model_dir));
  const auto found = metadata::find_inference_metadata_file(model_dir);
  if (!found) {
    return std::unexpected(ort::OrtError::invalid_argument(fmt::format(
        "pipeline package '{}' must contain inference_metadata.yaml or inference_metadata.json with pipeline.workflow",
        model_dir.string())));
  }
  auto doc = metadata::load_inference_metadata_file(*found);
  if (!doc) return std::unexpected(ort::OrtError::invalid_argument(metadata_load_failure_text(*found, doc.error())));
  if (!doc->pipeline) return std::unexpected(ort::OrtError::invalid_argument("metadata has no pipeline section"));
  PipelinePackage package;
  package.workflow = doc->pipeline->workflow;
  auto findings = metadata::validate_inference_metadata(*doc, metadata::default_validation_services());
  if (!findings) return std::unexpected(ort::OrtError::invalid_argument(findings.error().display()));
  // Validation can succeed and still return findings; any finding fails the load, with all of them
  // joined by "; ".
  if (!findings->empty()) {
    return std::unexpected(
        ort::OrtError::invalid_argument(fmt::format("Invalid inference metadata: {}", fmt::join(*findings, "; "))));
  }
  auto admitted = turns::admit_candidate_tree_execution(doc->speculative, doc->pipeline->workflow, backend);
  // `refusal` is written only on a refused execution form; a failed load for any other reason
  // leaves it untouched, so callers can tell the typed refusal apart.
  if (auto refused = admitted.unavailability_error()) {
    auto error = ort::OrtError::invalid_argument(refused->display());
    if (refusal) *refusal = std::move(*refused);
    return std::unexpected(std::move(error));
  }
  // The admission is stored before any artifact is resolved, so it can be filled even when a later
  // step fails the load.
  if (admission) *admission = std::move(admitted);
  package.preprocessing = doc->preprocessing;
  package.adapters = doc->adapters;
  // Only ONNX components enter component_artifacts. An adapter's optional artifact must resolve,
  // but its path is not kept.
  for (const auto& [name, component] : package.workflow.components) {
    if (const auto* onnx = std::get_if<metadata::OnnxImplementation>(&component.implementation)) {
      VANTRO_TRY_ASSIGN(auto path, ort::resolve_model_relative_file(model_dir, onnx->artifact, "workflow ONNX component"));
      package.component_artifacts.insert_or_assign(name, std::move(path));
    } else if (const auto* adapter = std::get_if<metadata::AdapterImplementation>(&component.implementation)) {
      if (adapter->artifact) {
        VANTRO_TRY(ort::resolve_model_relative_file(model_dir, *adapter->artifact, "workflow adapter artifact"));
      }
    }
  }
  VANTRO_TRY_ASSIGN(package.tokenizer_path, package_tokenizer(*doc, model_dir));
  // Component admission runs last, after every artifact path is known, and gets the speculative
  // block or null when the document has none.
  VANTRO_TRY(ort::admit_workflow_components(package.workflow, package.component_artifacts,
                                            doc->speculative ? &*doc->speculative : nullptr));
  package.metadata = std::move(*doc);
  package.model_dir = model_dir;
  package.metadata_path = *found;
  return package;
}

// Resolves the decoder's files. The manifest file decides between package-variant selection and
// plain directory files. The provider preference reaches only the package path; the plain
// directory path ignores it.
ort::Result<ort::ModelFiles> resolve_model_files(const fs::path& model_dir, std::optional<std::string> preferred_provider) {
  std::error_code ec;
  if (!fs::is_directory(model_dir, ec)) return std::unexpected(ort::model_dir_missing_error(model_dir));
  if (fs::is_regular_file(model_dir / package::kManifestFileName, ec)) {
    return ort::resolve_model_package(model_dir,
                                      package::VariantSelection::match(std::move(preferred_provider), std::nullopt));
  }
  return ort::resolve_model_directory_files(model_dir);
}

}  // namespace vantro::engine::load
