// The decoder graph's ports read from the ONNX file, for key/value port discovery.
#include <unordered_set>

#include <fmt/format.h>

#include "orvik/loader/model.hpp"
#include "orvik/loader/proto.hpp"
#include "vantro/base/try.hpp"
#include "vantro/genai_config/graph_ports.hpp"

namespace vantro::genai_config {
namespace {

std::string dtype_word(std::int32_t elem_type) {
  switch (elem_type) {
    case onnx::TensorProto::FLOAT: return "float32";
    case onnx::TensorProto::UINT8: return "uint8";
    case onnx::TensorProto::INT8: return "int8";
    case onnx::TensorProto::UINT16: return "uint16";
    case onnx::TensorProto::INT16: return "int16";
    case onnx::TensorProto::INT32: return "int32";
    case onnx::TensorProto::INT64: return "int64";
    case onnx::TensorProto::STRING: return "string";
    case onnx::TensorProto::BOOL: return "bool";
    case onnx::TensorProto::FLOAT16: return "float16";
    case onnx::TensorProto::DOUBLE: return "float64";
    case onnx::TensorProto::UINT32: return "uint32";
    case onnx::TensorProto::UINT64: return "uint64";
    case onnx::TensorProto::BFLOAT16: return "bfloat16";
    case onnx::TensorProto::FLOAT8E4M3FN: return "float8_e4m3fn";
    case onnx::TensorProto::FLOAT8E5M2: return "float8_e5m2";
    default: return fmt::format("elem_type_{}", elem_type);
  }
}

GraphPort port_of(const onnx::ValueInfoProto& v) {
  GraphPort p;
  p.name = v.name();
  if (!v.type().has_tensor_type()) {
    p.dtype = "non_tensor";
    return p;
  }
  const auto& t = v.type().tensor_type();
  p.dtype = dtype_word(t.elem_type());
  if (t.has_shape())
    for (const auto& d : t.shape().dim())
      p.dims.push_back(d.has_dim_value() ? std::optional<std::int64_t>(d.dim_value()) : std::nullopt);
  return p;
}

}  // namespace

std::expected<GraphInterface, std::string> read_graph_interface(const std::filesystem::path& model_file) {
  return base::guard(
      [](const base::Failure& f) -> std::unexpected<std::string> {
        return std::unexpected(f.kind == base::Failure::Kind::OutOfMemory ? std::string("out of memory")
                                                                            : std::string(f.what));
      },
      [&]() -> std::expected<GraphInterface, std::string> {
        auto bytes = orvik::loader::read_model_bytes(model_file);
        if (!bytes) return std::unexpected(bytes.error().message());
        auto model = orvik::loader::read_model_file(std::string_view(*bytes));
        if (!model) return std::unexpected(model.error().message());
        return graph_interface_of(*model);
      });
}

GraphInterface graph_interface_of(const onnx::ModelProto& model) {
  const auto& g = model.graph();
  std::unordered_set<std::string> initializers;
  for (const auto& t : g.initializer()) initializers.insert(t.name());
  GraphInterface out;
  for (const auto& v : g.input())
    if (!initializers.contains(v.name())) out.inputs.push_back(port_of(v));
  for (const auto& v : g.output()) out.outputs.push_back(port_of(v));
  return out;
}

}  // namespace vantro::genai_config
