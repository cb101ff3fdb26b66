// The pieces of component admission: inspected graphs, port types and invocation checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "onnx.proto3.pb.h"
#include "vantro/metadata/types.hpp"
#include "vantro/ort/error.hpp"

namespace vantro::ort::loader {

struct PortType {
  std::vector<std::optional<std::int64_t>> dims;  // nullopt: unknown extent
  std::int32_t dtype = 0;                          // ONNX element-type code, 1 to 26
  friend bool operator==(const PortType&, const PortType&) = default;
};

struct InspectedModel {
  std::map<std::string, PortType> inputs;   // initializer-backed inputs included
  std::map<std::string, PortType> outputs;
  std::set<std::string> initializer_backed_inputs;
  std::set<std::string> initializers;
  // Each graph input and initializer: the graph outputs that depend on it.
  std::map<std::string, std::set<std::string>> reach;
};

Result<InspectedModel> inspect_component_model(std::string_view component, const std::filesystem::path& path);
Result<PortType> port_type_from_value_info(const onnx::ValueInfoProto& value, std::string_view direction,
                                           std::string_view component, const std::filesystem::path& path);
Status check_invocation_ports(std::string_view component, std::string_view direction, const metadata::StringMap& bindings,
                              const std::map<std::string, PortType>& graph_ports,
                              const std::set<std::string>* exempt, bool require_all);
Result<metadata::StringMap> map_replacement_invocation_ports(std::string_view overridable,
                                                             const metadata::WorkflowComponent& component,
                                                             std::string_view replacement,
                                                             const metadata::WorkflowComponent& replacement_component,
                                                             const metadata::StringMap& bindings);

// ONNX element-type name by code ("float32", "int64", ...); "undefined" outside 0 to 26.
std::string_view onnx_type_name(std::int32_t code);
// A declared dtype text, trimmed and lower-cased, to its code.
std::optional<std::int32_t> declared_dtype_code(std::string_view text);

}  // namespace vantro::ort::loader
