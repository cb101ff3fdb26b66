// Model directories: the files an engine loads (a plain directory or a model package), files that
// metadata names relative to the directory, weight byte totals and end-of-sequence ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "vantro/base/token.hpp"
#include "vantro/ort/env.hpp"
#include "vantro/ort/error.hpp"
#include "vantro/package/package.hpp"

namespace onnx {
class ModelProto;
}

namespace lexmint {
class Tokenizer;
}

namespace vantro::ort {

struct ModelFiles {
  std::filesystem::path model_dir;
  std::filesystem::path model_path;
  std::filesystem::path tokenizer_path;
  std::optional<std::filesystem::path> inference_metadata_path;
  std::optional<std::filesystem::path> genai_config_path;
};

// Plain road: "tokenizer.json" beside "decoder.onnx", "decoder.onnx.textproto" or the one graph file.
Result<ModelFiles> resolve_model_directory_files(const std::filesystem::path& dir);
// The decoder graph of a plain directory: "decoder.onnx", else "decoder.onnx.textproto", else the
// directory's one ONNX graph (a text form beside its binary counts once).
Result<std::filesystem::path> decoder_graph_file(const std::filesystem::path& dir);
// Package road: the "model" component (or the only one), variant chosen by `selection`; when it
// names an execution provider that no variant names, the first variant that names none.
Result<ModelFiles> resolve_model_package(const std::filesystem::path& dir, const package::VariantSelection& selection);
std::optional<std::filesystem::path> find_package_metadata_file(const std::filesystem::path& dir);
OrtError model_dir_missing_error(const std::filesystem::path& dir);
// A relative path without ".." naming a regular file that stays inside `dir` once links are resolved.
Result<std::filesystem::path> resolve_model_relative_file(const std::filesystem::path& dir, std::string_view relative,
                                                          std::string_view label);

// Bytes of the model's weights: the model file plus the external data it references (the file
// and its weight siblings when the model cannot be read). Never fails.
std::uint64_t model_weight_bytes(const std::filesystem::path& model_path);
// The same total for a model already decoded from `model_path`: the file's size plus the external
// data the model references beside it, without reading the model again.
std::uint64_t model_weight_bytes(const onnx::ModelProto& model, const std::filesystem::path& model_path);

// End-of-sequence ids from "generation_config.json" and "tokenizer_config.json" beside the
// tokenizer file, else the tokenizer's own end-of-sequence tokens.
Result<std::vector<TokenId>> resolve_eos_token_ids(const std::filesystem::path& tokenizer_path,
                                                   const lexmint::Tokenizer& tokenizer);

// A pipeline's slot for its shared environment, filled once.
class PipelineEnvironmentSlot {
 public:
  std::shared_ptr<OrtEnvironment> get() const;
  // Stores `env` unless the slot is filled already; returns the stored one.
  std::shared_ptr<OrtEnvironment> fill(std::shared_ptr<OrtEnvironment> env);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<OrtEnvironment> env_;
};
Result<std::shared_ptr<OrtEnvironment>> pipeline_ort_environment(PipelineEnvironmentSlot& slot);

}  // namespace vantro::ort
