// Tiny ONNX models built in memory for the loader tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "onnx.proto3.pb.h"

namespace vantro::ort::test {

// A dimension: a number, or a symbol name.
using Dim = std::variant<std::int64_t, std::string>;

// Wraps one ModelProto: chainable calls add graph ports, nodes and initializers, and write()
// serializes the result to a file.
class ModelBuilder {
 public:
  // Every model starts with IR version 8, opset 17 and a graph named "g", so tests add only what
  // they vary.
  ModelBuilder() {
    model_.set_ir_version(8);
    model_.add_opset_import()->set_version(17);
    model_.mutable_graph()->set_name("g");
  }
  onnx::GraphProto& graph() { return *model_.mutable_graph(); }
  onnx::ModelProto& model() { return model_; }

  // Sets the name and element type. When `shaped` is false, no shape field is created and `dims`
  // is ignored. Otherwise each Dim becomes a dim_value for a number or a dim_param for a string.
  static void set_value(onnx::ValueInfoProto& v, const std::string& name, int elem, std::initializer_list<Dim> dims,
                        bool shaped = true) {
    v.set_name(name);
    auto* t = v.mutable_type()->mutable_tensor_type();
    t->set_elem_type(elem);
    if (!shaped) return;
    auto* shape = t->mutable_shape();
    for (const Dim& d : dims) {
      auto* dim = shape->add_dim();
      if (auto* n = std::get_if<std::int64_t>(&d)) dim->set_dim_value(*n);
      else dim->set_dim_param(std::get<std::string>(d));
    }
  }
  ModelBuilder& input(const std::string& name, int elem, std::initializer_list<Dim> dims, bool shaped = true) {
    set_value(*graph().add_input(), name, elem, dims, shaped);
    return *this;
  }
  ModelBuilder& output(const std::string& name, int elem, std::initializer_list<Dim> dims, bool shaped = true) {
    set_value(*graph().add_output(), name, elem, dims, shaped);
    return *this;
  }
  // Sets only the name and leaves no type, for tests of ports that lack type metadata.
  ModelBuilder& untyped_output(const std::string& name) {
    graph().add_output()->set_name(name);
    return *this;
  }
  ModelBuilder& node(const std::string& op, std::initializer_list<std::string> inputs,
                     std::initializer_list<std::string> outputs) {
    auto* n = graph().add_node();
    n->set_op_type(op);
    for (const auto& i : inputs) n->add_input(i);
    for (const auto& o : outputs) n->add_output(o);
    return *this;
  }
  // A float initializer held inline (`count` elements).
  ModelBuilder& initializer(const std::string& name, std::int64_t count) {
    auto* t = graph().add_initializer();
    t->set_name(name);
    // Element code 1 is the float type; raw_data holds four zero bytes per element, so 64 elements
    // give 256 bytes.
    t->set_data_type(1);
    t->add_dims(count);
    t->set_raw_data(std::string(static_cast<std::size_t>(count) * 4, '\0'));
    return *this;
  }
  // A float initializer whose bytes live in `file` ("length" given as text).
  ModelBuilder& external_initializer(const std::string& name, const std::string& file, const std::string& length) {
    auto* t = graph().add_initializer();
    t->set_name(name);
    t->set_data_type(1);
    // The shape is always 25 elements whatever `length` says. `length` is stored as text just as
    // given, so tests can pass forms such as "+100".
    t->add_dims(25);
    t->set_data_location(onnx::TensorProto::EXTERNAL);
    auto* loc = t->add_external_data();
    loc->set_key("location");
    loc->set_value(file);
    auto* len = t->add_external_data();
    len->set_key("length");
    len->set_value(length);
    return *this;
  }
  // Binary protobuf encoding of the model; write() creates parent directories before writing it.
  std::string bytes() const { return model_.SerializeAsString(); }
  void write(const std::filesystem::path& path) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes();
  }

 private:
  onnx::ModelProto model_;
};

}  // namespace vantro::ort::test
