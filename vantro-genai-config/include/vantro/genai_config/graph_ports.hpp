// The ports of an already decoded ONNX model, for callers that read the model file themselves.
#pragma once

#include "onnx.proto3.pb.h"
#include "vantro/genai_config/import.hpp"

namespace vantro::genai_config {

// As `read_graph_interface`, over a decoded model.
GraphInterface graph_interface_of(const onnx::ModelProto& model);

}  // namespace vantro::genai_config
