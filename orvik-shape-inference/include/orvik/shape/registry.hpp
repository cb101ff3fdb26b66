// Handlers per (domain, operator type, since version) and the dispatch of one node.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvik/ir/graph.hpp"
#include "orvik/shape/error.hpp"
#include "orvik/shape/types.hpp"

namespace orvik::shape {

using Status = std::expected<void, InferenceError>;
using OpsetImports = std::unordered_map<std::string, std::int64_t>;

class HandlerContext {
 public:
  HandlerContext(const ir::Node& node, const OpsetImports& opset_imports, SymbolTable& symbols, bool strict,
                 std::vector<InferredValue> inputs);

  std::vector<InferredValue> inputs;
  std::vector<InferredValue> outputs;
  const ir::Node& node;
  const OpsetImports& opset_imports;
  SymbolTable& symbols;
  bool strict;

  void set_output_tensor(std::size_t index, RankedTensor tensor);
  void set_output_data(std::size_t index, ShapeData data);
  std::uint64_t opset_version(std::string_view domain) const;
  DimExpr fresh_dim() { return symbols.fresh_dim(); }

  // The input's tensor when the context has that input and its rank is known.
  const RankedTensor* tensor(std::size_t index) const;
  const ShapeData* data(std::size_t index) const;
  const TypeInfo* type_info(std::size_t index) const;
  // Whether the node's input list holds a value at that position.
  bool input_present(std::size_t index) const;
};

using ShapeHandler = Status (*)(HandlerContext&);

Status expect_rank1_input(const HandlerContext& ctx, std::size_t index, std::string_view op);

class ShapeInferenceRegistry {
 public:
  static ShapeInferenceRegistry with_builtin_handlers();

  void register_handler(std::string_view domain, std::string_view op_type, std::uint64_t since_version,
                        ShapeHandler handler);
  ShapeHandler lookup(std::string_view domain, std::string_view op_type, std::uint64_t version) const;
  std::size_t entry_count() const;

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<std::string, std::string>& k) const noexcept;
  };
  std::unordered_map<std::pair<std::string, std::string>, std::vector<std::pair<std::uint64_t, ShapeHandler>>, KeyHash>
      entries_;
};

// The version a node runs at: its own version when in 1..=1000, else its domain's import, else 1.
std::int64_t node_opset_version(const ir::Node& node, const OpsetImports& opset_imports);

std::expected<std::vector<InferredValue>, InferenceError> infer_node(const ShapeInferenceRegistry& registry,
                                                                     const ir::Node& node,
                                                                     const OpsetImports& opset_imports,
                                                                     std::vector<InferredValue> inputs, bool strict,
                                                                     SymbolTable& symbols);

}  // namespace orvik::shape
