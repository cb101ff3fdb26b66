// Per-value facts of one graph walk, shared by the walk and the control-flow step.
#pragma once

#include <unordered_map>
#include <vector>

#include "orvik/shape/infer.hpp"

namespace orvik::shape::detail {

// Holds one walk's knowledge about each value. A ValueId may appear in any, all or none of the
// three maps, depending on what is known about it.
struct Facts {
  std::unordered_map<ir::ValueId, RankedTensor> tensors;
  std::unordered_map<ir::ValueId, ShapeData> data;
  std::unordered_map<ir::ValueId, TypeInfo> types;
};

using SubgraphResults = std::map<std::string, SubgraphResult>;

bool is_control_flow(const ir::Node& node, std::int64_t version);

// Takes the body graph and the parent's symbol table as non-const references, whereas
// bind_body_type_infos only reads its arguments and returns the types.
void bind_body_inputs(const ir::Node& node, std::string_view key, ir::Graph& body, const Facts& parent,
                      std::int64_t version, SymbolTable& parent_symbols);
std::unordered_map<ir::ValueId, TypeInfo> bind_body_type_infos(const ir::Node& node, std::string_view key,
                                                               const ir::Graph& body, const Facts& parent,
                                                               std::int64_t version);
std::uint32_t max_type_info_symbol(const std::unordered_map<ir::ValueId, TypeInfo>& types);

// The two symbol maps are non-const references, so one pair of maps can be shared across several
// imported values.
InferredValue import_inferred_value(const InferredValue& v, SymbolTable& sub,
                                    std::unordered_map<SymbolIdValue, SymbolIdValue>& outer_to_sub,
                                    std::unordered_map<SymbolIdValue, SymbolIdValue>& outer_symbols);

// Types the outputs of a control-flow node; false when the node is not control flow.
std::expected<bool, InferenceError> infer_control_flow(ir::Graph& parent, const ir::Node& node,
                                                       const SubgraphResults& results, Facts& facts,
                                                       SymbolTable& symbols, bool record,
                                                       std::vector<ir::ValueId>& pending, std::int64_t version);

}  // namespace orvik::shape::detail
