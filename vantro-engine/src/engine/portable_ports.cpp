/*
 * Turns ONNX graph ports into portable metadata entries: a port's name, a lower-case element type
 * word and its shape. portable_port_shape looks the value up in the graph and uses
 * portable_element_type to name its data type code.
 */
#include "portable_ports.hpp"

#include <array>

#include <fmt/format.h>

namespace vantro::engine::portable_ports {

std::string_view portable_element_type(std::uint32_t onnx_data_type) {
  // Indexed by ONNX data type code, so code 1 gives "float32" and 16 gives "bfloat16"; any code at
  // or past the table's 23 entries gives "undefined".
  static constexpr std::array<std::string_view, 23> kWords = {
      "undefined", "float32",   "uint8",           "int8",        "uint16",          "int16",
      "int32",     "int64",     "string",          "bool",        "float16",         "float64",
      "uint32",    "uint64",    "complex64",       "complex128",  "bfloat16",        "float8_e4m3fn",
      "float8_e4m3fnuz", "float8_e5m2", "float8_e5m2fnuz", "uint4", "int4"};
  if (onnx_data_type >= kWords.size()) return "undefined";
  return kWords[onnx_data_type];
}

std::expected<std::optional<PortablePort>, EngineError> portable_port_shape(const orvik::ir::Graph& graph,
                                                                            std::string_view model_name,
                                                                            std::string_view side,
                                                                            orvik::ir::ValueId value) {
  const orvik::ir::Value* v = graph.value_opt(value);
  if (!v) return std::unexpected(EngineError::message("value id not live in graph"));
  // An unnamed value is not an error: it yields an empty optional for the caller to skip, while a
  // dead id or an unknown shape fails.
  if (!v->name) return std::optional<PortablePort>();
  if (!graph.has_known_shape(value))
    return std::unexpected(EngineError::message(fmt::format(
        "Cannot derive portable metadata from ONNX model '{}': graph {} port '{}' has unknown rank/shape. Portable "
        "metadata requires an explicit shape/rank; `shape: []` is reserved for a known scalar.",
        model_name, side, *v->name)));
  // An empty shape here always means a known scalar, since unknown shapes were refused above.
  return std::optional<PortablePort>(
      PortablePort{*v->name, std::string(portable_element_type(orvik::ir::code(v->dtype))), v->shape});
}

}  // namespace vantro::engine::portable_ports
