// Portable port descriptions of a component's graph values: name, element-type word and shape.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/ir/dim.hpp"
#include "orvik/ir/graph.hpp"
#include "vantro/engine/error.hpp"

namespace vantro::engine::portable_ports {

struct PortablePort {
  std::string name;
  std::string element_type;
  std::vector<orvik::ir::Dim> shape;  // as the graph holds them; empty for a known scalar
  bool operator==(const PortablePort&) const = default;
};

// The description of one value; nothing for an unnamed value. `side` is "input" or "output".
std::expected<std::optional<PortablePort>, EngineError> portable_port_shape(const orvik::ir::Graph& graph,
                                                                            std::string_view model_name,
                                                                            std::string_view side,
                                                                            orvik::ir::ValueId value);

// The descriptions of the listed graph inputs (outputs), by index into the graph's inputs (outputs),
// in list order; unnamed values are skipped and the first failure ends the walk.
std::expected<std::vector<PortablePort>, EngineError> collect_input_port_shapes(const orvik::ir::Graph& graph,
                                                                             std::string_view model_name,
                                                                             std::span<const std::uint32_t> inputs);
std::expected<std::vector<PortablePort>, EngineError> collect_output_port_shapes(const orvik::ir::Graph& graph,
                                                                              std::string_view model_name,
                                                                              std::span<const std::uint32_t> outputs);

// The descriptions of the listed graph inputs (by index into the graph's inputs), then of the
// listed outputs, in list order; unnamed values are skipped and the first failure ends the walk.
std::expected<std::vector<PortablePort>, EngineError> describe_portable_ports(const orvik::ir::Graph& graph,
                                                                           std::string_view model_name,
                                                                           std::span<const std::uint32_t> inputs,
                                                                           std::span<const std::uint32_t> outputs);

}  // namespace vantro::engine::portable_ports
