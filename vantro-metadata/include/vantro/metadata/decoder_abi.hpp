// The single decoder of a package workflow: how many real components it declares, which one is
// decoder-like, and the decoder interface derived from its port roles and state-group aliases.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "vantro/metadata/legacy.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::metadata {

enum class Cardinality : std::uint8_t { None, One, Many };

struct GraphCardinality {
  Cardinality cardinality = Cardinality::None;
  std::size_t component_count = 0;               // components that are not bindings
  std::optional<std::string> single_component;   // when One
  std::optional<std::string> decoder_component;  // when exactly one component is decoder-like
  bool single_component_is_decoder = false;
  bool single_component_is_autoregressive = false;  // contract id "vantro.autoregressive-decode"
};

GraphCardinality single_component_invocation(const WorkflowSpecWire& workflow);

// The one port with `role`; among several, the one the direction's table declares (nothing when
// none or several of them are declared).
std::optional<std::string> unique_port_with_role(const std::map<std::string, PortRole>& roles, PortRole role,
                                                 const std::map<std::string, TensorContract>& declared);

// The decoder interface of `component`, or nothing when the workflow declares no such component.
std::optional<DecoderAbi> derive_decoder_abi(const WorkflowSpecWire& workflow, const std::string& component);

}  // namespace vantro::metadata
