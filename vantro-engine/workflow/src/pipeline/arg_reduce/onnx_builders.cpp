/*
 * Builds the pieces the arg-reduction lowering adds: a named 1-D INT64 tensor with its values
 * stored inline in int64_data, and a node copy with one INT attribute appended.
 */
#include "pipeline/arg_reduce/onnx_builders.hpp"

namespace vantro::engine::arg_reduce {

onnx::TensorProto int64_tensor_proto(std::string name, std::span<const std::int64_t> values) {
  onnx::TensorProto t;
  t.set_name(std::move(name));
  t.add_dims(static_cast<std::int64_t>(values.size()));
  t.set_data_type(onnx::TensorProto::INT64);
  for (auto v : values) t.add_int64_data(v);
  return t;
}

onnx::NodeProto node_with_int_attribute(onnx::NodeProto node, std::string name, std::int64_t value) {
  auto* attr = node.add_attribute();
  attr->set_name(std::move(name));
  attr->set_type(onnx::AttributeProto::INT);
  attr->set_i(value);
  return node;
}

}  // namespace vantro::engine::arg_reduce
