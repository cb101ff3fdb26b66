// Small helpers that assemble ONNX records for the loader tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "onnx.proto3.pb.h"

namespace testmodel {

// Each dim becomes a fixed dim_value. An empty dims list still creates the shape, giving rank 0
// rather than an unknown shape.
inline onnx::ValueInfoProto tensor_info(const std::string& name, int elem, std::initializer_list<std::int64_t> dims) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  auto* t = vi.mutable_type()->mutable_tensor_type();
  t->set_elem_type(elem);
  auto* shape = t->mutable_shape();
  for (auto d : dims) shape->add_dim()->set_dim_value(d);
  return vi;
}

// With the default empty name the node stays unnamed, which errors report by position.
inline onnx::NodeProto node(const std::string& op, std::initializer_list<std::string> in,
                            std::initializer_list<std::string> out, const std::string& name = "") {
  onnx::NodeProto n;
  n.set_op_type(op);
  n.set_name(name);
  for (const auto& s : in) n.add_input(s);
  for (const auto& s : out) n.add_output(s);
  return n;
}

// data_type 1 is the ONNX FLOAT code, and values go to float_data. Dims and values are set
// independently, so they can disagree, as some tests rely on.
inline onnx::TensorProto float_tensor(const std::string& name, std::initializer_list<std::int64_t> dims,
                                      std::initializer_list<float> values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(1);
  for (auto d : dims) t.add_dims(d);
  for (auto v : values) t.add_float_data(v);
  return t;
}

// ir_version 8, default domain at opset 17, graph "g".
inline onnx::ModelProto model() {
  onnx::ModelProto m;
  m.set_ir_version(8);
  auto* o = m.add_opset_import();
  o->set_domain("");
  o->set_version(17);
  m.mutable_graph()->set_name("g");
  return m;
}

// x (float [2]) -> Relu -> y
inline onnx::ModelProto relu_model() {
  auto m = model();
  auto* g = m.mutable_graph();
  *g->add_input() = tensor_info("x", 1, {2});
  *g->add_output() = tensor_info("y", 1, {2});
  *g->add_node() = node("Relu", {"x"}, {"y"}, "relu");
  return m;
}

inline std::string bytes_of(const onnx::ModelProto& m) { return m.SerializeAsString(); }

// The span views the string's own buffer, so it is valid only while that string lives unchanged.
inline std::span<const std::uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace testmodel
