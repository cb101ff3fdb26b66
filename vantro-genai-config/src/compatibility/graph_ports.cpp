// The decoder graph's ports read from the ONNX file, for key/value port discovery.
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "orvik/loader/model.hpp"
#include "orvik/loader/proto.hpp"
#include "vantro/base/try.hpp"
#include "vantro/genai_config/graph_ports.hpp"

namespace vantro::genai_config {
namespace {

// Builds a port from one ONNX value info. A non-tensor type gets the dtype "non_tensor" and no
// dims. A tensor's element type goes through element_type_word. A dimension with a dim_value is
// known; any other dimension (symbolic or blank) becomes nullopt. A tensor with no shape gets an
// empty dims list, which looks the same as a scalar.
GraphPort port_of(const onnx::ValueInfoProto& v) {
  GraphPort p;
  p.name = v.name();
  if (!v.type().has_tensor_type()) {
    p.dtype = "non_tensor";
    return p;
  }
  const auto& t = v.type().tensor_type();
  p.dtype = element_type_word(t.elem_type());
  if (t.has_shape())
    for (const auto& d : t.shape().dim())
      p.dims.push_back(d.has_dim_value() ? std::optional<std::int64_t>(d.dim_value()) : std::nullopt);
  return p;
}

}  // namespace

// The ONNX data type number indexes the table directly. For example, 7 gives "int64" and 22 gives
// "int4".
std::string_view element_type_word(std::int64_t onnx_data_type) {
  static constexpr std::array<std::string_view, 23> kWords = {
      "undefined", "float32",   "uint8",           "int8",        "uint16",          "int16",
      "int32",     "int64",     "string",          "bool",        "float16",         "float64",
      "uint32",    "uint64",    "complex64",       "complex128",  "bfloat16",        "float8_e4m3fn",
      "float8_e4m3fnuz", "float8_e5m2", "float8_e5m2fnuz", "uint4", "int4"};
  // Negative numbers and numbers past the table's end, such as 23, map to "undefined" instead of
  // indexing out of range.
  if (onnx_data_type < 0 || onnx_data_type >= static_cast<std::int64_t>(kWords.size())) return "undefined";
  return kWords[static_cast<std::size_t>(onnx_data_type)];
}

// Reads the file's bytes, decodes them as a model, and extracts the ports. A loader error at
// either step returns that error's message unchanged.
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

// ONNX may list initializers among the graph inputs. Their names are gathered first so that
// weights, which the caller never feeds, are left out of inputs. Outputs are all kept. Both lists
// keep the graph's own order.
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
