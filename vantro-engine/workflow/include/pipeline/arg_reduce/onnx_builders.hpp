// Builders of the constant tensors and integer attributes that generated ONNX graphs use.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "onnx.proto3.pb.h"

namespace vantro::engine::arg_reduce {

// A TensorProto named `name` with dims [values.size()], data_type INT64 and the values.
onnx::TensorProto int64_tensor_proto(std::string name, std::span<const std::int64_t> values);
// `node` with an INT attribute `name` = `value` appended.
onnx::NodeProto node_with_int_attribute(onnx::NodeProto node, std::string name, std::int64_t value);

}  // namespace vantro::engine::arg_reduce
