/*
 * Turns selected graph inputs and outputs into portable port records (name, element-type word,
 * shape) and fails when a named port's shape is not known. `portable_port_shape` handles one
 * value. `collect_port_shapes` maps indices into the graph's input or output list onto it, and the
 * two public collectors choose the list and the side word used in messages.
 * `describe_portable_ports` runs the inputs and then the outputs, and returns one list with inputs
 * ahead of outputs.
 */
#include "portable_ports.hpp"

#include <fmt/format.h>

#include "vantro/base/try.hpp"
#include "vantro/genai_config/graph_ports.hpp"

namespace vantro::engine::portable_ports {

std::expected<std::optional<PortablePort>, EngineError> portable_port_shape(const orvik::ir::Graph& graph,
                                                                            std::string_view model_name,
                                                                            std::string_view side,
                                                                            orvik::ir::ValueId value) {
  const orvik::ir::Value* v = graph.value_opt(value);
  // An id the graph does not hold live is an error. An unnamed value instead gives an empty
  // optional, which the collectors skip without failing.
  if (!v) return std::unexpected(EngineError::message("value id not live in graph"));
  if (!v->name) return std::optional<PortablePort>();
  // An unknown shape is refused rather than written as an empty shape, because an empty `shape`
  // means a known scalar in the portable form. A rank-0 value whose shape is known therefore
  // passes with an empty `shape`.
  if (!graph.has_known_shape(value))
    return std::unexpected(EngineError::message(fmt::format(
        "Cannot derive portable metadata from ONNX model '{}': graph {} port '{}' has unknown rank/shape. Portable "
        "metadata requires an explicit shape/rank; `shape: []` is reserved for a known scalar.",
        model_name, side, *v->name)));
  // The dtype goes through its numeric code to reach the genai-config element-type word, and the
  // dims are copied as the graph holds them.
  return std::optional<PortablePort>(
      PortablePort{*v->name, std::string(genai_config::element_type_word(orvik::ir::code(v->dtype))), v->shape});
}

namespace {

std::expected<std::vector<PortablePort>, EngineError> collect_port_shapes(const orvik::ir::Graph& graph,
                                                                       std::string_view model_name,
                                                                       std::span<const std::uint32_t> indices,
                                                                       const std::vector<orvik::ir::ValueId>& values,
                                                                       std::string_view side) {
  std::vector<PortablePort> ports;
  for (const auto index : indices) {
    // Each index is checked against the list before use. For example, index 3 on a graph with 2
    // inputs fails with "has no graph input port 3; it has 2".
    if (index >= values.size()) {
      return std::unexpected(EngineError::message(
          fmt::format("ONNX model '{}' has no graph {} port {}; it has {}", model_name, side, index, values.size())));
    }
    // The first failing port ends the walk with its error, and any ports already gathered are
    // dropped.
    VANTRO_TRY_ASSIGN(auto port, portable_port_shape(graph, model_name, side, values[index]));
    if (port) ports.push_back(std::move(*port));
  }
  return ports;
}

}  // namespace

std::expected<std::vector<PortablePort>, EngineError> collect_input_port_shapes(const orvik::ir::Graph& graph,
                                                                             std::string_view model_name,
                                                                             std::span<const std::uint32_t> inputs) {
  return collect_port_shapes(graph, model_name, inputs, graph.inputs, "input");
}

std::expected<std::vector<PortablePort>, EngineError> collect_output_port_shapes(const orvik::ir::Graph& graph,
                                                                              std::string_view model_name,
                                                                              std::span<const std::uint32_t> outputs) {
  return collect_port_shapes(graph, model_name, outputs, graph.outputs, "output");
}

std::expected<std::vector<PortablePort>, EngineError> describe_portable_ports(const orvik::ir::Graph& graph,
                                                                           std::string_view model_name,
                                                                           std::span<const std::uint32_t> inputs,
                                                                           std::span<const std::uint32_t> outputs) {
  VANTRO_TRY_ASSIGN(auto ports, collect_input_port_shapes(graph, model_name, inputs));
  VANTRO_TRY_ASSIGN(auto described_outputs, collect_output_port_shapes(graph, model_name, outputs));
  // Outputs are appended after inputs, so the result keeps input list order and then output list
  // order. A failing output still discards the inputs collected above.
  for (auto& port : described_outputs) ports.push_back(std::move(port));
  return ports;
}

}  // namespace vantro::engine::portable_ports
