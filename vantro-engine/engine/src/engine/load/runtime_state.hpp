// What a loaded pipeline package holds at run time: its components' port descriptions and decoded
// models, and its tokenizers, each read once while the pipeline is built.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "onnx.proto3.pb.h"
#include "package_load.hpp"
#include "pipeline/turns/tokenizer_loading.hpp"
#include "vantro/ort/error.hpp"
#include "vantro/ort/graph_io.hpp"
#include "vantro/ort/session.hpp"

namespace vantro::engine::load {

struct PipelineRuntimeState {
  PipelinePackage package;
  ort::SessionConfig session_config;
  // By component name, for every ONNX component of the package.
  std::map<std::string, ort::GraphIo, std::less<>> component_ports;
  std::map<std::string, onnx::ModelProto, std::less<>> component_models;
  // The package tokenizer, when the package has one.
  std::optional<turns::TokenizerWithEos> tokenizer;
  // One tokenizer per entry of the package's named tokenizer paths.
  std::map<std::string, turns::TokenizerWithEos, std::less<>> named_tokenizers;
};

// Describes every component's ports, reads and decodes every component model, then loads the
// package tokenizer and the named tokenizers, each table in name order; the first failure ends
// the call and is returned.
ort::Result<PipelineRuntimeState> init_pipeline_runtime_state(PipelinePackage package,
                                                              const ort::SessionConfig& session_config);

}  // namespace vantro::engine::load
