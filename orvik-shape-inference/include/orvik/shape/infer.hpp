// The shape-inference pass over a graph and its control-flow subgraphs.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvik/ir/graph.hpp"
#include "orvik/shape/error.hpp"
#include "orvik/shape/registry.hpp"
#include "orvik/shape/types.hpp"

namespace orvik::shape {

struct SubgraphResult {
  std::vector<ir::ValueId> typed_values;
  std::vector<ir::ValueId> untyped_values;  // ascending
  std::unordered_map<ir::ValueId, TypeInfo> type_infos;
  std::uint64_t value_count = 0;
  std::uint64_t symbol_count = 0;
  std::unordered_map<SymbolIdValue, SymbolIdValue> outer_symbols;  // this graph's symbol -> enclosing graph's
  // The expression each symbol written back for a composite dimension stands for (2*N -> its symbol).
  std::unordered_map<SymbolIdValue, DimExpr> symbol_expressions;
};

// What subgraphs see of enclosing graphs, by value name; an entry without facts hides the name.
using Scope = std::map<std::string, std::optional<InferredValue>>;

// Infers and writes back the types and shapes of every value of `graph`. Nested subgraphs deeper
// than ir::kMaxGraphNesting fail with an Op error.
std::expected<SubgraphResult, InferenceError> infer_shapes(const ShapeInferenceRegistry& registry, ir::Graph& graph,
                                                           const OpsetImports& opset_imports, bool strict);

std::expected<SubgraphResult, InferenceError> walk_graph(const ShapeInferenceRegistry& registry, ir::Graph& graph,
                                                         const OpsetImports& opset_imports, bool strict,
                                                         const Scope& inherited,
                                                         const std::unordered_map<ir::ValueId, TypeInfo>& initial_types,
                                                         std::size_t depth = 0);

// Known values of a small rank-0/1 integer or float tensor; nothing for anything else.
std::optional<ShapeData> shape_data_from_initializer(DataType dtype, std::span<const std::uint64_t> dims,
                                                     std::span<const std::uint8_t> bytes);
std::optional<ShapeData> shape_data_from_payload(const ir::InitializerPayload& payload);

}  // namespace orvik::shape
