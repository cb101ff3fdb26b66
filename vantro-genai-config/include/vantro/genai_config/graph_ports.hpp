// The ports of an already decoded ONNX model, for callers that read the model file themselves.
#pragma once

#include <cstdint>
#include <string_view>

#include "onnx.proto3.pb.h"
#include "vantro/genai_config/import.hpp"

namespace vantro::genai_config {

// The element type of an ONNX tensor data type number as port descriptions write it: "float32",
// "uint8", ..., "int4" for 1 to 22, "undefined" for 0 and any other number.
std::string_view element_type_word(std::int64_t onnx_data_type);

// As `read_graph_interface`, over a decoded model.
GraphInterface graph_interface_of(const onnx::ModelProto& model);

}  // namespace vantro::genai_config
